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

constexpr const char* kUserAgent = "olvenar-pelicor-agent";
constexpr std::size_t kAnswerLimit = 256;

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
    while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + (text[at] - '0');
      ++at;
    }
    if (at == start || value > 255)
      return std::nullopt;
    if (at - start > 1 && text[start] == '0')
      return std::nullopt;  // 192.0.2.01
    bytes[field] = std::uint8_t(value);
  }
  if (at != text.size())
    return std::nullopt;
  return bytes;
}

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
  std::size_t filled = 0;
  std::optional<std::size_t> ellipsis;
  std::size_t at = 0;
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
      if (at - start > 4)
        break;
    }
    if (at < text.size() && text[at] == '.') {
      // The dotted tail fills the last four bytes.
      if (!ellipsis && filled != 12)
        return std::nullopt;
      if (filled + 4 > 16)
        return std::nullopt;
      auto tail = parseIPv4(text.substr(start));
      if (!tail)
        return std::nullopt;
      std::copy(tail->begin(), tail->end(), bytes.begin() + std::ptrdiff_t(filled));
      filled += 4;
      at = text.size();
      break;
    }
    if (at == start || at - start > 4)
      return std::nullopt;
    bytes[filled] = std::uint8_t(value >> 8);
    bytes[filled + 1] = std::uint8_t(value);
    filled += 2;
    if (at == text.size())
      break;
    if (text[at] != ':')
      return std::nullopt;
    ++at;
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
  if (at != text.size())
    return std::nullopt;
  if (filled < 16) {
    if (!ellipsis)
      return std::nullopt;
    std::size_t gap = 16 - filled;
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
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i)
    groups[i] = unsigned(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < 8 && groups[i] == 0)
      ++i;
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
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':')
      text += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (groups[i] >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        text += kDigits[digit];
        started = true;
      }
    }
  }
  return text;
}

// "map[198.51.100.7:1 203.0.113.9:1]": the tally with its addresses in ascending order.
std::string formatTally(const std::map<std::string, int>& tally) {
  std::string text = "map[";
  for (const auto& [address, count] : tally) {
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

std::optional<IPAddress> addressOf(const sockaddr* address) {
  if (address == nullptr)
    return std::nullopt;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return IPAddress::FromBytes(
        std::span(reinterpret_cast<const std::uint8_t*>(&v4->sin_addr.s_addr), 4));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IPAddress::FromBytes(std::span<const std::uint8_t>(v6->sin6_addr.s6_addr, 16));
  }
  return std::nullopt;
}

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// "no such network interface" for an unknown name; the system's text otherwise.
base::Error interfaceLookupError(int error_number) {
  if (error_number == ENODEV || error_number == ENXIO) {
    return base::Error("no such network interface", base::Code::not_found);
  }
  return base::Error(base::ErrnoText(error_number));
}

}  // namespace

IPAddress IPAddress::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return FromBytes(bytes);
}

IPAddress IPAddress::FromBytes(std::span<const std::uint8_t> bytes) {
  IPAddress ip;
  if (bytes.size() != 4 && bytes.size() != 16)
    return ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.length_ = bytes.size();
  return ip;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  if (text.find(':') != std::string_view::npos) {
    auto v6 = parseIPv6(text);
    if (!v6)
      return std::nullopt;
    bytes = *v6;
  } else {
    auto v4 = parseIPv4(text);
    if (!v4)
      return std::nullopt;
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
  return "";
}

bool operator==(const IPAddress& a, const IPAddress& b) {
  if (a.empty() || b.empty())
    return a.empty() && b.empty();
  auto a4 = a.To4();
  auto b4 = b.To4();
  if (a4 || b4)
    return a4 == b4;
  return std::ranges::equal(a.bytes(), b.bytes());
}

bool isFamily(const IPAddress& ip, int family) {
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
    bool multicast = (a[0] & 0xf0) == 0xe0;
    bool link_local = a[0] == 169 && a[1] == 254;
    if (broadcast || unspecified || loopback || multicast || link_local)
      return false;
    bool is_private =
        a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
    if (is_private)
      return false;
    return !sharedAddressSpace.Contains(a);
  }
  auto b = ip.bytes();
  if (b.size() != 16)
    return false;
  bool unspecified = std::ranges::all_of(b, [](std::uint8_t byte) { return byte == 0; });
  bool loopback =
      std::all_of(b.begin(), b.end() - 1, [](std::uint8_t byte) { return byte == 0; }) &&
      b[15] == 1;
  bool multicast = b[0] == 0xff;
  bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  if (unspecified || loopback || multicast || link_local)
    return false;
  bool unique_local = (b[0] & 0xfe) == 0xfc;
  return !unique_local;
}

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
  if (mode == "off" || mode == "observed")
    return DetectorChoice{nullptr, mode};
  if (mode == "auto") {
    std::vector<std::string> urls = src.URLs.empty() ? defaultEchoURLs(family) : src.URLs;
    return DetectorChoice{newEchoConsensus(std::move(urls), family), "detected"};
  }
  if (mode == "static") {
    auto ip = IPAddress::Parse(src.Address);
    if (!ip || !isFamily(*ip, family)) {
      return base::Fail("agent: static address " + base::Quote(src.Address) + " is not a valid " +
                            familyName(family) + " address",
                        base::Code::invalid_argument);
    }
    return DetectorChoice{std::make_unique<staticIP>(*ip), "static"};
  }
  if (mode == "interface") {
    return DetectorChoice{std::make_unique<interfaceIP>(src.Interface, family), "detected"};
  }
  return base::Fail("agent: unknown mode " + base::Quote(mode), base::Code::invalid_argument);
}

