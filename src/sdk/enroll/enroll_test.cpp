// The enroller against a stub authority: configuration, the cache files, the
// issue and revocation exchanges, and renewal. Longer than most test files: every
// way an exchange or a cache replacement can go wrong shares the one stub
// authority and its fixture.
#include "sdk/enroll/enroll.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "sdk/enroll/enroll_test_peer.h"
#include "sdk/mtls/test_certificates.h"
#include "support/temp_dir.h"

namespace enroll {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mtls::testing::CertificatePEM;
using mtls::testing::KeyPEM;
using mtls::testing::NewCertificate;
using mtls::testing::NewECKey;
using mtls::testing::NewRSAKey;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Peer = EnrollerTestPeer;

constexpr const char* kNoCredential =
    "enroll: no certificate to renew and no enrollment token or activation key configured "
    "\u2014 obtain one from the operator";

mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// A port on the loopback interface that nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

base::Time secondsFromNow(std::int64_t seconds) {
  return base::Time::FromUnix(base::Time::Now().unix_seconds + seconds);
}

// A certificate authority on 127.0.0.1 over plain HTTP that records every issue
// and revocation request and answers an issue request with a leaf for the
// request's key, a revocation with 204, or either with what `answer` says.
class StubCA {
 public:
  struct Received {
    std::string path;
    std::optional<std::string> authorization;
    std::string content_type;
    std::string body;
  };
  struct Reply {
    int status = 201;
    std::string body;
  };

