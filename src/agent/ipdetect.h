// Address detection: how the agent finds the public address it publishes for
// one family (4 or 6). Each family's IPSource picks a detector: a fixed address,
// the first public address of a network interface, or the plurality answer of
// several public echo services asked in parallel.
//
//   auto [detector, label] = TRY(agent::NewDetector(config.IPv4, 4));
//   if (detector) {
//     agent::IPAddress ip = TRY(detector->Detect(ctx));
//     publish(ip.String(), label);
//   }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace agent {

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
bool isFamily(const IPAddress& ip, int family);

// True for a global unicast address outside the private ranges and the shared
// address space 100.64.0.0/10.
bool IsPublic(const IPAddress& ip);

class Detector {
 public:
  virtual ~Detector() = default;
  // On success the address is non-empty and of the detector's family.
  virtual base::Result<IPAddress> Detect(const base::Context& ctx) = 0;
};

// A family's detector (none for "off" and "observed") and its source label:
// "detected", "static", "observed" or "off".
struct DetectorChoice {
  std::unique_ptr<Detector> detector;
  std::string label;
};

base::Result<DetectorChoice> NewDetector(const IPSource& src, int family);

// The built-in echo services of a family (4 or 6); empty for any other.
const std::vector<std::string>& defaultEchoURLs(int family);

// Reports one fixed address.
class staticIP : public Detector {
 public:
  explicit staticIP(IPAddress ip) : ip_(ip) {}
  base::Result<IPAddress> Detect(const base::Context& ctx) override;

 private:
  IPAddress ip_;
};

// The first public address of the family on a named interface, read afresh on
// every call.
class interfaceIP : public Detector {
 public:
  interfaceIP(std::string name, int family) : name_(std::move(name)), family_(family) {}
  base::Result<IPAddress> Detect(const base::Context& ctx) override;

 private:
  std::string name_;
  int family_;
};

// The plurality answer of echo services asked in parallel, one thread each.
class echoConsensus : public Detector {
 public:
  echoConsensus(std::vector<std::string> urls, int family);
  base::Result<IPAddress> Detect(const base::Context& ctx) override;
  // One service's answer: its address if it is a public address of the family.
  base::Result<IPAddress> ask(const base::Context& ctx, const std::string& url);

  const std::vector<std::string>& urls() const { return urls_; }
  int family() const { return family_; }

 private:
  std::vector<std::string> urls_;
  int family_;
  base::http::Client client_;
};

std::unique_ptr<echoConsensus> newEchoConsensus(std::vector<std::string> urls, int family);

// One address of a network interface with its prefix length, as the operating
// system lists it.
struct InterfaceAddress {
  std::string interface;  // the address's label: the link name, or an alias like "eth0:1"
  unsigned index = 0;     // the link's index
  IPAddress ip;
  int prefix_length = 0;
};

// Every address of every interface, in the operating system's listing order.
base::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();

}  // namespace agent
