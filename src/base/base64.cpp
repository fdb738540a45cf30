/*
 * Decodes base64 strictly, one four-character group at a time, so each byte string has exactly one
 * accepted text, and encodes through OpenSSL's EVP_EncodeBlock.
 */
#include "base/base64.h"

#include <openssl/evp.h>

#include <cstdint>

namespace base {
namespace {

// The value of one character of the standard base64 alphabet, or -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

Error corruptBase64(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t start = 0; start < text.size(); start += 4) {
    if (text.size() - start < 4)
      return Fail(corruptBase64(start));
    std::string_view quantum = text.substr(start, 4);
    bool last = start + 4 == text.size();
    std::size_t padding = 0;
    // Only the final group may carry padding; an "=" anywhere else fails as a bad character, e.g.
    // "a===" fails at offset 1.
    if (last && quantum[3] == '=')
      padding = quantum[2] == '=' ? 2 : 1;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4 - padding; ++i) {
      int value = base64Value(quantum[i]);
      if (value < 0)
        return Fail(corruptBase64(start + i));
      bits = bits << 6 | std::uint32_t(value);
    }
    bits <<= 6 * padding;
    // Masks the bits after the last whole byte, which must be zero: "aGl=" leaves the bits 01 from
    // 'l' and fails at offset 2.
    std::uint32_t unused_bits = padding == 2 ? 0xffff : padding == 1 ? 0xff : 0;
    if ((bits & unused_bits) != 0)
      return Fail(corruptBase64(start + 3 - padding));
    bytes += char(bits >> 16);
    if (padding < 2)
      bytes += char(bits >> 8 & 0xff);
    if (padding < 1)
      bytes += char(bits & 0xff);
  }
  return bytes;
}

std::string EncodeBase64(std::string_view bytes) {
  // Room for 4 characters per started 3-byte group plus the terminating NUL, which the resize
  // drops.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  text.resize(std::size_t(length));
  return text;
}

}  // namespace base
