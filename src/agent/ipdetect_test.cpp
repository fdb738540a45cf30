/*
 * Tests how NewDetector picks a detector and label, and tests each detector against real local
 * fixtures. The interface tests build a throwaway network namespace with a veth pair and run
 * interfaceIP on a thread that has joined it. The echo tests start scripted HTTP services on
 * loopback, each accepting on its own thread, and pass their URLs to auto mode. Services.Expand
 * swaps {i} markers in expected error texts for the i-th URL, so the expectations do not depend on
 * the ports the services were given.
 */
#include "agent/ipdetect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/files.h"
namespace agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds an IPSource from only the fields a case needs; the rest stay empty.
IPSource source(std::string mode, std::string address = "", std::string interface = "",
                std::vector<std::string> urls = {}) {
  IPSource src;
  src.Mode = std::move(mode);
  src.Address = std::move(address);
  src.Interface = std::move(interface);
  src.URLs = std::move(urls);
  return src;
}

TEST(NewDetector, ModesAndLabels) {
  struct Case {
    IPSource src;
    int family;
    bool has_detector;
    std::string label;
  };
  const Case cases[] = {
      {source("off"), 4, false, "off"},
      {source("observed"), 6, false, "observed"},
      {source("auto"), 4, true, "detected"},
      {source("interface", "", "eth0"), 4, true, "detected"},
      {source("static", "10.0.0.5"), 4, true, "static"},
      // Fields a mode does not use are ignored.
      {source("off", "nonsense", "x", {"y"}), 4, false, "off"},
  };
  // Each case checks only whether a detector exists and which label comes with it; what a detector
  // reports is covered by later tests.
  for (const Case& test : cases) {
    auto choice = NewDetector(test.src, test.family);
    ASSERT_TRUE(choice) << test.src.Mode << ": " << choice.error().text();
    EXPECT_EQ(choice->detector != nullptr, test.has_detector) << test.src.Mode;
    EXPECT_EQ(choice->label, test.label) << test.src.Mode;
  }
}

// In auto mode an empty URL list falls back to defaultEchoURLs for the family, and a non-empty
// list replaces those URLs entirely.
TEST(NewDetector, AutoUsesGivenOrBuiltInServices) {
  for (int family : {4, 6}) {
    auto choice = NewDetector(source("auto"), family);
    ASSERT_TRUE(choice);
    // The dynamic_cast returns null if NewDetector built another Detector subclass, and the
    // ASSERT_NE then stops the loop.
    auto* consensus = dynamic_cast<echoConsensus*>(choice->detector.get());
    ASSERT_NE(consensus, nullptr);
    EXPECT_EQ(consensus->urls(), defaultEchoURLs(family));
    EXPECT_EQ(consensus->family(), family);
  }
  auto custom = NewDetector(source("auto", "", "", {"http://127.0.0.1:1"}), 4);
  ASSERT_TRUE(custom);
  EXPECT_EQ(dynamic_cast<echoConsensus*>(custom->detector.get())->urls(),
            std::vector<std::string>{"http://127.0.0.1:1"});

  // Three different IPv4 services; the IPv6 hosts of the first two.
  const auto& v4 = defaultEchoURLs(4);
  const auto& v6 = defaultEchoURLs(6);
  ASSERT_EQ(v4.size(), 3u);
  ASSERT_EQ(v6.size(), 2u);
  for (const auto* list : {&v4, &v6}) {
    for (const std::string& url : *list) {
      EXPECT_TRUE(url.starts_with("https://")) << url;
      EXPECT_EQ(url.find('/', 8), std::string::npos) << url << " must name scheme and host only";
    }
  }
  EXPECT_NE(v4[0], v4[1]);
  EXPECT_NE(v4[1], v4[2]);
  EXPECT_NE(v4[0], v4[2]);
}

