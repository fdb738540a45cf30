#include "lab/names.h"

#include <charconv>

#include "agent/ipdetect.h"
#include "sdk/identity/identity.h"

namespace lab {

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
  std::optional<agent::IPAddress> ip = agent::IPAddress::Parse(text);
  // An IPv4 address must be written as one: a mapped IPv6 text is neither family here.
  if (!ip || (text.find(':') != std::string_view::npos && ip->To4()))
    return std::nullopt;
  if (!agent::isFamily(*ip, family))
    return std::nullopt;
  return ip->String();
}

std::string PeerAddress(std::string_view text) {
  std::optional<agent::IPAddress> ip = agent::IPAddress::Parse(text);
  return ip ? ip->String() : std::string(text);
}

int AddressFamily(std::string_view text) {
  if (CanonicalAddress(text, 4))
    return 4;
  if (CanonicalAddress(text, 6))
    return 6;
  return 0;
}

bool IsPublic(std::string_view address) {
  std::optional<agent::IPAddress> ip = agent::IPAddress::Parse(address);
  return ip && agent::IsPublic(*ip);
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
