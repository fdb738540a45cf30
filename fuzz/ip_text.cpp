// IP address texts: base::IPAddress::Parse accepts exactly what the C library's strict
// parser accepts (inet_pton, which takes no zone, blank or leading zero either)
// and reads the same address; String writes a text that parses back to the same
// address and, for IPv6, is the RFC 5952 form the C library writes too.
#include <arpa/inet.h>

#include <array>
#include <optional>

#include "base/ip.h"
#include "fuzz.h"

namespace {

std::optional<std::array<std::uint8_t, 16>> libraryParse(const std::string& text) {
  std::array<std::uint8_t, 16> bytes{};
  if (text.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
      return std::nullopt;
    return bytes;
  }
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) != 1)
    return std::nullopt;
  bytes[10] = bytes[11] = 0xff;
  std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
  return bytes;
}

// True for the addresses the C library writes with a dotted tail: IPv4-mapped
// and IPv4-compatible ones, which String writes otherwise (dotted decimal for a
// mapped address, plain hexadecimal groups for a compatible one).
bool libraryWritesDottedTail(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0)
      return false;
  }
  bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
  bool compatible = bytes[10] == 0 && bytes[11] == 0 && (bytes[12] != 0 || bytes[13] != 0);
  return mapped || compatible;
}

void checkText(const base::IPAddress& ip) {
  std::string text = ip.String();
  auto again = base::IPAddress::Parse(text);
  FUZZ_REQUIRE(again && *again == ip && again->String() == text);
  FUZZ_REQUIRE(ip.To4().has_value() == (text.find(':') == std::string::npos));
  if (ip.bytes().size() == 16 && !libraryWritesDottedTail(ip.bytes())) {
    char written[INET6_ADDRSTRLEN];
    FUZZ_REQUIRE(inet_ntop(AF_INET6, ip.bytes().data(), written, sizeof written) != nullptr);
    FUZZ_REQUIRE(text == written);
  }
  (void)base::IsPublic(ip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 4 || size == 16) {
    base::IPAddress raw = base::IPAddress::FromBytes({data, size});
    FUZZ_REQUIRE(!raw.empty());
    checkText(raw);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  auto ip = base::IPAddress::Parse(text);
  if (text.find('\0') == std::string::npos) {
    auto expected = libraryParse(text);
    FUZZ_REQUIRE(ip.has_value() == expected.has_value());
    if (ip)
      FUZZ_REQUIRE(std::equal(expected->begin(), expected->end(), ip->bytes().begin()));
  }
  if (ip) {
    FUZZ_REQUIRE(ip->bytes().size() == 16);
    checkText(*ip);
  }
  return 0;
}
