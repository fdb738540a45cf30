// Small text helpers shared by the agent's parsers and messages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Removes leading and trailing white space (ASCII and the Unicode spaces).
std::string TrimSpace(std::string_view text);

// True when the texts are equal but for the case of ASCII letters, as header
// names, URL schemes and JSON member names are compared.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace base