TEST(NewDetector, StaticAddresses) {
  struct Case {
    std::string address;
    int family;
    std::string result;  // the address reported, or the error text
  };
  // The cases show how addresses are normalised. An IPv4-mapped form is accepted for family 4 and
  // printed dotted, IPv6 is printed in lowercase, and fe80::1 is accepted because a static address
  // need not be public. Leading zeros, a zone suffix, surrounding blanks, the empty string and the
  // wrong family are rejected.
  const Case cases[] = {
      {"10.0.0.5", 4, "10.0.0.5"},
      {"192.0.2.1", 4, "192.0.2.1"},
      {"::ffff:192.0.2.1", 4, "192.0.2.1"},
      {"2001:DB8::1", 6, "2001:db8::1"},
      {"fe80::1", 6, "fe80::1"},
      {"::ffff:192.0.2.1", 6,
       "agent: static address \"::ffff:192.0.2.1\" is not a valid IPv6 address"},
      {"2001:db8::1", 4, "agent: static address \"2001:db8::1\" is not a valid IPv4 address"},
      {"192.0.2.1", 6, "agent: static address \"192.0.2.1\" is not a valid IPv6 address"},
      {"192.0.2.01", 4, "agent: static address \"192.0.2.01\" is not a valid IPv4 address"},
      {"fe80::1%eth0", 6, "agent: static address \"fe80::1%eth0\" is not a valid IPv6 address"},
      {" 192.0.2.1", 4, "agent: static address \" 192.0.2.1\" is not a valid IPv4 address"},
      {"", 4, "agent: static address \"\" is not a valid IPv4 address"},
  };
  for (const Case& test : cases) {
    auto choice = NewDetector(source("static", test.address), test.family);
    // A rejected address fails inside NewDetector itself, so Detect is never reached for it.
    if (!choice) {
      EXPECT_EQ(choice.error().text(), test.result);
      continue;
    }
    EXPECT_EQ(choice->label, "static");
    // Detect is called twice to show the fixed address comes back unchanged on every call.
    for (int call = 0; call < 2; ++call) {
      auto ip = choice->detector->Detect(base::Context::Background());
      ASSERT_TRUE(ip) << test.address;
      EXPECT_EQ(ip->String(), test.result);
    }
  }
}

TEST(NewDetector, UnknownModes) {
  // Modes must match exactly: a capital letter, a leading blank and the empty string all make a
  // mode unknown.
  for (const char* mode : {"dhcp", "Auto", "", " auto"}) {
    auto choice = NewDetector(source(mode), 4);
    ASSERT_FALSE(choice) << mode;
    EXPECT_EQ(choice.error().text(), "agent: unknown mode \"" + std::string(mode) + "\"");
  }
}

// NewDetector does not check that the interface exists; a missing name only shows up when Detect
// runs.
TEST(InterfaceDetector, MissingInterface) {
  auto choice = NewDetector(source("interface", "", "pelicor-none0"), 4);
  ASSERT_TRUE(choice);
  auto ip = choice->detector->Detect(base::Context::Background());
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().text(), "agent: interface pelicor-none0: no such network interface");
}

// A network namespace of this test's own, with a veth pair (pv0, pv1) inside it.
// Removed again on destruction.
class TestNamespace {
 public:
  // The process id in the name keeps this namespace apart from those of other processes running
  // the same test.
  TestNamespace() : name_("pelicor-ipd-" + std::to_string(getpid())) {}
  ~TestNamespace() {
    // Only a namespace this object created is deleted.
    if (created_)
      run("ip netns del " + name_);
  }

  // Empty on success, else why the namespace is unavailable.
  std::string Create() {
    // Namespaces need root; callers skip the test when the returned reason is not empty.
    if (geteuid() != 0)
      return "not running as root";
    if (!run("ip netns add " + name_))
      return "ip netns add failed";
    // Set before the link commands run, so a half-built namespace is still deleted by the
    // destructor.
    created_ = true;
    // Both ends of the veth pair live inside the namespace, so no host interface is touched.
    if (!Ip("link add pv0 type veth peer name pv1") || !Ip("link set pv0 up") ||
        !Ip("link set pv1 up")) {
      return "cannot create a veth pair in the namespace";
    }
    return "";
  }

