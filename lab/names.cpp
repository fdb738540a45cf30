#include "lab/names.h"
#include "sdk/identity/identity.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace lab {
namespace {

bool parse4(std::string_view text, std::array<std::uint8_t, 4>& bytes) {
  std::string copy(text);
  return inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1;
}

bool parse6(std::string_view text, std::array<std::uint8_t, 16>& bytes) {
  std::string copy(text);
  return inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1;
}

bool isMapped(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

std::string format4(const std::uint8_t* bytes) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, bytes, text, sizeof text);
  return text;
}

std::string format6(const std::uint8_t* bytes) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes, text, sizeof text);
  return text;
}

bool isPublic4(const std::uint8_t* b) {
  std::uint32_t a = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                    std::uint32_t(b[2]) << 8 | std::uint32_t(b[3]);
  auto in = [a](std::uint32_t network, int bits) {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (a & mask) == network;
  };
  if (a == 0xffffffff || a == 0)
    return false;
  if (in(0x7f000000, 8) || in(0xe0000000, 4) || in(0xa9fe0000, 16))
    return false;
  if (in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16))
    return false;
  return !in(0x64400000, 10);
}

bool isPublic6(const std::array<std::uint8_t, 16>& b) {
  static constexpr std::array<std::uint8_t, 16> kZero{};
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (b == kZero || b == loopback)
    return false;
  if (b[0] == 0xff)
    return false;  // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
    return false;  // link-local
  if ((b[0] & 0xfe) == 0xfc)
    return false;  // unique local
  return true;
}

}  // namespace

std::optional<AgentName> ParseAgentUri(std::string_view uri) {
  std::string prefix = "spiffe://" + std::string(identity::TrustDomain) + "/t/";
  if (!uri.starts_with(prefix))
    return std::nullopt;
  uri.remove_prefix(prefix.size());
  std::size_t slash = uri.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  std::string_view tenant = uri.substr(0, slash);
  std::string_view rest = uri.substr(slash);
  static constexpr std::string_view kRole = "/pel/agent/";
  if (!rest.starts_with(kRole))
    return std::nullopt;
  std::string_view id = rest.substr(kRole.size());
  if (!identity::validLabel(tenant) || !identity::validLabel(id))
    return std::nullopt;
  return AgentName{std::string(tenant), std::string(id)};
}

std::string AgentUri(const AgentName& name) {
  return identity::Identity{name.tenant, "pel", "agent", name.id}.URI();
}

std::optional<std::string> CanonicalAddress(std::string_view text, int family) {
  if (family == 4) {
    std::array<std::uint8_t, 4> bytes;
    if (!parse4(text, bytes))
      return std::nullopt;
    return format4(bytes.data());
  }
  std::array<std::uint8_t, 16> bytes;
  if (!parse6(text, bytes) || isMapped(bytes))
    return std::nullopt;
  return format6(bytes.data());
}

std::string PeerAddress(std::string_view text) {
  std::array<std::uint8_t, 16> bytes;
  if (parse6(text, bytes) && isMapped(bytes))
    return format4(bytes.data() + 12);
  return std::string(text);
}

int AddressFamily(std::string_view text) {
  if (CanonicalAddress(text, 4))
    return 4;
  if (CanonicalAddress(text, 6))
    return 6;
  return 0;
}

bool IsPublic(std::string_view address) {
  std::array<std::uint8_t, 4> v4;
  if (parse4(address, v4))
    return isPublic4(v4.data());
  std::array<std::uint8_t, 16> v6;
  if (!parse6(address, v6))
    return false;
  if (isMapped(v6))
    return isPublic4(v6.data() + 12);
  return isPublic6(v6);
}

base::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto bad = [&] {
    return base::Fail(
        "\"" + std::string(text) + "\" is not ADDR:PORT with an IP address (write IPv6 as [::1]:0)",
        base::Code::invalid_argument);
  };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  ListenAddress address;
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    if (!CanonicalAddress(host, 6))
      return bad();
  } else if (!CanonicalAddress(host, 4)) {
    return bad();
  }
  address.host = std::string(host);
  auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), address.port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      address.port < 0 || address.port > 65535) {
    return bad();
  }
  return address;
}

std::string HostPort(const ListenAddress& address) {
  bool v6 = address.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + address.host + "]" : address.host;
  return host + ":" + std::to_string(address.port);
}

std::string ServiceUrl(std::string_view scheme, const ListenAddress& address) {
  return std::string(scheme) + "://" + HostPort(address);
}

base::Result<std::string> ParseZone(std::string_view text) {
  std::string zone(text);
  if (zone.ends_with('.'))
    zone.pop_back();
  std::size_t start = 0;
  while (true) {
    std::size_t dot = zone.find('.', start);
    std::string_view label = std::string_view(zone).substr(start, dot - start);
    if (!identity::validLabel(label)) {
      return base::Fail("zone \"" + std::string(text) + "\" is not a DNS name",
                        base::Code::invalid_argument);
    }
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  return zone;
}

}  // namespace lab