  StubCA()
      : ca_key_(NewECKey()),
        ca_(NewCertificate(ca_key_.get(), {.common_name = "stub CA", .ca = true})) {
    server_.Post(R"(/+v1/issue)",
                 [this](const httplib::Request& request, httplib::Response& response) {
                   Received received{.path = request.path,
                                     .authorization = std::nullopt,
                                     .content_type = request.get_header_value("Content-Type"),
                                     .body = request.body};
                   if (request.has_header("Authorization")) {
                     received.authorization = request.get_header_value("Authorization");
                   }
                   std::function<Reply(const Received&)> answer;
                   {
                     std::lock_guard lock(mutex_);
                     requests_.push_back(received);
                     answer = answer_;
                   }
                   Reply reply = answer ? answer(received) : Issue(received);
                   response.status = reply.status;
                   response.set_content(reply.body, "application/json");
                 });
    server_.Delete(R"(/+v1/cert)",
                   [this](const httplib::Request& request, httplib::Response& response) {
                     Received received{.path = request.path,
                                       .authorization = std::nullopt,
                                       .content_type = "",
                                       .body = request.body};
                     std::function<Reply(const Received&)> answer;
                     {
                       std::lock_guard lock(mutex_);
                       requests_.push_back(received);
                       answer = answer_;
                     }
                     Reply reply = answer ? answer(received) : Reply{.status = 204};
                     response.status = reply.status;
                     response.set_content(reply.body, "text/plain");
                   });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would leave it running forever.
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~StubCA() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetAnswer(std::function<Reply(const Received&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  void SetLifetime(std::int64_t seconds) { lifetime_seconds_ = seconds; }
  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string CAPEM() const { return CertificatePEM(ca_.get()); }

  // The leaf for the key of the request's CSR, valid from a minute ago.
  base::X509Ptr LeafFor(const Received& received, long serial = 2) const {
    auto body = nlohmann::json::parse(received.body);
    std::string csr = body["csr"];
    base::BioPtr in(BIO_new_mem_buf(csr.data(), int(csr.size())));
    base::X509ReqPtr request(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
    base::EvpPkeyPtr key(X509_REQ_get_pubkey(request.get()));
    return NewCertificate(key.get(), {.common_name = "leaf",
                                      .not_before = secondsFromNow(-60),
                                      .not_after = secondsFromNow(lifetime_seconds_ - 60),
                                      .serial = serial,
                                      .issuer_key = ca_key_.get(),
                                      .issuer = ca_.get()});
  }
  Reply Issue(const Received& received) const {
    nlohmann::json body{{"cert", CertificatePEM(LeafFor(received).get())}, {"chain", CAPEM()}};
    return Reply{.status = 201, .body = body.dump()};
  }

 private:
  base::EvpPkeyPtr ca_key_;
  base::X509Ptr ca_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<std::int64_t> lifetime_seconds_ = 3600;
  mutable std::mutex mutex_;
  std::vector<Received> requests_;
  std::function<Reply(const Received&)> answer_;
};

identity::Identity agentIdentity() {
  return identity::Identity{.Tenant = "acme", .Service = "pel", .Role = "agent", .ID = "office-1"};
}

class EnrollerTest : public ::testing::Test {
 protected:
  Config config(std::string endpoint) const {
    Config c;
    c.Endpoint = std::move(endpoint);
    c.Identity = agentIdentity();
    c.CertFile = dir_.file("agent.crt");
    c.KeyFile = dir_.file("agent.key");
    return c;
  }
  std::unique_ptr<Enroller> make(Config c) {
    auto enroller = Enroller::New(std::move(c));
    EXPECT_TRUE(enroller) << enroller.error().text();
    return enroller ? std::move(*enroller) : nullptr;
  }
  // Cache files holding a certificate for a fresh key, valid over the given span.
  void writeCache(base::Time not_before, base::Time not_after) {
    base::EvpPkeyPtr key = NewECKey();
    base::X509Ptr leaf =
        NewCertificate(key.get(), {.not_before = not_before, .not_after = not_after});
    dir_.Write("agent.crt", CertificatePEM(leaf.get()));
    dir_.Write("agent.key", KeyPEM(key.get()));
  }
  bool cacheExists() const {
    return fs::exists(dir_.file("agent.crt")) || fs::exists(dir_.file("agent.key"));
  }

  TempDir dir_;
};

TEST_F(EnrollerTest, NewChecksConfiguration) {
  TempDir other;
  std::string bundle = other.Write("bundle.pem", std::string(mtls::platformRootPEM));
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"plain endpoint needs no bundle", [](Config&) {}, ""},
      {"invalid identity", [](Config& c) { c.Identity.Tenant = ""; },
       "identity: invalid tenant \"\""},
      {"no endpoint", [](Config& c) { c.Endpoint = ""; },
       "enroll: Endpoint, CertFile and KeyFile are required"},
      {"no cert file", [](Config& c) { c.CertFile = ""; },
       "enroll: Endpoint, CertFile and KeyFile are required"},
      {"no key file", [](Config& c) { c.KeyFile = ""; },
       "enroll: Endpoint, CertFile and KeyFile are required"},
      {"https without bundle", [](Config& c) { c.Endpoint = "https://127.0.0.1:1"; },
       "enroll: TrustBundlePath or TrustBundle is required for an https endpoint"},
      {"https with bundle text",
       [](Config& c) {
         c.Endpoint = "https://127.0.0.1:1";
         c.TrustBundle = std::string(mtls::platformRootPEM);
       },
       ""},
      {"https with bundle text without certificates",
       [](Config& c) {
         c.Endpoint = "https://127.0.0.1:1";
         c.TrustBundle = "not PEM";
       },
       "enroll: no certificates in the embedded trust bundle"},
      {"bundle file wins over text",
       [&](Config& c) {
         c.Endpoint = "https://127.0.0.1:1";
         c.TrustBundlePath = bundle;
         c.TrustBundle = "not PEM";
       },
       ""},
      {"unreadable bundle file",
       [&](Config& c) {
         c.Endpoint = "https://127.0.0.1:1";
         c.TrustBundlePath = other.file("missing.pem");
         c.TrustBundle = std::string(mtls::platformRootPEM);
       },
       "mtls: read bundle: open " + other.file("missing.pem") + ": no such file or directory"},
      {"upper-case scheme is not https", [](Config& c) { c.Endpoint = "HTTPS://127.0.0.1:1"; }, ""},
  };
  for (const Case& c : cases) {
    Config cfg = config("http://127.0.0.1:1");
    c.change(cfg);
    auto enroller = Enroller::New(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(enroller) << c.name << ": " << enroller.error().text();
    } else {
      ASSERT_FALSE(enroller) << c.name;
      EXPECT_EQ(enroller.error().text(), c.error) << c.name;
    }
  }
}

TEST_F(EnrollerTest, CheckIntervalDefaultsToOneHour) {
  for (auto [given, expected] : {std::pair{base::Duration(0), base::Duration(1h)},
                                 std::pair{base::Duration(-5s), base::Duration(1h)},
                                 std::pair{base::Duration(5s), base::Duration(5s)}}) {
    Config c = config("http://127.0.0.1:1");
    c.CheckInterval = given;
    auto enroller = make(c);
    EXPECT_EQ(Peer::config(*enroller).CheckInterval, expected);
  }
}

TEST_F(EnrollerTest, FreshEnrollerHoldsNoCertificate) {
  auto enroller = make(config("http://127.0.0.1:1"));
  auto certificate = enroller->Certificate();
  ASSERT_FALSE(certificate);
  EXPECT_EQ(certificate.error().text(), "enroll: no certificate yet (call Ensure first)");
  auto for_handshake = Peer::clientCertificate(*enroller);
  ASSERT_TRUE(for_handshake);
  ASSERT_TRUE(*for_handshake);
  EXPECT_TRUE((*for_handshake)->empty());
  EXPECT_EQ((*for_handshake)->key, nullptr);
}

TEST_F(EnrollerTest, TokenSources) {
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string> file_content;  // nullopt: no token file configured
    std::string expected;
  } cases[] = {
      {"token as configured, untrimmed", " tok-1 ", "file-token", " tok-1 "},
      {"token file trimmed", "", "\n  tok-2\t\r\n", "tok-2"},
      {"whitespace-only token file", "", " \n\t ", ""},
      {"empty token file", "", "", ""},
      {"nothing configured", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Config cfg = config("http://127.0.0.1:1");
    cfg.Token = c.token;
    if (c.file_content)
      cfg.TokenFile = dir_.Write("token", *c.file_content);
    auto token = Peer::token(*make(cfg));
    ASSERT_TRUE(token) << c.name << ": " << token.error().text();
    EXPECT_EQ(*token, c.expected) << c.name;
  }

  Config cfg = config("http://127.0.0.1:1");
  cfg.TokenFile = dir_.file("missing-token");
  auto enroller = make(cfg);
  auto token = Peer::token(*enroller);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(),
            "enroll: read token file: open " + cfg.TokenFile + ": no such file or directory");
  // Read afresh on every call.
  dir_.Write("missing-token", "late");
  EXPECT_EQ(Peer::token(*enroller).value_or("error"), "late");
}

base::http::Certificate certificateFor(base::Time not_before, base::Time not_after) {
  static const base::EvpPkeyPtr key = NewECKey();
  base::http::Certificate certificate;
  certificate.chain.push_back(
      NewCertificate(key.get(), {.not_before = not_before, .not_after = not_after}));
  return certificate;
}

TEST(ShouldRenew, DueStrictlyAfterTwoThirdsOfLifetime) {
  const base::Time start = base::Time::FromUnix(1'800'000'000);
  auto at = [&](base::Duration offset) { return start + offset; };
  constexpr base::Duration kDay = 24h;
  struct Case {
    std::string name;
    base::Time not_after;
    base::Time now;
    bool due;
  } cases[] = {
      {"90 days, at 60 days", at(90 * kDay), at(60 * kDay), false},
      {"90 days, 1 ns after 60 days", at(90 * kDay), at(60 * kDay + 1ns), true},
      {"24 hours, at 16 hours", at(24h), at(16h), false},
      {"24 hours, 1 ns after 16 hours", at(24h), at(16h + 1ns), true},
      // 1 s * 0.6666666666666666 = 666666666.67 ns, truncated toward zero.
      {"1 s, at 666666666 ns", at(1s), at(666666666ns), false},
      {"1 s, at 666666667 ns", at(1s), at(666666667ns), true},
      {"before the start", at(90 * kDay), at(-1h), false},
      {"after expiry", at(90 * kDay), at(91 * kDay), true},
      {"not after before not before, at not before", at(-1h), start, true},
      {"not after before not before, later", at(-1h), at(90 * kDay), true},
      {"zero lifetime, at start", start, start, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Peer::shouldRenew(certificateFor(start, c.not_after), c.now), c.due) << c.name;
  }
}

TEST(ShouldRenew, LifetimeBeyondDurationRangeSaturates) {
  // 1950 to 9999 exceeds the ±292 years of 64-bit nanoseconds: the lifetime holds the
  // largest duration, so renewal falls 2/3 of 292.27 years after 1950, in 2144.
  base::Time not_before = base::Time::FromUnix(-631152000);   // 1950-01-01
  base::Time not_after = base::Time::FromUnix(253402300799);  // 9999-12-31T23:59:59Z
  base::Duration renew_offset(std::int64_t(double(INT64_MAX) * 0.6666666666666666));
  base::Time renew_at = not_before + renew_offset;
  base::http::Certificate certificate = certificateFor(not_before, not_after);
  EXPECT_FALSE(Peer::shouldRenew(certificate, renew_at));
  EXPECT_TRUE(Peer::shouldRenew(certificate, renew_at + 1ns));
  EXPECT_EQ(base::FormatRFC3339(renew_at, base::Precision::seconds, base::Zone::utc).substr(0, 4),
            "2144");
}

TEST_F(EnrollerTest, LoadCacheChecksPairAndExpiry) {
  auto enroller = make(config("http://127.0.0.1:1"));

  auto missing = Peer::loadCache(*enroller);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::Code::not_found)) << missing.error().text();

