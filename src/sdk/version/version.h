// Build information, fixed when the program is built: the release version the
// agent reports and compares with releases, the source revision and build time.
#pragma once

#include <string>

namespace version {

struct Info {
  std::string Version;
  std::string Commit;
  std::string BuildDate;

  // "v1.2.0 (commit 17a8b98, built 2026-09-06T17:19:19Z)"
  std::string String() const;
};

const Info& Get();

namespace detail {
extern const Info kBuildInfo;
}

}  // namespace version
