// Small text helpers shared by the agent's parsers and messages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Removes leading and trailing white space (ASCII and the Unicode spaces).
std::string TrimSpace(std::string_view text);

}  // namespace base
