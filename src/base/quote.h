// Quoting of texts for messages: Quote("a\tb") is "\"a\\tb\"". Double quotes and
// backslashes are escaped, control and other non-printable characters become
// backslash sequences (\n, \x01, \u200b), invalid UTF-8 bytes \xNN; printable
// UTF-8 is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view text);

// True when text needs quoting as a bare log value or YAML scalar: it holds a
// character that Quote would escape.
bool HasNonPrintable(std::string_view text);

// The offset of the first byte that does not belong to a valid UTF-8 sequence
// (overlong forms and surrogates included), or npos when the text is valid.
std::size_t InvalidUtf8At(std::string_view text);

}  // namespace base
