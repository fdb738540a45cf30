/*
 * Trims white space by matching a table of ASCII and multi-byte UTF-8 space encodings at each end
 * in turn, and compares texts with only ASCII letters folded.
 */
#include "base/strings.h"

#include <algorithm>
#include <array>

namespace base {
namespace {

constexpr std::array<std::string_view, 6> kAsciiSpaces{" ", "\t", "\n", "\v", "\f", "\r"};
// Multi-byte UTF-8 spaces: next line, no-break space, ogham, en quad through hair space,
// line and paragraph separators, narrow no-break, medium mathematical, ideographic.
constexpr std::array<std::string_view, 19> kUnicodeSpaces{
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// Returns the byte length of the space found, so a multi-byte one is removed whole; 0 when none
// matches, which ends the trimming loops.
std::size_t spaceAt(std::string_view text, bool at_end) {
  auto matches = [&](std::string_view space) {
    return at_end ? text.ends_with(space) : text.starts_with(space);
  };
  for (std::string_view space : kAsciiSpaces) {
    if (matches(space))
      return space.size();
  }
  for (std::string_view space : kUnicodeSpaces) {
    if (matches(space))
      return space.size();
  }
  return 0;
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Texts of different lengths differ; bytes outside A to Z compare unchanged, so other letters in
  // another case count as different.
  return std::ranges::equal(a, b, {}, lowerAscii, lowerAscii);
}

std::string TrimSpace(std::string_view text) {
  while (std::size_t length = spaceAt(text, false))
    text.remove_prefix(length);
  while (std::size_t length = spaceAt(text, true))
    text.remove_suffix(length);
  return std::string(text);
}

}  // namespace base