  writeCache(secondsFromNow(-60), secondsFromNow(3600));
  auto valid = Peer::loadCache(*enroller);
  ASSERT_TRUE(valid) << valid.error().text();
  EXPECT_EQ((*valid)->chain.size(), 1u);

  // Not yet valid is accepted.
  writeCache(secondsFromNow(3600), secondsFromNow(7200));
  EXPECT_TRUE(Peer::loadCache(*enroller));

  // Beyond 2049 the validity is a GeneralizedTime.
  writeCache(secondsFromNow(-60), base::Time::FromUnix(4133980800));  // 2101-01-01
  EXPECT_TRUE(Peer::loadCache(*enroller));

  writeCache(base::Time::FromUnix(1577836800), base::Time::FromUnix(1583056800));
  auto expired = Peer::loadCache(*enroller);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(),
            "enroll: cached certificate expired 2020-03-01 10:00:00 +0000 UTC");

  // A certificate for another key.
  base::EvpPkeyPtr other = NewECKey();
  writeCache(secondsFromNow(-60), secondsFromNow(3600));
  std::string good_key = ReadFile(dir_.file("agent.key"));
  dir_.Write("agent.key", KeyPEM(other.get()));
  auto mismatch = Peer::loadCache(*enroller);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "private key does not match public key");

  dir_.Write("agent.key", good_key);
  dir_.Write("agent.crt", "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(Peer::loadCache(*enroller));
  dir_.Write("agent.crt", "");
  EXPECT_FALSE(Peer::loadCache(*enroller));
}

TEST_F(EnrollerTest, LoadCacheFinishesReplacementInterruptedBetweenRenames) {
  auto enroller = make(config("http://127.0.0.1:1"));
  // The old pair.
  writeCache(secondsFromNow(-7200), secondsFromNow(600));
  std::string old_certificate = ReadFile(dir_.file("agent.crt"));
  // The new key is in place, the new certificate still under its pending name.
  base::EvpPkeyPtr key = NewRSAKey();
  base::X509Ptr leaf = NewCertificate(
      key.get(),
      {.not_before = secondsFromNow(-60), .not_after = secondsFromNow(3600), .serial = 7});
  dir_.Write("agent.key", KeyPEM(key.get()));
  dir_.Write("agent.crt.tmp", CertificatePEM(leaf.get()));

  auto loaded = Peer::loadCache(*enroller);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber((*loaded)->leaf())), 7);
  EXPECT_EQ(ReadFile(dir_.file("agent.crt")), CertificatePEM(leaf.get()));
  EXPECT_FALSE(fs::exists(dir_.file("agent.crt.tmp")));

  // A pending certificate of a run that died before any rename is ignored.
  writeCache(secondsFromNow(-60), secondsFromNow(3600));
  std::string current = ReadFile(dir_.file("agent.crt"));
  dir_.Write("agent.crt.tmp", old_certificate);
  dir_.Write("agent.key.tmp", "partial");
  ASSERT_TRUE(Peer::loadCache(*enroller));
  EXPECT_EQ(ReadFile(dir_.file("agent.crt")), current);
}

