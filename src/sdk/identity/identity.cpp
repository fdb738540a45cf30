/*
 * Checks identity fields against the label rules and the fixed set of roles, and renders the
 * SPIFFE URI by concatenation. Validate stops at the first failing field and quotes its value
 * through base::Quote.
 */
#include "sdk/identity/identity.h"

#include "base/quote.h"

namespace identity {
namespace {

bool validRole(const Role& role) {
  return role == "agent" || role == "service" || role == "admin";
}

base::Result<void> invalid(std::string_view field, std::string_view value) {
  return base::Fail("identity: invalid " + std::string(field) + " " + base::Quote(value),
                    base::Code::invalid_argument);
}

}  // namespace

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63)
    return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    // A hyphen passes only away from both ends, so "a-b" and "a--b" are accepted while "-a", "a-"
    // and "-" are not; uppercase and any byte outside the ASCII ranges fail.
    bool inner = i > 0 && i + 1 < label.size();
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && inner))
      continue;
    return false;
  }
  return true;
}

base::Result<void> Identity::Validate() const {
  if (!validLabel(Tenant))
    return invalid("tenant", Tenant);
  if (!validLabel(Service))
    return invalid("service", Service);
  if (!validRole(Role))
    return invalid("role", Role);
  if (!validLabel(ID))
    return invalid("id", ID);
  return {};
}

std::string Identity::URI() const {
  return "spiffe://" + std::string(TrustDomain) + "/t/" + Tenant + "/" + Service + "/" + Role +
         "/" + ID;
}

}  // namespace identity
