// Names and addresses as the lab platform understands them: workload labels,
// the agent's SPIFFE URI, IP address texts and listen addresses.
//
// Address texts are read and written with the C library (inet_pton, inet_ntop),
// not with the agent's own parser and formatter (base/ip.h): the texts an agent
// sends are checked by a second implementation, so that a fault in the agent's
// shows in the lab's tests instead of being shared by both ends. Only the rule
// for which addresses are public is the system's one (base::IsPublic).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lab {

struct AgentName {
  std::string tenant;
  std::string id;
};
// The agent's workload URI, "spiffe://<trust domain>/t/<tenant>/pel/agent/<id>", with valid labels.
std::optional<AgentName> ParseAgentUri(std::string_view uri);
std::string AgentUri(const AgentName& name);

// The standard text of an address of the family (4 or 6), or nullopt when the
// text is not one. An IPv4-mapped IPv6 address is not an IPv6 address here.
std::optional<std::string> CanonicalAddress(std::string_view text, int family);
// The peer address as the platform reports it: IPv4-mapped addresses as IPv4.
std::string PeerAddress(std::string_view text);
// 4, 6, or 0 for a text that is no address.
int AddressFamily(std::string_view text);
// Global unicast, not private, not in the shared address space 100.64.0.0/10.
bool IsPublic(std::string_view address);

struct ListenAddress {
  std::string host;  // an IP address, without brackets
  int port = 0;
};
// "127.0.0.1:0", "[::1]:8443".
base::Result<ListenAddress> ParseListenAddress(std::string_view text);
// "127.0.0.1:8443", "[::1]:8443".
std::string HostPort(const ListenAddress& address);
// "https://127.0.0.1:8443", "https://[::1]:8443".
std::string ServiceUrl(std::string_view scheme, const ListenAddress& address);

// The zone without a trailing dot; an error for a text that is no DNS name.
base::Result<std::string> ParseZone(std::string_view text);

}  // namespace lab
