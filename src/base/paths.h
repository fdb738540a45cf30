// Lexical path operations, the same everywhere in the agent: nothing is looked up
// on disk, so links and missing files make no difference (AbsolutePath alone asks
// for the working directory).
//
//   base::CleanPath("/srv//x/./state/../log/");  // "/srv/x/log"
//   base::DirectoryOf("/srv/x/agent.yaml");        // "/srv/x"
//   base::JoinPath("/srv/x", "state");             // "/srv/x/state"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The shortest equivalent path: no repeated or trailing separators, no "."
// elements, ".." resolved against the element before it; "." when nothing is left.
std::string CleanPath(std::string_view path);
// Everything before the last separator, cleaned: "/srv/x/state/" gives
// "/srv/x/state", and a bare name gives ".".
std::string DirectoryOf(std::string_view path);
// The two joined by a separator and cleaned; an empty directory adds nothing.
std::string JoinPath(std::string_view directory, std::string_view name);

// The path against the working directory when it is relative, cleaned.
Result<std::string> AbsolutePath(std::string_view path);

}  // namespace base
