/*
 * Parses IP address text into 16-byte values, formats values back to canonical text, and
 * classifies them by family and by whether they are public. Parse sends text containing a colon to
 * parseIPv6 and all other text to parseIPv4, and stores IPv4 results in the ::ffff:a.b.c.d mapped
 * layout. FromBytes and V4 build values from raw bytes instead. String, operator==, IsFamily and
 * IsPublic each consult To4, so a 4-byte value and its mapped 16-byte form behave alike, and only
 * values without an IPv4 reading reach the IPv6 paths.
 */
#include "base/ip.h"

#include <algorithm>

namespace base {
namespace {

// An IPv4 network: an address and a prefix length.
struct IPv4Network {
  std::array<std::uint8_t, 4> address;
  int prefix_length;

  constexpr bool Contains(const std::array<std::uint8_t, 4>& ip) const {
    for (int bit = 0; bit < prefix_length; ++bit) {
      std::uint8_t mask = std::uint8_t(0x80 >> (bit % 8));
      if ((ip[bit / 8] & mask) != (address[bit / 8] & mask))
        return false;
    }
    return true;
  }
};

// RFC 6598 shared address space, handed out by carrier-grade NAT: never our public address.
constexpr IPv4Network sharedAddressSpace{{100, 64, 0, 0}, 10};

// Accepts exactly four dot-separated decimal fields of one to three digits, each at most 255, with
// nothing before or after; any other text gives nullopt.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t at = 0;
  for (std::size_t field = 0; field < 4; ++field) {
    if (field > 0) {
      if (at >= text.size() || text[at] != '.')
        return std::nullopt;
      ++at;
    }
    std::size_t start = at;
    int value = 0;
    // The three-digit cap stops a run like 1234 early, so the next character is a digit instead of
    // a dot or the end, and the text is rejected.
    while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + (text[at] - '0');
      ++at;
    }
    if (at == start || value > 255)
      return std::nullopt;
    // Only a single-digit field may begin with 0, so 0 passes but 00 and 01 are refused.
    if (at - start > 1 && text[start] == '0')
      return std::nullopt;  // 192.0.2.01
    bytes[field] = std::uint8_t(value);
  }
  // Trailing text, such as a prefix length or a newline, fails here.
  if (at != text.size())
    return std::nullopt;
  return bytes;
}

// -1 marks any non-hex character, which the IPv6 parser treats as the end of a group.
int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Eight groups of up to four hex digits, at most one "::" standing for at least
// one zero group, optionally ending in a dotted IPv4 address.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  // Counts bytes written so far: two per group, or four for a dotted tail.
  std::size_t filled = 0;
  // Byte offset where the "::" sits; bytes written after it are later shifted to the end of the
  // array.
  std::optional<std::size_t> ellipsis;
  std::size_t at = 0;
  // A leading "::" is taken here because the loop below expects a group before each colon.
  if (text.starts_with("::")) {
    ellipsis = 0;
    at = 2;
    if (at == text.size())
      return bytes;
  }
  while (filled < 16) {
    std::size_t start = at;
    int value = 0;
    while (at < text.size() && hexValue(text[at]) >= 0) {
      value = value * 16 + hexValue(text[at]);
      ++at;
      // Stopping after a fifth digit lets the length check below reject an over-long group such as
      // 12345.
      if (at - start > 4)
        break;
    }
    // A dot after the digits means the group was really the first IPv4 field, so parsing restarts
    // at start as dotted decimal.
    if (at < text.size() && text[at] == '.') {
      // The dotted tail fills the last four bytes.
      if (!ellipsis && filled != 12)
        return std::nullopt;
      // With "::" present and filled at 14, the tail would overrun the array. With filled at 12 it
      // passes here but is refused after the loop, since "::" would then stand for nothing.
      if (filled + 4 > 16)
        return std::nullopt;
      auto tail = parseIPv4(text.substr(start));
      if (!tail)
        return std::nullopt;
      std::copy(tail->begin(), tail->end(), bytes.begin() + std::ptrdiff_t(filled));
      filled += 4;
      // The tail must end the text, so the cursor jumps to the end.
      at = text.size();
      break;
    }
    if (at == start || at - start > 4)
      return std::nullopt;
    // Each group is stored big-endian in two bytes.
    bytes[filled] = std::uint8_t(value >> 8);
    bytes[filled + 1] = std::uint8_t(value);
    filled += 2;
    if (at == text.size())
      break;
    if (text[at] != ':')
      return std::nullopt;
    ++at;
    // A second colon records the ellipsis at the current byte offset; a second "::" anywhere, as
    // in 1::2::3, is refused.
    if (at < text.size() && text[at] == ':') {
      if (ellipsis)
        return std::nullopt;
      ellipsis = filled;
      ++at;
      if (at == text.size())
        break;
    } else if (at == text.size()) {
      return std::nullopt;  // a single colon must be followed by a group
    }
  }
  // Reached when eight groups were read but text remains, as in 1:2:3:4:5:6:7:8:9.
  if (at != text.size())
    return std::nullopt;
  if (filled < 16) {
    if (!ellipsis)
      return std::nullopt;
    std::size_t gap = 16 - filled;
    // For 2001:db8::1, ellipsis is 4 and filled is 6. Bytes 4 and 5, the group 1, move to bytes 14
    // and 15, then bytes 4 through 13 are zeroed.
    std::copy_backward(bytes.begin() + std::ptrdiff_t(*ellipsis),
                       bytes.begin() + std::ptrdiff_t(filled), bytes.end());
    std::fill_n(bytes.begin() + std::ptrdiff_t(*ellipsis), gap, std::uint8_t(0));
  } else if (ellipsis) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return bytes;
}

