// %q quoting: the quoted text is printable, reads back as the original bytes,
// leaves printable texts as they are, and is a YAML double-quoted scalar of the
// same text (the configuration is saved that way).
#include <yaml-cpp/yaml.h>

#include <optional>

#include "base/quote.h"
#include "fuzz.h"

namespace {

// Reads count lowercase hex digits starting at at, most significant first; "1f" gives 1*16+15 =
// 31, and a run past the text's end gives nullopt.
std::optional<unsigned> hexDigits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size())
    return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = unsigned(c - 'a' + 10);
    else
      return std::nullopt;  // Quote writes lowercase digits only
    value = value * 16 + digit;
  }
  return value;
}

// Encodes a code point as UTF-8 in one to four bytes chosen by its range; 0xE9 gives 0xC3 0xA9.
void appendUtf8(std::string& out, unsigned rune) {
  if (rune < 0x80) {
    out += char(rune);
  } else if (rune < 0x800) {
    out += char(0xC0 | rune >> 6);
    out += char(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += char(0xE0 | rune >> 12);
    out += char(0x80 | (rune >> 6 & 0x3F));
    out += char(0x80 | (rune & 0x3F));
  } else {
    out += char(0xF0 | rune >> 18);
    out += char(0x80 | (rune >> 12 & 0x3F));
    out += char(0x80 | (rune >> 6 & 0x3F));
    out += char(0x80 | (rune & 0x3F));
  }
}

// The bytes a quoted text stands for; nullopt for a text Quote cannot have written.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
    return std::nullopt;
  // The body lies between the outer quotes, so any unescaped quote inside it means Quote did not
  // write this text.
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '"')
      return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash as the body's last character has no escape kind after it.
    if (i + 1 >= body.size())
      return std::nullopt;
    char kind = body[i + 1];
    i += 2;
    // The two tables line up by position: 'n' at index 3 maps to the newline at index 3.
    static constexpr std::string_view kSimple = "abfnrtv\"\\";
    static constexpr std::string_view kMeaning = "\a\b\f\n\r\t\v\"\\";
    if (std::size_t simple = kSimple.find(kind); simple != std::string_view::npos) {
      out += kMeaning[simple];
      continue;
    }
    std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    auto value = digits ? hexDigits(body, i, digits) : std::nullopt;
    if (!value)
      return std::nullopt;
    i += digits;
    if (kind == 'x')
      out += char(*value);
    else
      appendUtf8(out, *value);
  }
  return out;
}

// Parses the whole document; a parse error or any non-scalar node gives nullopt.
std::optional<std::string> yamlScalar(const std::string& document) {
  try {
    YAML::Node node = YAML::Load(document);
    if (!node.IsScalar())
      return std::nullopt;
    return node.Scalar();
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string quoted = base::Quote(text);

  FUZZ_REQUIRE(!base::HasNonPrintable(quoted));
  FUZZ_REQUIRE(unquote(quoted) == std::string(text));
  bool plain = !base::HasNonPrintable(text) && text.find_first_of("\"\\") == std::string::npos;
  // A text is left as it is exactly when it is printable and has no quote or backslash.
  FUZZ_REQUIRE(plain == (quoted == "\"" + std::string(text) + "\""));
  FUZZ_REQUIRE((base::InvalidUtf8At(text) == std::string_view::npos) ||
               base::HasNonPrintable(text));

  // The YAML check is made only for valid UTF-8, as the configuration's texts are.
  if (base::InvalidUtf8At(text) == std::string_view::npos)
    FUZZ_REQUIRE(yamlScalar(quoted) == std::string(text));
  return 0;
}
