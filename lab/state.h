// The lab's mutable state: credentials, revocations, DNS records, notices, faults
// and the published release. It lives in DIR/state.json, is tiny, and is read
// afresh for every request so that the lab's other commands can change it while
// the services run. Writers hold an exclusive flock on DIR/state.lock and replace
// the file atomically.
//
//   StateStore store(dir);
//   TRY(store.Update([&](State& state) -> base::Result<void> { state.notices[t] = text; return {};
//   }));
//
// Enrollment tokens and activation keys are kept only as SHA-256 digests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/timetext.h"

namespace lab {

struct TokenEntry {
  std::string tenant;
  std::string id;
  base::Time created;
  std::optional<base::Time> used;
};

struct ActivationKeyEntry {
  std::string tenant;
  base::Time created;
};

struct Record {
  std::string ipv4;
  std::string ipv6;
  base::Time updated;
  base::Time changed;
};

struct Fault {
  std::optional<int> status;  // answer with this status instead of the real one
  std::string body;
  std::string content_type;
  base::Duration delay{0};
  bool hang = false;
  std::int64_t remaining = 0;  // requests the fault still applies to; 0: every request
};

struct PublishedArtifact {
  std::string name;
  std::string sha256;
  std::int64_t size = 0;
};

struct Release {
  std::string version;
  std::string envelope;  // the JSON text served at the release endpoint
  std::vector<PublishedArtifact> artifacts;
};

struct State {
  std::map<std::string, TokenEntry> tokens;                   // by SHA-256 hex of the token
  std::map<std::string, ActivationKeyEntry> activation_keys;  // by SHA-256 hex of the key
  std::set<std::string> revoked;                              // serials, lowercase hex
  std::map<std::string, Record> records;                      // by fully qualified name
  std::map<std::string, std::string> notices;                 // by tenant
  std::map<std::string, Fault> faults;                        // by request path
  std::optional<Release> release;
};

class StateStore {
 public:
  explicit StateStore(std::string dir);

  // The current state; an absent file is the empty state.
  base::Result<State> Read() const;
  // Applies `change` to the current state under the exclusive lock and writes the
  // result back, unless `change` fails, in which case nothing is written.
  base::Result<void> Update(const std::function<base::Result<void>(State&)>& change) const;

 private:
  base::Result<State> readUnlocked() const;

  std::string path_;
  std::string lock_path_;
};

// The text stored in place of a secret.
std::string SecretDigest(const std::string& secret);

}  // namespace lab