TEST_F(EnrollerTest, LoadCacheCommitsFirstPairInterruptedBeforeItsRenames) {
  auto enroller = make(config("http://127.0.0.1:1"));
  base::EvpPkeyPtr key = NewRSAKey();
  base::X509Ptr leaf = NewCertificate(
      key.get(),
      {.not_before = secondsFromNow(-60), .not_after = secondsFromNow(3600), .serial = 9});
  base::EvpPkeyPtr stranger = NewRSAKey();
  struct Case {
    std::string name;
    std::string pending_key;
    bool committed;
  } cases[] = {
      {"matching pair", KeyPEM(key.get()), true},
      {"key of another certificate", KeyPEM(stranger.get()), false},
      {"key cut short", KeyPEM(key.get()).substr(0, 100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.file("agent.key"));
    fs::remove(dir_.file("agent.crt"));
    dir_.Write("agent.key.tmp", c.pending_key);
    dir_.Write("agent.crt.tmp", CertificatePEM(leaf.get()));

    auto loaded = Peer::loadCache(*enroller);
    EXPECT_EQ(loaded.has_value(), c.committed);
    EXPECT_EQ(fs::exists(dir_.file("agent.key")), c.committed);
    EXPECT_EQ(fs::exists(dir_.file("agent.key.tmp")), !c.committed);
    if (c.committed) {
      ASSERT_TRUE(loaded) << loaded.error().text();
      EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber((*loaded)->leaf())), 9);
      EXPECT_EQ(ReadFile(dir_.file("agent.crt")), CertificatePEM(leaf.get()));
      EXPECT_FALSE(fs::exists(dir_.file("agent.crt.tmp")));
    } else {
      EXPECT_TRUE(loaded.error().Is(base::Code::not_found)) << loaded.error().text();
    }
  }
}

// Issue exchanges against the stub authority.
class IssueTest : public EnrollerTest {
 protected:
  StubCA ca_;
};