  // Runs ip against the namespace by its name, without the calling thread entering it.
  bool Ip(const std::string& arguments) { return run("ip -n " + name_ + " " + arguments); }

  // Runs detect on a thread that joined the namespace.
  base::Result<base::IPAddress> DetectInside(Detector& detector) {
    base::Result<base::IPAddress> result = base::Fail("thread did not run");
    // setns moves only the calling thread, so a fresh thread is used and the test's own thread
    // stays in its original namespace.
    std::thread inside([&] {
      base::Result<base::UniqueFd> ns = base::Open("/run/netns/" + name_, O_RDONLY);
      if (!ns || setns(ns->get(), CLONE_NEWNET) != 0) {
        result = base::Fail("cannot enter the namespace");
      } else {
        result = detector.Detect(base::Context::Background());
      }
    });
    // Joined before returning, so the by-reference captures of result and detector stay valid for
    // the thread's whole life.
    inside.join();
    return result;
  }

 private:
  static bool run(const std::string& command) {
    // Output is thrown away; success means the shell returned status 0.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string name_;
  bool created_ = false;
};

TEST(InterfaceDetector, FirstPublicAddressInListingOrder) {
  TestNamespace ns;
  if (std::string why = ns.Create(); !why.empty()) {
    GTEST_SKIP() << "network namespaces unavailable here: " << why;
  }
  for (const char* address : {"10.0.0.2/24", "203.0.113.7/24", "198.51.100.9/24"}) {
    ASSERT_TRUE(ns.Ip(std::string("addr add ") + address + " dev pv0"));
  }
  for (const char* address : {"fd00::5/64", "2001:db8::7/64"}) {
    // nodad lets the IPv6 addresses skip duplicate address detection, so they are not left
    // tentative.
    ASSERT_TRUE(ns.Ip(std::string("addr add ") + address + " dev pv0 nodad"));
  }
  // pv1 gets only a private and a link-local address, which sets up the no-public-address case at
  // the end.
  ASSERT_TRUE(ns.Ip("addr add 192.168.1.10/24 dev pv1"));
  ASSERT_TRUE(ns.Ip("addr add fe80::1/64 dev pv1 nodad"));
  // An address with a label of its own still belongs to its link, and the label
  // names no interface.
  ASSERT_TRUE(ns.Ip("addr add 192.0.2.50/24 dev pv1 label pv1:1"));

  interfaceIP v4("pv0", 4);
  interfaceIP v6("pv0", 6);
  auto first = ns.DetectInside(v4);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->String(), "203.0.113.7");
  auto six = ns.DetectInside(v6);
  ASSERT_TRUE(six) << six.error().text();
  EXPECT_EQ(six->String(), "2001:db8::7");

  // Nothing is remembered between calls.
  ASSERT_TRUE(ns.Ip("addr del 203.0.113.7/24 dev pv0"));
  auto second = ns.DetectInside(v4);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->String(), "198.51.100.9");

  interfaceIP labelled("pv1", 4);
  auto by_link = ns.DetectInside(labelled);
  ASSERT_TRUE(by_link) << by_link.error().text();
  EXPECT_EQ(by_link->String(), "192.0.2.50");
  // A label is not a link name, so looking it up fails the same way as an absent interface.
  interfaceIP label_only("pv1:1", 4);
  auto by_label = ns.DetectInside(label_only);
  ASSERT_FALSE(by_label);
  EXPECT_EQ(by_label.error().text(), "agent: interface pv1:1: no such network interface");
  ASSERT_TRUE(ns.Ip("addr del 192.0.2.50/24 dev pv1"));

  for (int family : {4, 6}) {
    interfaceIP private_only("pv1", family);
    auto none = ns.DetectInside(private_only);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(),
              "agent: no public IPv" + std::to_string(family) + " address on interface pv1");
  }
}

