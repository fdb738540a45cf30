/*
 * Converts between address texts and their standard forms, agent names and SPIFFE URIs, listen
 * addresses and DNS zones. Texts are read with inet_pton into in_addr or in6_addr and written back
 * with inet_ntop, except IPv4-compatible IPv6 addresses, which are written with hex groups.
 * CanonicalAddress, PeerAddress, AddressFamily and IsPublic all build on these helpers.
 * ParseListenAddress accepts a host only if CanonicalAddress accepts it, and HostPort writes it
 * back bracketed when it is IPv6. Tenant, id and zone labels are judged by identity::validLabel.
 */
#include "lab/names.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>

#include "base/ip.h"
#include "sdk/identity/identity.h"

namespace lab {
namespace {

// The address (in_addr for AF_INET, in6_addr for AF_INET6) that the whole text
// writes; a text with a NUL in it writes none.
template <typename Address, int kFamily>
std::optional<Address> parseAddress(std::string_view text) {
  Address address{};
  if (text.find('\0') != std::string_view::npos ||
      inet_pton(kFamily, std::string(text).c_str(), &address) != 1)
    return std::nullopt;
  return address;
}

std::optional<in_addr> parseIPv4(std::string_view text) {
  return parseAddress<in_addr, AF_INET>(text);
}

std::optional<in6_addr> parseIPv6(std::string_view text) {
  return parseAddress<in6_addr, AF_INET6>(text);
}

std::string ipv4Text(const in_addr& address) {
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &address, text, sizeof text);
}

// RFC 5952 form. The C library writes an IPv4-compatible address
// (::a.b.c.d, long deprecated) with a dotted tail; the platform writes its two
// last groups in hexadecimal like any other IPv6 address.
std::string ipv6Text(const in6_addr& address) {
  const std::uint8_t* bytes = address.s6_addr;
  bool compatible = std::all_of(bytes, bytes + 12, [](std::uint8_t byte) { return byte == 0; }) &&
                    (bytes[12] != 0 || bytes[13] != 0);
  if (compatible) {
    // sizeof "::ffff:ffff" is 12, enough for the longest output: two colons, two groups of up to
    // four hex digits, a colon and the NUL.
    char text[sizeof "::ffff:ffff"];
    std::snprintf(text, sizeof text, "::%x:%x", unsigned(bytes[12]) << 8 | bytes[13],
                  unsigned(bytes[14]) << 8 | bytes[15]);
    return text;
  }
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &address, text, sizeof text);
}

// The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) carries.
std::optional<in_addr> mappedIPv4(const in6_addr& address) {
  if (!IN6_IS_ADDR_V4MAPPED(&address))
    return std::nullopt;
  in_addr v4{};
  std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
  return v4;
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
    auto v4 = parseIPv4(text);
    return v4 ? std::optional(ipv4Text(*v4)) : std::nullopt;
  }
  // An IPv4 address must be written as one: a mapped IPv6 text is neither family here.
  auto v6 = parseIPv6(text);
  if (!v6 || mappedIPv4(*v6))
    return std::nullopt;
  return ipv6Text(*v6);
}

std::string PeerAddress(std::string_view text) {
  if (auto v4 = parseIPv4(text))
    return ipv4Text(*v4);
  if (auto v6 = parseIPv6(text)) {
    auto mapped = mappedIPv4(*v6);
    return mapped ? ipv4Text(*mapped) : ipv6Text(*v6);
  }
  // Unparsable text comes back unchanged, including zone-scoped text like "fe80::1%eth0".
  return std::string(text);
}

int AddressFamily(std::string_view text) {
  // The family is decided through CanonicalAddress, so a mapped IPv6 text gets 0 even though
  // PeerAddress accepts it.
  if (CanonicalAddress(text, 4))
    return 4;
  if (CanonicalAddress(text, 6))
    return 6;
  return 0;
}

bool IsPublic(std::string_view address) {
  // Both families are judged by base::IsPublic on the raw bytes; a mapped address goes in as its
  // 16 bytes.
  if (auto v4 = parseIPv4(address)) {
    return base::IsPublic(
        base::IPAddress::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&*v4), 4)));
  }
  if (auto v6 = parseIPv6(address))
    return base::IsPublic(base::IPAddress::FromBytes(v6->s6_addr));
  return false;
}

base::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto bad = [&] {
    return base::Fail(
        "\"" + std::string(text) + "\" is not ADDR:PORT with an IP address (write IPv6 as [::1]:0)",
        base::Code::invalid_argument);
  };
  // The last colon splits host from port, so "[::1]:8443" gives "[::1]" and "8443". An unbracketed
  // IPv6 host splits at its own last colon and then fails the IPv4 check.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  ListenAddress address;
  // IPv6 hosts need brackets and IPv4 hosts must not have them. The stored host is the text as
  // written inside the brackets, not its canonical form.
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
  // from_chars accepts a leading '-', so "-1" is parsed and then refused by the range check. "80x"
  // fails the end check, and port 0 is accepted.
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      address.port < 0 || address.port > 65535) {
    return bad();
  }
  return address;
}

std::string HostPort(const ListenAddress& address) {
  // Any colon marks an IPv6 host, which holds for every host that ParseListenAddress accepts.
  bool v6 = address.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + address.host + "]" : address.host;
  return host + ":" + std::to_string(address.port);
}

std::string ServiceUrl(std::string_view scheme, const ListenAddress& address) {
  return std::string(scheme) + "://" + HostPort(address);
}

base::Result<std::string> ParseZone(std::string_view text) {
  std::string zone(text);
  // A single trailing dot is dropped, so "lab.pelicor.test." becomes "lab.pelicor.test".
  if (zone.ends_with('.'))
    zone.pop_back();
  std::size_t start = 0;
  while (true) {
    std::size_t dot = zone.find('.', start);
    // On the last label, dot is npos, so dot - start wraps to a huge count and substr takes the
    // rest of the text. Every label, the last one included, must pass validLabel.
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