base::X509ReqPtr parseRequest(const std::string& pem) {
  base::BioPtr in(BIO_new_mem_buf(pem.data(), int(pem.size())));
  return base::X509ReqPtr(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
}

TEST_F(IssueTest, FirstEnrollmentSendsBareRequestAndCachesPair) {
  Config cfg = config(ca_.url());
  cfg.Token = "secret-token";
  auto enroller = make(cfg);
  mode_t old_mask = ::umask(022);
  auto issued = Peer::enroll(*enroller, base::Context::Background());
  ::umask(old_mask);
  ASSERT_TRUE(issued) << issued.error().text();

  auto requests = ca_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const StubCA::Received& sent = requests[0];
  EXPECT_EQ(sent.path, "/v1/issue");
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_EQ(sent.authorization, "Bearer secret-token");

  // Members in this order, "dnsNames" null when none are configured.
  auto body = nlohmann::ordered_json::parse(sent.body);
  std::string csr = body["csr"];
  EXPECT_EQ(sent.body,
            nlohmann::ordered_json({{"csr", csr},
                                    {"uri", "spiffe://olvenar.net/t/acme/pel/agent/office-1"},
                                    {"dnsNames", nullptr}})
                .dump());
  EXPECT_THAT(csr, StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_EQ(csr.back(), '\n');
  std::istringstream lines(csr);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 64u);

  // The request carries nothing but the new 2048-bit RSA key, signed with SHA-256.
  base::X509ReqPtr request = parseRequest(csr);
  ASSERT_TRUE(request);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(request.get())), 0);
  EXPECT_EQ(X509_REQ_get_attr_count(request.get()), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_sha256WithRSAEncryption);
  base::EvpPkeyPtr requested_key(X509_REQ_get_pubkey(request.get()));
  EXPECT_EQ(X509_REQ_verify(request.get(), requested_key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(requested_key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(requested_key.get()), 2048);
  EXPECT_EQ(EVP_PKEY_eq(requested_key.get(), (*issued)->key.get()), 1);

  // The chain is leaf then CA; the files hold "cert" + "chain" and the PKCS#1 key.
  ASSERT_EQ((*issued)->chain.size(), 2u);
  std::string certificate_file = ReadFile(dir_.file("agent.crt"));
  EXPECT_EQ(certificate_file, CertificatePEM((*issued)->chain[0].get()) + ca_.CAPEM());
  EXPECT_THAT(ReadFile(dir_.file("agent.key")), StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(modeOf(dir_.file("agent.key")), 0600);
  EXPECT_EQ(modeOf(dir_.file("agent.crt")), 0644);
  EXPECT_FALSE(fs::exists(dir_.file("agent.key.tmp")));
  EXPECT_FALSE(fs::exists(dir_.file("agent.crt.tmp")));

  // Not made current by the exchange itself; loadable from the cache.
  EXPECT_FALSE(enroller->Certificate());
  auto cached = Peer::loadCache(*enroller);
  ASSERT_TRUE(cached) << cached.error().text();
  EXPECT_EQ(X509_cmp((*cached)->leaf(), (*issued)->leaf()), 0);
}

TEST_F(IssueTest, CredentialChoice) {
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string> token_file;
    std::string activation_key;
    std::optional<std::string> authorization;
  } cases[] = {
      {"token wins over activation key", "tok", std::nullopt, "key", "Bearer tok"},
      {"token file", "", "tok-from-file\n", "key", "Bearer tok-from-file"},
      {"whitespace-only token file falls back to the key", "", " \n", "key", "Activation key"},
      {"activation key alone", "", std::nullopt, "key-1", "Activation key-1"},
      {"plain endpoint without credential", "", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    Config cfg = config(ca_.url());
    cfg.Token = c.token;
    cfg.ActivationKey = c.activation_key;
    if (c.token_file)
      cfg.TokenFile = dir_.Write("token", *c.token_file);
    auto issued = Peer::enroll(*make(cfg), base::Context::Background());
    ASSERT_TRUE(issued) << c.name << ": " << issued.error().text();
    EXPECT_EQ(ca_.requests().back().authorization, c.authorization) << c.name;
  }
}

TEST_F(IssueTest, RenewalAuthenticatesWithCertificateOnly) {
  Config cfg = config(ca_.url());
  cfg.Token = "still-configured";
  cfg.ActivationKey = "also-configured";
  cfg.TokenFile = dir_.file("unreadable");  // never read while a certificate is held
  auto enroller = make(cfg);
  auto first = Peer::enroll(*enroller, base::Context::Background());
  ASSERT_TRUE(first) << first.error().text();
  Peer::makeCurrent(*enroller, *first);
  auto renewed = Peer::enroll(*enroller, base::Context::Background());
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(ca_.requests().back().authorization, std::nullopt);
}

TEST_F(IssueTest, NoCredentialForHttpsFailsBeforeAnyRequest) {
  Config cfg = config("https://127.0.0.1:" + std::to_string(closedPort()));
  cfg.TrustBundle = std::string(mtls::platformRootPEM);
  cfg.TokenFile = dir_.Write("token", "\n\n");
  auto enroller = make(cfg);
  auto first = Peer::enroll(*enroller, base::Context::Background());
  auto second = Peer::enroll(*enroller, base::Context::Background());
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  // Not a transport error: nothing was sent to the closed port.
  EXPECT_EQ(first.error().text(), kNoCredential);
  EXPECT_EQ(second.error().text(), first.error().text());
  EXPECT_FALSE(cacheExists());

  auto ensured = enroller->Ensure(base::Context::Background());
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().text(),
            std::string("enroll: no cached certificate and enrollment failed: ") + kNoCredential);
}

TEST_F(IssueTest, EndpointIsJoinedByPlainConcatenation) {
  Config cfg = config(ca_.url() + "/");
  cfg.Token = "tok";
  ASSERT_TRUE(Peer::enroll(*make(cfg), base::Context::Background()));
  EXPECT_EQ(ca_.requests().back().path, "//v1/issue");
}

TEST_F(IssueTest, RefusedOrUnusableAnswersWriteNothing) {
  base::EvpPkeyPtr stranger = NewRSAKey();
  std::string big_padding(std::size_t(1) << 21, 'x');
  struct Case {
    std::string name;
    std::function<StubCA::Reply(const StubCA::Received&)> answer;
    std::string error;
  } cases[] = {
      {"refusal",
       [](const StubCA::Received&) {
         return StubCA::Reply{403, " \n bad token\n"};
       },
       "enroll: issue: 403 Forbidden: bad token"},
      {"certificate for another key",
       [&](const StubCA::Received&) {
         nlohmann::json body{{"cert", CertificatePEM(NewCertificate(stranger.get()).get())},
                             {"chain", ""}};
         return StubCA::Reply{201, body.dump()};
       },
       "enroll: assemble key pair: private key does not match public key"},
      {"no certificate",
       [](const StubCA::Received&) {
         return StubCA::Reply{201, R"({"cert":"","chain":""})"};
       },
       "enroll: assemble key pair: no certificate found in certificate data"},
      {"not JSON",
       [](const StubCA::Received&) {
         return StubCA::Reply{201, "<html>"};
       },
       "enroll: parse issue response: "},
      {"body beyond 1 MiB is cut before decoding",
       [&](const StubCA::Received& r) {
         auto body = nlohmann::json::parse(ca_.Issue(r).body);
         body["padding"] = big_padding;
         return StubCA::Reply{201, body.dump()};
       },
       "enroll: parse issue response: "},
  };
  for (const Case& c : cases) {
    ca_.SetAnswer(c.answer);
    Config cfg = config(ca_.url());
    cfg.Token = "s3cr3t-t0ken";
    auto issued = Peer::enroll(*make(cfg), base::Context::Background());
    ASSERT_FALSE(issued) << c.name;
    EXPECT_THAT(issued.error().text(), StartsWith(c.error)) << c.name;
    EXPECT_THAT(issued.error().text(), ::testing::Not(HasSubstr("s3cr3t"))) << c.name;
    EXPECT_FALSE(cacheExists()) << c.name;
    EXPECT_FALSE(fs::exists(dir_.file("agent.key.tmp"))) << c.name;
  }
}

TEST_F(IssueTest, RevokeAsksTheAuthorityAndReportsARefusalByItsStatusLine) {
  Config cfg = config(ca_.url());
  cfg.Token = "tok";
  auto enroller = make(cfg);
  base::Context ctx = base::Context::Background().WithTimeout(30s);
  ASSERT_TRUE(enroller->Ensure(ctx));

  auto revoked = enroller->Revoke(ctx);
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_EQ(ca_.requests().back().path, "/v1/cert");

  ca_.SetAnswer([](const StubCA::Received&) { return StubCA::Reply{403, "not yours"}; });
  auto refused = enroller->Revoke(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "403 Forbidden");
  EXPECT_EQ(refused.error().HttpStatus(), 403);

  // A failure to send is the client's own error, for the caller to name.
  Config closed = config("http://127.0.0.1:" + std::to_string(closedPort()));
  auto unsent = make(closed)->Revoke(ctx);
  ASSERT_FALSE(unsent);
  EXPECT_FALSE(unsent.error().HttpStatus());
  EXPECT_EQ(unsent.error().text().find("403"), std::string::npos) << unsent.error().text();
}

TEST_F(IssueTest, SuccessIs201Only) {
  std::string body;
  ca_.SetAnswer([&](const StubCA::Received& r) {
    body = ca_.Issue(r).body;
    return StubCA::Reply{200, "\n " + body + "\n"};
  });
  Config cfg = config(ca_.url());
  cfg.Token = "tok";
  auto issued = Peer::enroll(*make(cfg), base::Context::Background());
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().text(), "enroll: issue: 200 OK: " + body);
  EXPECT_EQ(issued.error().HttpStatus(), 200);
  EXPECT_FALSE(cacheExists());
}