// A scripted echo service on a loopback address. Every connection gets `reply`
// after `delay`; with `stall` the connection then stays open, unfinished, until
// the service is destroyed. Request heads are kept for inspection.
class EchoService {
 public:
  struct Script {
    std::string reply;
    std::chrono::milliseconds delay{0};
    bool stall = false;
  };

  // A colon in host selects IPv6. The zeroed storage leaves port 0, so bind picks a free port and
  // getsockname reads it back. On any failure port_ stays 0 and no acceptor thread starts, which
  // started() then reports.
  explicit EchoService(Script script, const std::string& host = "127.0.0.1")
      : script_(std::move(script)), host_(host) {
    bool v6 = host.find(':') != std::string::npos;
    listener_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      inet_pton(AF_INET6, host.c_str(), &address->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      inet_pton(AF_INET, host.c_str(), &address->sin_addr);
      length = sizeof(sockaddr_in);
    }
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if (listener_ < 0 || bind(listener_, address, length) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, address, &length) != 0) {
      return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~EchoService() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    // The acceptor is joined first because it is the only thread that appends to connections_;
    // after that the vector can be walked safely.
    if (acceptor_.joinable())
      acceptor_.join();
    for (std::thread& connection : connections_)
      connection.join();
    if (listener_ >= 0)
      close(listener_);
  }

  bool started() const { return port_ != 0; }

  std::string url() const {
    std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return "http://" + host + ":" + std::to_string(port_);
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Polls in 20 ms steps so the loop notices stopping_ quickly instead of blocking inside accept.
  void acceptLoop() {
    while (!stopping()) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 20) <= 0)
        continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buffer[1024];
    auto give_up = Clock::now() + 5s;
    // Reads until the blank line that ends the request head, until 5 s pass, until stop, or until
    // the peer closes; whatever head arrived is recorded.
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < give_up && !stopping()) {
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, 20) <= 0)
        continue;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0)
        break;
      head.append(buffer, std::size_t(n));
    }
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(head);
      // The scripted delay waits on the condition variable, so destroying the service cuts the
      // delay short.
      stop_.wait_for(lock, script_.delay, [this] { return stopping_; });
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    if (send(fd, script_.reply.data(), script_.reply.size(), MSG_NOSIGNAL) < 0) {
      // The client went away; nothing more to do for it.
    }
    // A stalling connection keeps the socket open for up to 30 s, or until stop, leaving the
    // client waiting for the rest of the body.
    if (script_.stall) {
      std::unique_lock lock(mutex_);
      stop_.wait_for(lock, 30s, [this] { return stopping_; });
    }
    close(fd);
  }

  Script script_;
  std::string host_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor, joined after it
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;              // guarded by mutex_
  std::vector<std::string> requests_;  // guarded by mutex_
};

