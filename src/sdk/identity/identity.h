// The name of a workload that holds a client certificate of the platform: its
// tenant, the platform service it belongs to, its role and its id, rendered as a
// SPIFFE ID under the platform's trust domain:
//
//   identity::Identity id{.Tenant = "acme", .Service = "pel", .Role = "agent", .ID = "office-1"};
//   TRY(id.Validate());
//   id.URI();  // spiffe://olvenar.net/t/acme/pel/agent/office-1
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace identity {

// The platform's SPIFFE trust domain, the same for every workload.
inline constexpr std::string_view TrustDomain = "olvenar.net";

// One of "agent", "service" or "admin", compared exactly.
using Role = std::string;

struct Identity {
  std::string Tenant;
  std::string Service;
  identity::Role Role;
  std::string ID;

  // The first invalid field, in the order tenant, service, role, id.
  base::Result<void> Validate() const;
  // Plain substitution without checks: callers validate first.
  std::string URI() const;
};

// 1 to 63 bytes of lowercase letters, digits and inner hyphens.
bool validLabel(std::string_view label);

}  // namespace identity