TEST_F(IssueTest, AnswerDecodingIsLenient) {
  // Members in any case, other members ignored, texts joined without a line break,
  // and a body just under the limit is read whole.
  std::string padding(1000000, 'x');
  std::string cert_text;
  ca_.SetAnswer([&](const StubCA::Received& r) {
    std::string leaf = CertificatePEM(ca_.LeafFor(r).get());
    leaf.pop_back();  // no final line break
    cert_text = leaf;
    nlohmann::json body{{"CERT", leaf}, {"Chain", ca_.CAPEM()}, {"padding", padding}};
    return StubCA::Reply{201, body.dump()};
  });
  Config cfg = config(ca_.url());
  cfg.ActivationKey = "key";
  auto issued = Peer::enroll(*make(cfg), base::Context::Background());
  ASSERT_TRUE(issued) << issued.error().text();
  EXPECT_EQ((*issued)->chain.size(), 2u);
  EXPECT_EQ(ReadFile(dir_.file("agent.crt")), cert_text + ca_.CAPEM());
}

TEST_F(IssueTest, ReplacementKeepsModesOfExistingFiles) {
  Config cfg = config(ca_.url());
  cfg.Token = "tok";
  auto enroller = make(cfg);
  ASSERT_TRUE(Peer::enroll(*enroller, base::Context::Background()));
  ::chmod(dir_.file("agent.key").c_str(), 0640);
  ::chmod(dir_.file("agent.crt").c_str(), 0600);
  // A leftover pending file must not lend its mode either.
  dir_.Write("agent.key.tmp", "stale");
  ::chmod(dir_.file("agent.key.tmp").c_str(), 0666);
  auto renewed = Peer::enroll(*enroller, base::Context::Background());
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(modeOf(dir_.file("agent.key")), 0640);
  EXPECT_EQ(modeOf(dir_.file("agent.crt")), 0600);
  auto cached = Peer::loadCache(*enroller);
  ASSERT_TRUE(cached);
  EXPECT_EQ(X509_cmp((*cached)->leaf(), (*renewed)->leaf()), 0);
}

TEST_F(IssueTest, ReplacementTakesNoAttributesThroughLinks) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give the link's target another owner";
  Config cfg = config(ca_.url());
  cfg.Token = "tok";
  auto enroller = make(cfg);
  ASSERT_TRUE(Peer::enroll(*enroller, base::Context::Background()));
  TempDir elsewhere;
  std::string target = elsewhere.Write("target", "not a key");
  ::chmod(target.c_str(), 0644);
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  fs::remove(dir_.file("agent.key"));
  fs::create_symlink(target, dir_.file("agent.key"));

  auto renewed = Peer::enroll(*enroller, base::Context::Background());
  ASSERT_TRUE(renewed) << renewed.error().text();
  struct stat key {};
  ASSERT_EQ(::lstat(dir_.file("agent.key").c_str(), &key), 0);
  EXPECT_TRUE(S_ISREG(key.st_mode)) << "the link itself is replaced";
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_uid, ::geteuid());
  EXPECT_EQ(ReadFile(target), "not a key");
}

