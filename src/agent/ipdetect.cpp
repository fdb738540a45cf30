/*
 * Finds the host's public address for one IP family by the method NewDetector picks from an
 * IPSource: a fixed address, the first public address on a named link, or agreement among HTTP
 * echo services that reply with the caller's address as text. The echo detector asks every service
 * on its own thread, waits for all of them, and accepts the address with a strict plurality of
 * valid answers. ListInterfaceAddresses lists every IP address with its link index and prefix
 * length, and the interface detector filters that list.
 */
#include "agent/ipdetect.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUserAgent = "olvenar-pelicor-agent";
constexpr std::size_t kAnswerLimit = 256;

// "map[198.51.100.7:1 203.0.113.9:1]": the tally with its addresses in ascending order.
std::string formatTally(const std::map<std::string, int>& tally) {
  std::string text = "map[";
  for (const auto& [address, count] : tally) {
    // The text is longer than the four characters of "map[" only after the first entry, so entries
    // are separated by one space and none follows the bracket.
    if (text.size() > 4)
      text += ' ';
    text += address + ":" + std::to_string(count);
  }
  return text + "]";
}

std::string familyName(int family) {
  return "IPv" + std::to_string(family);
}

int prefixLength(const sockaddr* netmask) {
  if (netmask == nullptr)
    return 0;
  int length = 0;
  if (netmask->sa_family == AF_INET) {
    const auto* mask = reinterpret_cast<const sockaddr_in*>(netmask);
    length = std::popcount(std::uint32_t(mask->sin_addr.s_addr));
  } else if (netmask->sa_family == AF_INET6) {
    const auto* mask = reinterpret_cast<const sockaddr_in6*>(netmask);
    for (std::uint8_t byte : mask->sin6_addr.s6_addr)
      length += std::popcount(byte);
  }
  return length;
}

std::optional<base::IPAddress> addressOf(const sockaddr* address) {
  if (address == nullptr)
    return std::nullopt;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    // s_addr is stored in network order, so its bytes read in memory order are the address's
    // octets from first to last.
    return base::IPAddress::FromBytes(
        std::span(reinterpret_cast<const std::uint8_t*>(&v4->sin_addr.s_addr), 4));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return base::IPAddress::FromBytes(std::span<const std::uint8_t>(v6->sin6_addr.s6_addr, 16));
  }
  return std::nullopt;
}

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// "no such network interface" for an unknown name; the system's text otherwise.
base::Error interfaceLookupError(int error_number) {
  // Both codes are read as an unknown name and carry not_found; any other code keeps the system's
  // text.
  if (error_number == ENODEV || error_number == ENXIO) {
    return base::Error("no such network interface", base::Code::not_found);
  }
  return base::Error(base::ErrnoText(error_number));
}

}  // namespace

const std::vector<std::string>& defaultEchoURLs(int family) {
  // Three different services for IPv4; the IPv6 hosts of the first two for IPv6.
  static const std::vector<std::string> ipv4 = {
      "https://api.ipify.org", "https://ipv4.icanhazip.com", "https://checkip.amazonaws.com"};
  static const std::vector<std::string> ipv6 = {"https://api6.ipify.org",
                                                "https://ipv6.icanhazip.com"};
  static const std::vector<std::string> none;
  if (family == 4)
    return ipv4;
  if (family == 6)
    return ipv6;
  return none;
}

base::Result<DetectorChoice> NewDetector(const IPSource& src, int family) {
  const std::string& mode = src.Mode;
  // Neither mode needs a detector here, so the choice carries a null detector with the mode itself
  // as its label.
  if (mode == "off" || mode == "observed")
    return DetectorChoice{nullptr, mode};
  if (mode == "auto") {
    // An empty configured list falls back to the defaults for the family; a non-empty one replaces
    // them entirely.
    std::vector<std::string> urls = src.URLs.empty() ? defaultEchoURLs(family) : src.URLs;
    return DetectorChoice{newEchoConsensus(std::move(urls), family), "detected"};
  }
  if (mode == "static") {
    auto ip = base::IPAddress::Parse(src.Address);
    if (!ip || !base::IsFamily(*ip, family)) {
      return base::Fail("agent: static address " + base::Quote(src.Address) + " is not a valid " +
                            familyName(family) + " address",
                        base::Code::invalid_argument);
    }
    return DetectorChoice{std::make_unique<staticIP>(*ip), "static"};
  }
  if (mode == "interface") {
    // The interface name is not checked here; an unknown name surfaces only when Detect runs.
    return DetectorChoice{std::make_unique<interfaceIP>(src.Interface, family), "detected"};
  }
  return base::Fail("agent: unknown mode " + base::Quote(mode), base::Code::invalid_argument);
}

base::Result<base::IPAddress> staticIP::Detect(const base::Context&) {
  return ip_;
}

struct NameIndexDeleter {
  void operator()(struct if_nameindex* list) const { if_freenameindex(list); }
};