std::string reply(int status, const std::string& reason, const std::string& body) {
  // Content-Length is the body's byte count, and Connection: close ends each exchange after one
  // reply.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

EchoService::Script answering(const std::string& body) {
  return {reply(200, "OK", body)};
}

// A headers-only reply whose promised body never comes.
EchoService::Script stalling() {
  // Content-Length 100 is promised but no body bytes are sent, so the client keeps reading the
  // body until it hits its limit or is canceled.
  return {.reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", .stall = true};
}

// Services started from scripts, with their URLs in order.
struct Services {
  // All services bind the same host. A service that failed to start still adds a URL with port 0,
  // which started() catches.
  explicit Services(const std::vector<EchoService::Script>& scripts,
                    const std::string& host = "127.0.0.1") {
    for (const auto& script : scripts) {
      running.push_back(std::make_unique<EchoService>(script, host));
      urls.push_back(running.back()->url());
    }
  }
  bool started() const {
    return std::ranges::all_of(running, [](const auto& service) { return service->started(); });
  }
  // The text with {0}, {1}, ... replaced by the services' URLs.
  std::string Expand(std::string text) const {
    for (std::size_t i = 0; i < urls.size(); ++i) {
      std::string marker = "{" + std::to_string(i) + "}";
      // Every occurrence of a marker is replaced, since one URL can appear twice on a line, as in
      // {2}: Get "{2}".
      for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
        text.replace(at, marker.size(), urls[i]);
      }
    }
    return text;
  }

  std::vector<std::unique_ptr<EchoService>> running;
  std::vector<std::string> urls;
};

base::Result<base::IPAddress> detectWith(const std::vector<std::string>& urls, int family,
                                         const base::Context& ctx) {
  // Goes through NewDetector in auto mode, so each case uses the same selection path as a
  // configured source.
  auto choice = NewDetector(source("auto", "", "", urls), family);
  if (!choice)
    return std::unexpected(choice.error());
  return choice->detector->Detect(ctx);
}

TEST(EchoConsensus, PluralityRule) {
  struct Case {
    std::string name;
    std::vector<EchoService::Script> services;
    std::string result;  // the address, or the error text with {i} for the i-th URL
  };
  // Most frequent acceptable answer wins, even if others fail. Distinct answers tied at one vote
  // each give an error listing every answer with its count. Mapped and dotted forms of one address
  // count as one vote. Private, 100.64, wrong-family and 204 answers drop out. If nothing is
  // usable, each URL gets one line in list order.
  const Case cases[] = {
      {"two of three agree",
       {answering("203.0.113.7"), answering("203.0.113.7"), answering("198.51.100.9")},
       "203.0.113.7"},
      {"three different answers",
       {answering("203.0.113.7"), answering("198.51.100.9"), answering("192.0.2.44")},
       "agent: IPv4 echo services disagree: map[192.0.2.44:1 198.51.100.9:1 203.0.113.7:1]"},
      {"two services, two answers",
       {answering("203.0.113.9"), answering("198.51.100.7")},
       "agent: IPv4 echo services disagree: map[198.51.100.7:1 203.0.113.9:1]"},
      {"a lone answer wins over failures",
       {{reply(500, "Internal Server Error", "")},
        answering("203.0.113.7\n"),
        {reply(503, "Service Unavailable", "")}},
       "203.0.113.7"},
      {"mapped and dotted forms vote together",
       {answering("::ffff:203.0.113.7"), answering("203.0.113.7"), answering("198.51.100.9")},
       "203.0.113.7"},
      {"unacceptable answers drop out",
       {answering("10.0.0.1"), answering("100.64.1.1"), answering("198.51.100.9")},
       "198.51.100.9"},
      {"a wrong family and a 204 drop out",
       {answering("2001:db8::1"),
        answering(" 203.0.113.7\r\n"),
        {reply(204, "No Content", "198.51.100.9")}},
       "203.0.113.7"},
      {"all fail, one line each in URL order",
       {{reply(204, "No Content", "203.0.113.7")}, answering("10.0.0.1"), answering("2001:db8::1")},
       "agent: no IPv4 echo service answered: {0}: status 204 No Content\n"
       "{1}: answer \"10.0.0.1\" is not a public IPv4 address\n"
       "{2}: answer \"2001:db8::1\" is not a public IPv4 address"},
      {"garbage is quoted",
       {answering("<html>\"hi\"</html>\n")},
       "agent: no IPv4 echo service answered: {0}: answer \"<html>\\\"hi\\\"</html>\" is not a "
       "public IPv4 address"},
  };
  // One 30 s deadline shared by all cases stops a case that hangs.
  base::Context ctx = base::Context::Background().WithTimeout(30s);
  for (const Case& test : cases) {
    // New services for each case, destroyed at the end of the iteration, so their threads are
    // joined before the next case starts.
    Services services(test.services);
    ASSERT_TRUE(services.started());
    auto ip = detectWith(services.urls, 4, ctx);
    std::string result = ip ? ip->String() : ip.error().text();
    EXPECT_EQ(result, services.Expand(test.result)) << test.name;
  }
}

TEST(EchoConsensus, AsksWithItsOwnUserAgentOnly) {
  Services services({answering("203.0.113.7")});
  ASSERT_TRUE(services.started());
  auto ip = detectWith(services.urls, 4, base::Context::Background());
  ASSERT_TRUE(ip) << ip.error().text();
  auto requests = services.running[0]->requests();
  // Exactly one request reaches the service, so Detect asks each URL once and does not retry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET / HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: olvenar-pelicor-agent\r\n"), std::string::npos)
      << requests[0];
  EXPECT_EQ(requests[0].find("Accept:"), std::string::npos) << requests[0];
}

// Answers are cut to 256 bytes before blanks are trimmed. 11 address bytes followed by 300 spaces
// still parse. After 250 leading spaces only 6 bytes, "203.0.", remain. Trimming also removes a
// tab and a UTF-8 no-break space.
TEST(EchoConsensus, ReadsAtMost256BytesOfAnAnswer) {
  Services services({answering("203.0.113.7" + std::string(300, ' ')),
                     answering(std::string(250, ' ') + "203.0.113.7"),
                     answering("\t203.0.113.7\xc2\xa0\r\n")});
  ASSERT_TRUE(services.started());
  echoConsensus consensus(services.urls, 4);
  base::Context ctx = base::Context::Background().WithTimeout(10s);

  auto padded_after = consensus.ask(ctx, services.urls[0]);
  ASSERT_TRUE(padded_after) << padded_after.error().text();
  EXPECT_EQ(padded_after->String(), "203.0.113.7");

  auto cut = consensus.ask(ctx, services.urls[1]);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "answer \"203.0.\" is not a public IPv4 address");

  auto unicode_blanks = consensus.ask(ctx, services.urls[2]);
  ASSERT_TRUE(unicode_blanks) << unicode_blanks.error().text();
  // 16 bytes shows that an IPv4 answer is held in a 16-byte form.
  EXPECT_EQ(unicode_blanks->bytes().size(), 16u);
}