// Runs the calling thread, and only it, as the user and group 65534 (nobody,
// nogroup) without supplementary groups while it lives. The raw system calls
// change one thread, where the C library's wrappers would change them all.
class AsNobody {
 public:
  AsNobody() {
    ::getresuid(&uid_[0], &uid_[1], &uid_[2]);
    ::getresgid(&gid_[0], &gid_[1], &gid_[2]);
    groups_.resize(std::size_t(::getgroups(0, nullptr)));
    ::getgroups(int(groups_.size()), groups_.data());
    ::syscall(SYS_setgroups, 0, nullptr);
    ::syscall(SYS_setresgid, kNobody, kNobody, gid_[2]);
    ::syscall(SYS_setresuid, kNobody, kNobody, uid_[2]);
  }
  ~AsNobody() {
    ::syscall(SYS_setresuid, uid_[0], uid_[1], uid_[2]);
    ::syscall(SYS_setresgid, gid_[0], gid_[1], gid_[2]);
    ::syscall(SYS_setgroups, groups_.size(), groups_.data());
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

  static constexpr uid_t kNobody = 65534;

 private:
  uid_t uid_[3] = {};
  gid_t gid_[3] = {};
  std::vector<gid_t> groups_;
};

TEST_F(IssueTest, UnkeepableCertificateSpendsNoCredential) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to set up directories and files of other owners";
  constexpr uid_t nobody = AsNobody::kNobody;
  struct Case {
    std::string name;
    // The state directory's owner and mode; the cache files' owner, group and
    // key mode, when there are files (an expired pair).
    uid_t dir_owner;
    mode_t dir_mode;
    std::optional<std::pair<uid_t, gid_t>> files_owner;
    mode_t key_mode;
    // An empty error: enrollment succeeds and keeps the files' owner.
    std::string error;
  } cases[] = {
      {"directory not writable", 0, 0555, std::nullopt, 0,
       "enroll: no cached certificate and enrollment failed: enroll: cache key: open "
       "STATE/agent.key.tmp: permission denied"},
      {"files of another owner", nobody, 0755, std::pair<uid_t, gid_t>{0, 0}, 0644,
       "enroll: no cached certificate and enrollment failed: enroll: cache key: chown "
       "STATE/agent.key.tmp: operation not permitted"},
      {"files of a group the process is not in", nobody, 0755, std::pair<uid_t, gid_t>{nobody, 0},
       0640, ""},
      {"cache not readable", 0, 0755, std::pair<uid_t, gid_t>{0, 0}, 0600,
       "enroll: cached certificate unreadable (open STATE/agent.key: permission denied) and "
       "enrollment failed: enroll: cache key: open STATE/agent.key.tmp: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    ::chmod(base.path().c_str(), 0755);
    std::string state = base.file("state");
    fs::create_directory(state);
    Config cfg = config(ca_.url());
    cfg.CertFile = state + "/agent.crt";
    cfg.KeyFile = state + "/agent.key";
    cfg.Token = "olvtok_once";
    if (c.files_owner) {
      base::EvpPkeyPtr key = NewECKey();
      base::X509Ptr leaf = NewCertificate(
          key.get(), {.not_before = secondsFromNow(-7200), .not_after = secondsFromNow(-3600)});
      base.Write("state/agent.crt", CertificatePEM(leaf.get()));
      base.Write("state/agent.key", KeyPEM(key.get()));
      ::chmod(cfg.KeyFile.c_str(), c.key_mode);
      for (const std::string& file : {cfg.KeyFile, cfg.CertFile})
        ASSERT_EQ(::chown(file.c_str(), c.files_owner->first, c.files_owner->second), 0);
    }
    ASSERT_EQ(::chown(state.c_str(), c.dir_owner, c.dir_owner), 0);
    ::chmod(state.c_str(), c.dir_mode);
    std::size_t requests_before = ca_.requests().size();
    auto enroller = make(cfg);

    base::Result<base::http::CertificatePtr> ensured = base::Fail("not run");
    {
      AsNobody unprivileged;
      ensured = enroller->Ensure(base::Context::Background());
    }
    std::string error = c.error;
    for (std::size_t at; (at = error.find("STATE")) != std::string::npos;)
      error.replace(at, 5, state);
    if (error.empty()) {
      ASSERT_TRUE(ensured) << ensured.error().text();
      struct stat key {};
      ::stat(cfg.KeyFile.c_str(), &key);
      EXPECT_EQ(key.st_uid, nobody);
      EXPECT_EQ(key.st_mode & 07777, c.key_mode);
      EXPECT_EQ(ca_.requests().size(), requests_before + 1);
    } else {
      ASSERT_FALSE(ensured);
      EXPECT_EQ(ensured.error().text(), error);
      EXPECT_EQ(ca_.requests().size(), requests_before) << "the credential was spent";
      EXPECT_FALSE(fs::exists(cfg.KeyFile + ".tmp"));
    }
  }
}

TEST_F(IssueTest, UnwritableCacheLeavesOldPairUsable) {
  Config cfg = config(ca_.url());
  cfg.Token = "tok";
  auto enroller = make(cfg);
  ASSERT_TRUE(Peer::enroll(*enroller, base::Context::Background()));
  std::string old_cert = ReadFile(dir_.file("agent.crt"));
  std::string old_key = ReadFile(dir_.file("agent.key"));
  // The certificate's pending name is taken by a directory: its write fails.
  fs::create_directory(dir_.file("agent.crt.tmp"));
  auto renewed = Peer::enroll(*enroller, base::Context::Background());
  ASSERT_FALSE(renewed);
  EXPECT_THAT(renewed.error().text(), StartsWith("enroll: cache certificate: "));
  EXPECT_EQ(ReadFile(dir_.file("agent.crt")), old_cert);
  EXPECT_EQ(ReadFile(dir_.file("agent.key")), old_key);
  EXPECT_FALSE(fs::exists(dir_.file("agent.key.tmp")));
  EXPECT_TRUE(Peer::loadCache(*enroller));
}

TEST_F(IssueTest, EnsureServesValidCacheWithoutRequest) {
  writeCache(secondsFromNow(-60), secondsFromNow(3600));
  Config cfg = config(ca_.url());
  cfg.TokenFile = dir_.file("missing-token");
  auto enroller = make(cfg);
  auto ensured = enroller->Ensure(base::Context::Background());
  ASSERT_TRUE(ensured) << ensured.error().text();
  EXPECT_TRUE(ca_.requests().empty());
  auto current = enroller->Certificate();
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, *ensured);
}

