// Address detection: how the agent finds the public address it publishes for
// one family (4 or 6). Each family's IPSource picks a detector: a fixed address,
// the first public address of a network interface, or the plurality answer of
// several public echo services asked in parallel.
//
//   auto [detector, label] = TRY(agent::NewDetector(config.IPv4, 4));
//   if (detector) {
//     base::IPAddress ip = TRY(detector->Detect(ctx));
//     publish(ip.String(), label);
//   }
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/ip.h"

namespace agent {

class Detector {
 public:
  virtual ~Detector() = default;
  // On success the address is non-empty and of the detector's family.
  virtual base::Result<base::IPAddress> Detect(const base::Context& ctx) = 0;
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
  explicit staticIP(base::IPAddress ip) : ip_(ip) {}
  base::Result<base::IPAddress> Detect(const base::Context& ctx) override;

 private:
  base::IPAddress ip_;
};

// The first public address of the family on a named interface, read afresh on
// every call.
class interfaceIP : public Detector {
 public:
  interfaceIP(std::string name, int family) : name_(std::move(name)), family_(family) {}
  base::Result<base::IPAddress> Detect(const base::Context& ctx) override;

 private:
  std::string name_;
  int family_;
};

// The plurality answer of echo services asked in parallel, one thread each.
class echoConsensus : public Detector {
 public:
  echoConsensus(std::vector<std::string> urls, int family);
  base::Result<base::IPAddress> Detect(const base::Context& ctx) override;
  // One service's answer: its address if it is a public address of the family.
  base::Result<base::IPAddress> ask(const base::Context& ctx, const std::string& url);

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
  base::IPAddress ip;
  int prefix_length = 0;
};

// Every address of every interface, in the operating system's listing order.
base::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();

}  // namespace agent
