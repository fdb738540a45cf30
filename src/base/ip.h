// IP addresses: the value type the agent detects, compares and publishes, its
// strict text forms, and the test for an address worth publishing. Parsing
// accepts only the standard texts (what inet_pton accepts), so an address read
// from an echo service or a configuration is never guessed at.
//
//   std::optional<base::IPAddress> ip = base::IPAddress::Parse("2001:DB8::1");
//   if (ip && base::IsFamily(*ip, 6) && base::IsPublic(*ip))
//     publish(ip->String());  // "2001:db8::1"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// An IP address of 4 or 16 bytes. A 16-byte ::ffff:a.b.c.d value is the IPv4
// address a.b.c.d in every test and in its text form.
class IPAddress {
 public:
  // The empty value: no address.
  IPAddress() = default;
  static IPAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // 4 or 16 bytes; any other length gives the empty value.
  static IPAddress FromBytes(std::span<const std::uint8_t> bytes);
  // Strict standard text forms: dotted decimal without leading zeros, IPv6 with
  // at most one "::" and an optional dotted tail; no zone, no blanks. The value
  // is held in 16-byte form.
  static std::optional<IPAddress> Parse(std::string_view text);

  bool empty() const { return length_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), length_}; }
  // The IPv4 address this value carries, if any (4 bytes, or IPv4-mapped).
  std::optional<std::array<std::uint8_t, 4>> To4() const;
  // Dotted decimal for IPv4 (mapped values too), RFC 5952 form for IPv6, "" when empty.
  std::string String() const;

  // Same address: 4-byte and IPv4-mapped forms of one address are equal.
  friend bool operator==(const IPAddress& a, const IPAddress& b);

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::size_t length_ = 0;
};

// True when ip is of the family: 4 for IPv4 (mapped values too), anything else for IPv6.
bool IsFamily(const IPAddress& ip, int family);

// True for a global unicast address outside the private ranges and the shared
// address space 100.64.0.0/10.
bool IsPublic(const IPAddress& ip);

}  // namespace base