TEST_F(IssueTest, EnsureRenewsDueCacheWithItsCertificate) {
  writeCache(secondsFromNow(-3000), secondsFromNow(600));
  Config cfg = config(ca_.url());
  cfg.Token = "tok";
  auto enroller = make(cfg);
  auto ensured = enroller->Ensure(base::Context::Background());
  ASSERT_TRUE(ensured) << ensured.error().text();
  ASSERT_EQ(ca_.requests().size(), 1u);
  EXPECT_EQ(ca_.requests()[0].authorization, std::nullopt);
  EXPECT_EQ((*ensured)->chain.size(), 2u);
  EXPECT_EQ(*enroller->Certificate(), *ensured);
}

TEST_F(EnrollerTest, EnsureKeepsDueCacheWhenAuthorityIsDown) {
  writeCache(secondsFromNow(-3000), secondsFromNow(600));
  std::string cached_text = ReadFile(dir_.file("agent.crt"));
  auto enroller = make(config("http://127.0.0.1:" + std::to_string(closedPort())));
  auto ensured = enroller->Ensure(base::Context::Background());
  ASSERT_TRUE(ensured) << ensured.error().text();
  EXPECT_EQ(CertificatePEM((*ensured)->leaf()), cached_text);
  EXPECT_EQ(*enroller->Certificate(), *ensured);
}

TEST_F(IssueTest, EnsureReportsFailedEnrollmentWithoutUsableCache) {
  writeCache(base::Time::FromUnix(1577836800), base::Time::FromUnix(1583056800));
  ca_.SetAnswer([](const StubCA::Received&) { return StubCA::Reply{403, "denied"}; });
  Config cfg = config(ca_.url());
  cfg.Token = "tok";
  auto enroller = make(cfg);
  auto ensured = enroller->Ensure(base::Context::Background());
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().text(),
            "enroll: no cached certificate and enrollment failed: enroll: issue: 403 Forbidden: "
            "denied");
  // The expired certificate was not made current, so the token was sent.
  EXPECT_EQ(ca_.requests().back().authorization, "Bearer tok");
  EXPECT_FALSE(enroller->Certificate());
}

struct CapturedLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  base::Logger logger{{[this](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }}};
  std::size_t count(std::string_view text) {
    std::lock_guard lock(mutex);
    return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
};

TEST_F(IssueTest, RunReturnsAtOnceWhenContextIsDone) {
  Config cfg = config(ca_.url());
  cfg.Token = "tok";
  cfg.CheckInterval = 1ms;
  auto enroller = make(cfg);
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  CapturedLog log;
  enroller->Run(ctx, log.logger);
  EXPECT_TRUE(ca_.requests().empty());
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(IssueTest, RunRenewsDueCertificateAndWarnsOnFailure) {
  writeCache(secondsFromNow(-3000), secondsFromNow(600));
  ca_.SetAnswer([](const StubCA::Received&) { return StubCA::Reply{503, "down"}; });
  Config cfg = config(ca_.url());
  cfg.Token = "tok";
  cfg.CheckInterval = 100ms;
  auto enroller = make(cfg);
  ASSERT_TRUE(enroller->Ensure(base::Context::Background()));
  base::http::CertificatePtr cached = *enroller->Certificate();

  CapturedLog log;
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread runner([&] { enroller->Run(ctx, log.logger); });
  auto wait_for = [&](const std::function<bool()>& condition) {
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!condition() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  };
  // Every tick tries again and warns again; the cached certificate stays current.
  EXPECT_TRUE(wait_for([&] { return log.count("level=WARN") >= 2; }));
  EXPECT_EQ(*enroller->Certificate(), cached);
  EXPECT_EQ(
      log.count("msg=\"certificate renewal failed; serving cached certificate\" err=\"enroll: "
                "issue: 503 Service Unavailable: down\""),
      log.count("level=WARN"));

  ca_.SetAnswer(nullptr);
  EXPECT_TRUE(wait_for([&] { return log.count("certificate renewed") == 1; }));
  ctx.Cancel();
  runner.join();

  EXPECT_NE(*enroller->Certificate(), cached);
  EXPECT_EQ(log.count("msg=\"certificate renewed\" "
                      "identity=spiffe://olvenar.net/t/acme/pel/agent/office-1 notAfter="),
            1u);
  // The fresh certificate is not due: no further requests after the renewal.
  for (const auto& request : ca_.requests())
    EXPECT_EQ(request.authorization, std::nullopt);
}

}  // namespace
}  // namespace enroll