std::string formatIPv4(const std::array<std::uint8_t, 4>& bytes) {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

// RFC 5952: lowercase, no leading zeros, the longest run of two or more zero
// groups (the first of equal runs) written as "::".
std::string formatIPv6(std::span<const std::uint8_t> bytes) {
  // Groups are assembled big-endian from byte pairs.
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i)
    groups[i] = unsigned(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  // A best_start of 8 means no run qualifies, so no "::" is written.
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < 8 && groups[i] == 0)
      ++i;
    // Only a strictly longer run replaces the best, so the first of equal runs wins, and a lone
    // zero group never qualifies. For 1:0:0:2:0:0:0:3, the run of three starting at group 4 beats
    // the run of two at group 1, giving 1:0:0:2::3.
    if (i - start >= 2 && i - start > best_length) {
      best_start = start;
      best_length = i - start;
    }
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // Skips the rest of the run; with the loop's own increment, the next group printed is the
      // one after the run.
      i += best_length - 1;
      continue;
    }
    // No separator goes at the start or right after "::", whose trailing colon already separates.
    if (!text.empty() && text.back() != ':')
      text += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (groups[i] >> shift) & 0xf;
      // Leading zero digits are dropped, but the last digit is always written, so a zero group
      // prints as 0.
      if (digit != 0 || started || shift == 0) {
        text += kDigits[digit];
        started = true;
      }
    }
  }
  return text;
}

}  // namespace

// Gives a 4-byte value, unlike Parse, which stores 16 bytes; the two forms still compare equal.
IPAddress IPAddress::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return FromBytes(bytes);
}

IPAddress IPAddress::FromBytes(std::span<const std::uint8_t> bytes) {
  IPAddress ip;
  // Any other length, including zero, leaves the default empty value.
  if (bytes.size() != 4 && bytes.size() != 16)
    return ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.length_ = bytes.size();
  return ip;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  // Any colon selects IPv6, so dotted text containing a colon succeeds only as an IPv6 dotted
  // tail.
  if (text.find(':') != std::string_view::npos) {
    auto v6 = parseIPv6(text);
    if (!v6)
      return std::nullopt;
    bytes = *v6;
  } else {
    auto v4 = parseIPv4(text);
    if (!v4)
      return std::nullopt;
    // IPv4 text is stored as ten zero bytes, two 0xff bytes, then the four address bytes, which is
    // the layout To4 recognizes.
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::copy(v4->begin(), v4->end(), bytes.begin() + 12);
  }
  return FromBytes(bytes);
}

std::optional<std::array<std::uint8_t, 4>> IPAddress::To4() const {
  if (length_ == 4)
    return std::array<std::uint8_t, 4>{bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  if (length_ != 16)
    return std::nullopt;
  // A 16-byte value carries IPv4 only in the exact mapped layout; ::cb00:7107 has no 0xff bytes
  // and stays IPv6.
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes_[i] != 0)
      return std::nullopt;
  }
  if (bytes_[10] != 0xff || bytes_[11] != 0xff)
    return std::nullopt;
  return std::array<std::uint8_t, 4>{bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::string IPAddress::String() const {
  if (auto v4 = To4())
    return formatIPv4(*v4);
  if (length_ == 16)
    return formatIPv6(bytes());
  // Only the empty value reaches here, since To4 covers every 4-byte value.
  return "";
}

bool operator==(const IPAddress& a, const IPAddress& b) {
  // An empty value equals only another empty value.
  if (a.empty() || b.empty())
    return a.empty() && b.empty();
  auto a4 = a.To4();
  auto b4 = b.To4();
  // If either side has an IPv4 reading, both must have the same one, so a mapped value never
  // equals a 16-byte value without the mapped prefix.
  if (a4 || b4)
    return a4 == b4;
  return std::ranges::equal(a.bytes(), b.bytes());
}

// Any family other than 4 is treated as IPv6, meaning 16 bytes that are not IPv4-mapped. The empty
// value fails both tests.
bool IsFamily(const IPAddress& ip, int family) {
  if (family == 4)
    return ip.To4().has_value();
  return !ip.To4() && ip.bytes().size() == 16;
}

bool IsPublic(const IPAddress& ip) {
  if (auto v4 = ip.To4()) {
    const auto& a = *v4;
    bool broadcast = a == std::array<std::uint8_t, 4>{255, 255, 255, 255};
    bool unspecified = a == std::array<std::uint8_t, 4>{0, 0, 0, 0};
    bool loopback = a[0] == 127;
    // A top nibble of 1110 covers first bytes 224 through 239.
    bool multicast = (a[0] & 0xf0) == 0xe0;
    bool link_local = a[0] == 169 && a[1] == 254;
    if (broadcast || unspecified || loopback || multicast || link_local)
      return false;
    // The 172 test requires the top nibble of the second byte to equal 16, which covers 172.16
    // through 172.31.
    bool is_private =
        a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
    if (is_private)
      return false;
    return !sharedAddressSpace.Contains(a);
  }
  auto b = ip.bytes();
  if (b.size() != 16)
    return false;
  // Only non-mapped 16-byte values reach these tests, because mapped ones returned above.
  bool unspecified = std::ranges::all_of(b, [](std::uint8_t byte) { return byte == 0; });
  bool loopback =
      std::all_of(b.begin(), b.end() - 1, [](std::uint8_t byte) { return byte == 0; }) &&
      b[15] == 1;
  bool multicast = b[0] == 0xff;
  // The mask keeps the top two bits of the second byte, so fe80 through febf count as link-local.
  bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  if (unspecified || loopback || multicast || link_local)
    return false;
  // Clearing the low bit of the first byte matches both fc and fd.
  bool unique_local = (b[0] & 0xfe) == 0xfc;
  return !unique_local;
}

}  // namespace base
