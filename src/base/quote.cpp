/*
 * Quotes text in an escaped, double-quoted form and says whether text needs it. decodeRune reads
 * one UTF-8 sequence, rejecting truncated, overlong, out-of-range and surrogate encodings. Quote
 * copies printable characters as they are and backslash-escapes quotes and backslashes. Common
 * controls get short escapes, other characters hex escapes, and each bad byte \xNN.
 * HasNonPrintable and InvalidUtf8At use the same decoder, so they agree with Quote on what is bad.
 */
#include "base/quote.h"

#include <cstdint>
#include <cstdio>

namespace base {
namespace {

// Above every valid code point, so it cannot be mistaken for a decoded character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at text[i]; returns kInvalid and length 1 for a bad byte.
char32_t decodeRune(std::string_view text, std::size_t i, std::size_t& length) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  length = 1;
  if (lead < 0x80)
    return lead;
  std::size_t need;
  char32_t rune;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    // The lead byte fixes both the length and the lowest value it may encode. For example, C0 80
    // decodes to 0, below 0x80, and is rejected as overlong.
    need = 2, rune = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 3, rune = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 4, rune = lead & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte, or a lead of F8 or above, cannot start a sequence.
    return kInvalid;
  }
  // A sequence cut off by the end of the text is invalid. Only its first byte is consumed, so the
  // rest is examined byte by byte.
  if (i + need > text.size())
    return kInvalid;
  for (std::size_t k = 1; k < need; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return kInvalid;
    rune = (rune << 6) | (byte(i + k) & 0x3F);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF))
    return kInvalid;
  length = need;
  return rune;
}

// Printable in the sense of letters, marks, numbers, punctuation, symbols and the
// ASCII space; the other spaces, controls and format characters are not.
bool isPrintable(char32_t rune) {
  if (rune < 0x20 || rune == 0x7F)
    return false;
  if (rune < 0x7F)
    return true;
  if (rune >= 0x80 && rune <= 0xA0)
    return false;  // C1 controls and no-break space
  if (rune == 0xAD)
    return false;  // soft hyphen
  if (rune == 0x1680 || (rune >= 0x2000 && rune <= 0x200F))
    return false;
  if (rune >= 0x2028 && rune <= 0x202F)
    return false;
  if (rune >= 0x205F && rune <= 0x206F)
    return false;
  if (rune == 0x3000 || rune == 0xFEFF)
    return false;
  if (rune >= 0xFFF9 && rune <= 0xFFFB)
    return false;
  // For example, 0x1FFFF & 0xFFFE is 0xFFFE, so it is rejected.
  if ((rune & 0xFFFE) == 0xFFFE)
    return false;  // noncharacters U+xxFFFE, U+xxFFFF
  if (rune >= 0xE000 && rune <= 0xF8FF)
    return false;  // private use
  if (rune >= 0xF0000)
    return false;  // supplementary private use
  return true;
}

void appendHex(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    char32_t rune = decodeRune(text, i, length);
    if (rune == kInvalid) {
      // length stays 1 here, so each bad byte is escaped alone and decoding resumes at the next
      // byte.
      appendHex(out, "\\x%02x", static_cast<unsigned char>(text[i]));
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += char(rune);
    } else if (isPrintable(rune)) {
      // The original bytes are copied, so valid multi-byte characters pass through unchanged.
      out.append(text.substr(i, length));
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune < 0x80) {
            appendHex(out, "\\x%02x", unsigned(rune));
          } else if (rune < 0x10000) {
            appendHex(out, "\\u%04x", unsigned(rune));
          } else {
            appendHex(out, "\\U%08x", unsigned(rune));
          }
      }
    }
    i += length;
  }
  out += '"';
  return out;
}

bool HasNonPrintable(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    char32_t rune = decodeRune(text, i, length);
    // Stops at the first bad or non-printable character; empty text returns false.
    if (rune == kInvalid || !isPrintable(rune))
      return true;
    i += length;
  }
  return false;
}

// Byte offset of the first bad sequence, or npos when all of the text, even empty text, is valid.
std::size_t InvalidUtf8At(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    if (decodeRune(text, i, length) == kInvalid)
      return i;
    i += length;
  }
  return std::string_view::npos;
}

}  // namespace base
