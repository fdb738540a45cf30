// Path texts handled lexically, the way the platform's path functions do: nothing
// is looked up on disk, so "a/../b" is "b" even when a is a symbolic link.
//
//   base::JoinPath("/srv/x/state/", "agent.crt")  // "/srv/x/state/agent.crt"
//   base::DirectoryOf("/srv/x/state/")             // "/srv/x/state"
//   base::CleanPath("state/../status/")            // "status"
#pragma once

#include <string>
#include <string_view>

namespace base {

// The shortest equivalent path: no repeated or trailing separators, no "."
// elements, ".." resolved against the element before it (and dropped at the
// root); "." when nothing is left.
std::string CleanPath(std::string_view path);
// The two joined by a separator, cleaned.
std::string JoinPath(std::string_view directory, std::string_view name);
// Everything before the last separator, cleaned: "." for a bare name, "/" for a
// name at the root.
std::string DirectoryOf(std::string_view path);

}  // namespace base
