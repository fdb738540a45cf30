// The lab's network services: the certificate authority (authority.h), the
// DNS-update API (api.h) and the address echo service, each answering the faults
// set for it first (faults.h). They share one lab directory: its key material is
// read once at start, its state (state.h) afresh for every request.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "lab/names.h"

namespace lab {

struct ServeOptions {
  std::string dir;
  ListenAddress ca{"127.0.0.1", 0};
  ListenAddress api{"127.0.0.1", 0};
  std::optional<ListenAddress> echo;
  std::string echo_answer;  // empty: answer the caller's address
  base::Duration cert_lifetime = std::chrono::hours(24 * 90);
  std::string zone = "lab.pelicor.test";
};

// Listens, writes one "<service> <url>" line per service and then "ready" to
// `out`, and serves until SIGINT or SIGTERM arrives.
base::Result<void> Serve(const ServeOptions& options, std::ostream& out, base::Logger& log);

}  // namespace lab