base::Result<IPAddress> staticIP::Detect(const base::Context&) {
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
    addresses.push_back(
        {entry->ifa_name, if_nametoindex(entry->ifa_name), *ip, prefixLength(entry->ifa_netmask)});
  }
  return addresses;
}

base::Result<IPAddress> interfaceIP::Detect(const base::Context&) {
  unsigned link = TRY(linkIndex(name_));
  auto addresses = TRY(ListInterfaceAddresses());
  for (const InterfaceAddress& address : addresses) {
    if (address.index != link)
      continue;
    if (isFamily(address.ip, family_) && IsPublic(address.ip))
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

base::Result<IPAddress> echoConsensus::ask(const base::Context& ctx, const std::string& url) {
  auto response = TRY(client_.Do(ctx, {.method = "GET",
                                       .url = url,
                                       .headers = {{"User-Agent", kUserAgent}},
                                       .body_limit = kAnswerLimit}));
  if (response.status != 200)
    return base::Fail("status " + response.status_line);
  std::string answer = base::TrimSpace(response.body);
  auto ip = IPAddress::Parse(answer);
  if (!ip || !isFamily(*ip, family_) || !IsPublic(*ip)) {
    return base::Fail("answer " + base::Quote(answer) + " is not a public " + familyName(family_) +
                      " address");
  }
  return *ip;
}

base::Result<IPAddress> echoConsensus::Detect(const base::Context& ctx) {
  // Every service is asked at once and every answer awaited: the detection takes
  // as long as the slowest service, bounded by the client's time limits.
  std::vector<base::Result<IPAddress>> answers(urls_.size());
  {
    std::vector<std::jthread> tasks;
    for (std::size_t i = 0; i < urls_.size(); ++i) {
      try {
        tasks.emplace_back([this, &ctx, &answers, i] { answers[i] = ask(ctx, urls_[i]); });
      } catch (const std::system_error& error) {
        answers[i] = base::Fail(std::string("start query: ") + error.what());
      }
    }
  }

  std::map<std::string, int> tally;
  std::vector<base::Error> failures;
  for (std::size_t i = 0; i < urls_.size(); ++i) {
    if (answers[i]) {
      ++tally[answers[i]->String()];
    } else {
      failures.push_back(base::Error::Wrap(urls_[i], answers[i].error()));
    }
  }
  if (tally.empty()) {
    return base::Wrap("agent: no " + familyName(family_) + " echo service answered",
                      base::Error::Join(std::move(failures)));
  }
  auto best = std::ranges::max_element(tally, {}, [](const auto& entry) { return entry.second; });
  auto leaders =
      std::ranges::count_if(tally, [&](const auto& entry) { return entry.second == best->second; });
  if (leaders > 1) {
    return base::Fail("agent: " + familyName(family_) +
                      " echo services disagree: " + formatTally(tally));
  }
  return *IPAddress::Parse(best->first);
}

}  // namespace agent