TEST(EchoConsensus, TransportFailuresNameMethodAndUrl) {
  Services services({answering("203.0.113.7")});
  ASSERT_TRUE(services.started());
  // The port of a service that has gone away.
  std::string gone;
  {
    // The service is destroyed when the block ends, so nothing is left listening on the port its
    // URL names.
    EchoService closed(answering(""));
    gone = closed.url();
  }
  auto ip = detectWith({gone, "not a url"}, 4, base::Context::Background());
  ASSERT_FALSE(ip);
  const std::string& text = ip.error().text();
  // A connection failure is reported as Get "url", while an unparsable URL fails with a parse
  // error before any connection.
  EXPECT_TRUE(text.starts_with("agent: no IPv4 echo service answered: " + gone + ": Get \"" + gone +
                               "\": "))
      << text;
  EXPECT_NE(text.find("\nnot a url: parse \"not a url\": "), std::string::npos) << text;
}

TEST(EchoConsensus, CancellationEndsEveryQuery) {
  // Two services stall mid-body and the third answers only after 5 s, so all three queries are
  // still open when the context is canceled at 100 ms.
  Services services({stalling(), stalling(), {reply(200, "OK", "203.0.113.7"), 5000ms}});
  ASSERT_TRUE(services.started());
  base::Context ctx = base::Context::Background().WithCancel();
  std::jthread canceler([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  auto ip = detectWith(services.urls, 4, ctx);
  // Far below the 5 s delay, so cancellation has to end all three queries rather than wait for any
  // of them.
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(ip);
  // The stalling services had sent their headers: theirs are failed reads of the body.
  EXPECT_EQ(ip.error().text(), services.Expand("agent: no IPv4 echo service answered: "
                                               "{0}: context canceled\n"
                                               "{1}: context canceled\n"
                                               "{2}: Get \"{2}\": context canceled"));
  EXPECT_TRUE(ip.error().Is(base::Code::canceled));
}

TEST(EchoConsensus, HangingServiceCostsTheWholeRequestLimit) {
  // A usable answer arrives at 300 ms and a 500 at 100 ms, yet Detect still waits for the stalling
  // service until its 8 s request limit runs out.
  Services services({stalling(),
                     {reply(200, "OK", "203.0.113.7"), 300ms},
                     {reply(500, "Internal Server Error", ""), 100ms}});
  ASSERT_TRUE(services.started());
  echoConsensus consensus(services.urls, 4);
  base::Context ctx = base::Context::Background().WithTimeout(30s);

  // The hanging service's own error is looked at in parallel, within the same 8 s.
  base::Result<base::IPAddress> hung = base::Fail("not asked");
  std::jthread asker([&] { hung = consensus.ask(ctx, services.urls[0]); });
  auto start = Clock::now();
  auto ip = consensus.Detect(ctx);
  auto took = Clock::now() - start;
  asker.join();

  ASSERT_TRUE(ip) << ip.error().text();
  EXPECT_EQ(ip->String(), "203.0.113.7");
  // 7900 ms leaves room for timer slack below 8 s, and 9 s rules out a second wait.
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 9s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "client timeout 8s exceeded while reading body");
  EXPECT_TRUE(hung.error().Is(base::Code::deadline_exceeded));
}

TEST(EchoConsensus, IPv6DetectorDialsIPv6Only) {
  // The services listen on the IPv6 loopback. 2001:DB8:0::1 normalises to 2001:db8::1, so the two
  // answers count as equal votes.
  Services v6_services({answering("2001:db8::1"), answering("2001:DB8:0::1")}, "::1");
  if (!v6_services.started())
    GTEST_SKIP() << "no IPv6 loopback on this host";
  base::Context ctx = base::Context::Background().WithTimeout(30s);

  auto agreed = detectWith(v6_services.urls, 6, ctx);
  ASSERT_TRUE(agreed) << agreed.error().text();
  EXPECT_EQ(agreed->String(), "2001:db8::1");

  Services disagreeing({answering("2001:db8::1"), answering("2001:db8::2")}, "::1");
  auto split = detectWith(disagreeing.urls, 6, ctx);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().text(),
            "agent: IPv6 echo services disagree: map[2001:db8::1:1 2001:db8::2:1]");

  // An IPv4 answer and the private fd00::1 both drop out for family 6, so no service answers.
  Services wrong_answers({answering("203.0.113.7"), answering("fd00::1")}, "::1");
  auto wrong = detectWith(wrong_answers.urls, 6, ctx);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            wrong_answers.Expand("agent: no IPv6 echo service answered: "
                                 "{0}: answer \"203.0.113.7\" is not a public IPv6 address\n"
                                 "{1}: answer \"fd00::1\" is not a public IPv6 address"));

  // An IPv4 service is out of reach of the IPv6 detector, and the other way round.
  Services v4_services({answering("2001:db8::1")});
  auto over_v4 = detectWith(v4_services.urls, 6, ctx);
  ASSERT_FALSE(over_v4);
  EXPECT_TRUE(over_v4.error().text().starts_with(
      "agent: no IPv6 echo service answered: " + v4_services.urls[0] + ": Get \""))
      << over_v4.error().text();
  // No request was recorded, so the IPv6 detector never connected to the IPv4 service at all.
  EXPECT_TRUE(v4_services.running[0]->requests().empty());
  // The reverse case: an IPv4 detector cannot reach a service on ::1.
  EXPECT_FALSE(detectWith({v6_services.urls[0]}, 4, ctx));
}

}  // namespace
}  // namespace agent
