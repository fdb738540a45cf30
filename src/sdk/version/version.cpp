/*
 * Formats build information as one line and returns the build's fixed record.
 */
#include "sdk/version/version.h"

namespace version {

std::string Info::String() const {
  return Version + " (commit " + Commit + ", built " + BuildDate + ")";
}

const Info& Get() { return detail::kBuildInfo; }

}  // namespace version