// The index of the link called exactly `name`. Address labels such as "eth0:1"
// name no link, though the kernel's own lookup strips their suffix.
base::Result<unsigned> linkIndex(const std::string& name) {
  std::unique_ptr<struct if_nameindex, NameIndexDeleter> links(if_nameindex());
  if (!links) {
    int error_number = errno;
    return base::Wrap("agent: interface " + name, interfaceLookupError(error_number));
  }
  // The array ends with an entry whose index is 0, and only an exact name match counts.
  for (const struct if_nameindex* link = links.get(); link->if_index != 0; ++link) {
    if (name == link->if_name)
      return link->if_index;
  }
  return base::Wrap("agent: interface " + name, interfaceLookupError(ENODEV));
}

base::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0)
    return base::Fail(base::Error::Errno("getifaddrs", errno));
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    auto ip = addressOf(entry->ifa_addr);
    if (!ip)
      continue;  // link-layer entries carry no IP address
    // if_nametoindex resolves a label to its link, so addresses listed under labels of one link
    // share that link's index; a failed lookup gives index 0.
    addresses.push_back(
        {entry->ifa_name, if_nametoindex(entry->ifa_name), *ip, prefixLength(entry->ifa_netmask)});
  }
  return addresses;
}

base::Result<base::IPAddress> interfaceIP::Detect(const base::Context&) {
  unsigned link = TRY(linkIndex(name_));
  auto addresses = TRY(ListInterfaceAddresses());
  for (const InterfaceAddress& address : addresses) {
    // Matching by index rather than by name takes in the addresses of every label of the link; the
    // first public address of the family in listing order wins.
    if (address.index != link)
      continue;
    if (base::IsFamily(address.ip, family_) && base::IsPublic(address.ip))
      return address.ip;
  }
  return base::Fail("agent: no public " + familyName(family_) + " address on interface " + name_,
                    base::Code::not_found);
}

echoConsensus::echoConsensus(std::vector<std::string> urls, int family)
    : urls_(std::move(urls)),
      family_(family),
      client_({.family = family == 6 ? base::http::Family::ipv6 : base::http::Family::ipv4,
               .connect_timeout = 5s,
               .response_header_timeout = 5s,
               .request_timeout = 8s,
               .keep_alive = false,
               .tls = std::nullopt}) {}

std::unique_ptr<echoConsensus> newEchoConsensus(std::vector<std::string> urls, int family) {
  return std::make_unique<echoConsensus>(std::move(urls), family);
}

base::Result<base::IPAddress> echoConsensus::ask(const base::Context& ctx, const std::string& url) {
  auto response = TRY(client_.Do(ctx, {.method = "GET",
                                       .url = url,
                                       .headers = {{"User-Agent", kUserAgent}},
                                       .body_limit = kAnswerLimit}));
  if (response.status != 200)
    return base::Fail("status " + response.status_line);
  std::string answer = base::TrimSpace(response.body);
  auto ip = base::IPAddress::Parse(answer);
  if (!ip || !base::IsFamily(*ip, family_) || !base::IsPublic(*ip)) {
    return base::Fail("answer " + base::Quote(answer) + " is not a public " + familyName(family_) +
                      " address");
  }
  return *ip;
}

base::Result<base::IPAddress> echoConsensus::Detect(const base::Context& ctx) {
  // Every service is asked at once and every answer awaited: the detection takes
  // as long as the slowest service, bounded by the client's time limits.
  std::vector<base::Result<base::IPAddress>> answers(urls_.size());
  {
    // The jthreads are joined when this block closes, so every answer is in place before the tally
    // reads them.
    std::vector<std::jthread> tasks;
    for (std::size_t i = 0; i < urls_.size(); ++i) {
      try {
        tasks.emplace_back([this, &ctx, &answers, i] { answers[i] = ask(ctx, urls_[i]); });
      } catch (const std::system_error& error) {
        // A thread that cannot start leaves an error in its slot; the threads already started
        // still run and are joined.
        answers[i] = base::Fail(std::string("start query: ") + error.what());
      }
    }
  }

  // Keyed by the text form in an ordered map, so equal addresses are counted together and the
  // tally prints in a fixed order.
  std::map<std::string, int> tally;
  std::vector<base::Error> failures;
  for (std::size_t i = 0; i < urls_.size(); ++i) {
    if (answers[i]) {
      ++tally[answers[i]->String()];
    } else {
      failures.push_back(base::Error::Wrap(urls_[i], answers[i].error()));
    }
  }
  // The failures are used only when every service failed, and then they are joined into one error.
  if (tally.empty()) {
    return base::Wrap("agent: no " + familyName(family_) + " echo service answered",
                      base::Error::Join(std::move(failures)));
  }
  // The winner needs a strict plurality: answers A, A, B give A with 2; A and B tie at 1 and fail;
  // one answer plus two failures gives that answer.
  auto best = std::ranges::max_element(tally, {}, [](const auto& entry) { return entry.second; });
  auto leaders =
      std::ranges::count_if(tally, [&](const auto& entry) { return entry.second == best->second; });
  if (leaders > 1) {
    return base::Fail("agent: " + familyName(family_) +
                      " echo services disagree: " + formatTally(tally));
  }
  return *base::IPAddress::Parse(best->first);
}

}  // namespace agent
