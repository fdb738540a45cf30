// The enroller against the lab platform: its certificate authority over TLS
// with the lab's own root, and its mutual-TLS API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/files.h"
#include "sdk/enroll/enroll.h"
#include "sdk/enroll/enroll_test_peer.h"
#include "sdk/mtls/test_certificates.h"
#include "support/lab_process.h"
#include "support/private_mounts.h"
#include "support/shared_lab.h"
#include "support/temp_dir.h"

namespace enroll {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Peer = EnrollerTestPeer;

// The whole text Ensure reports, after its own prefix, when there is no cached certificate, no
// token and no activation key; tests compare it exactly.
constexpr const char* kNoCredential =
    "enroll: no certificate to renew and no enrollment token or activation key configured "
    "\u2014 obtain one from the operator";

// Counts matches of part in text, overlapping ones included, because each search resumes one byte
// past the last match: "aaa" holds "aa" twice. Tests use it on the lab's log to count requests and
// the authorisation each one used.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Polls condition every 20 ms until it holds or the limit has passed. A condition that already
// holds returns true at once, without a sleep. Used for effects that may show up only after the
// call under test has returned, such as lines in the lab's log.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Reads the subject alternative names and keeps the last URI entry, if there are several. Returns
// an empty string when the extension or a URI entry is missing, because the loop guard also covers
// a null list.
std::string uriOf(X509* certificate) {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  std::string uri;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_URI) {
      uri.assign(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.uniformResourceIdentifier)),
          std::size_t(ASN1_STRING_length(name->d.uniformResourceIdentifier)));
    }
  }
  GENERAL_NAMES_free(names);
  return uri;
}

// The leaf's serial number in hex, used to tell renewed certificates apart from the ones before
// them.
std::string serialOf(const base::http::CertificatePtr& certificate) {
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate->leaf()), nullptr);
  char* hex = BN_bn2hex(number);
  std::string text = hex;
  OPENSSL_free(hex);
  BN_free(number);
  return text;
}

// The lab is shared by a whole suite and started in each suite's SetUpTestSuite. TempDir dir_ is a
// fresh directory for each test, so no test finds another test's cache files.
class LabTest : public labtest::SharedLabTest {
 protected:
  void SetUp() override { ASSERT_NE(lab(), nullptr); }

  static labtest::Lab* lab() { return lab_.get(); }

  // A configuration that trusts only the lab's root and caches in this test's directory. The ID is
  // also the token's subject, so each test enrolls under its own ID.
  Config config(const std::string& id) const {
    Config c;
    c.Endpoint = lab()->ca_url();
    c.TrustBundlePath = lab()->root_pem();
    c.Identity = identity::Identity{.Tenant = "acme", .Service = "pel", .Role = "agent", .ID = id};
    c.CertFile = dir_.file("agent.crt");
    c.KeyFile = dir_.file("agent.key");
    return c;
  }
  // Records a non-fatal failure and returns null when New rejects the configuration.
  std::unique_ptr<Enroller> make(const Config& c) const {
    auto enroller = Enroller::New(c);
    EXPECT_TRUE(enroller) << enroller.error().text();
    return enroller ? std::move(*enroller) : nullptr;
  }
  // A one-time token for the tenant and ID; on failure the failure is recorded and the empty
  // string is returned.
  std::string token(const std::string& id) const {
    auto token = lab()->Token("acme", id);
    EXPECT_TRUE(token) << token.error().text();
    return token.value_or("");
  }
  std::string activationKey() const {
    auto key = lab()->ActivationKey("acme");
    EXPECT_TRUE(key) << key.error().text();
    return key.value_or("");
  }
  // Comparing this count before and after a call shows whether the call reached the authority at
  // all.
  std::size_t issueRequests() const { return occurrences(lab()->Log(), "path=/v1/issue"); }
  // Either file counts, so a check that nothing was cached also catches a half-written pair.
  bool cacheExists() const {
    return fs::exists(dir_.file("agent.crt")) || fs::exists(dir_.file("agent.key"));
  }

  // An API client of the agent's kind: the lab's root, the enroller's
  // certificate at every handshake, one connection per request.
  std::unique_ptr<base::http::Client> apiClient(const Enroller& enroller) const {
    // Captures the enroller by reference, so each handshake asks for the enroller's current
    // certificate at that moment.
    return clientPresenting([&enroller] { return enroller.Certificate(); });
  }
  // keep_alive is false, so every request opens a new connection and calls source again. That is
  // how a later request can present a different certificate.
  std::unique_ptr<base::http::Client> clientPresenting(base::http::GetCertificate source) const {
    auto roots = mtls::LoadBundle(lab()->root_pem());
    EXPECT_TRUE(roots);
    base::http::ClientOptions options;
    options.request_timeout = 30s;
    options.keep_alive = false;
    options.tls = mtls::ClientConfig(*roots, std::move(source), "");
    return std::make_unique<base::http::Client>(std::move(options));
  }
  // The lab's API answers 200 only to a certificate it accepts, and 403 to a revoked one.
  base::Result<base::http::Response> whoami(base::http::Client& client) const {
    return client.Do(base::Context::Background().WithTimeout(30s),
                     {.method = "GET", .url = lab()->api_url() + "/v1/whoami"});
  }

  TempDir dir_;
};

class EnrollLabTest : public LabTest {
 protected:
  // With 30 s certificates, the two-thirds rule makes a new certificate due 20 s after issue.
  static void SetUpTestSuite() { StartSharedLab({.cert_lifetime = "30s"}); }
};

// A first Ensure enrolls with the token. The issued URI must match the configured identity, and
// the lab must log the token's use but never the token itself.
TEST_F(EnrollLabTest, FirstEnrollmentWithTokenThenServedFromCache) {
  Config cfg = config("office-1");
  cfg.Token = token("office-1");
  auto enroller = make(cfg);
  auto ensured = enroller->Ensure(base::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(ensured) << ensured.error().text();
  EXPECT_EQ(uriOf((*ensured)->leaf()), "spiffe://olvenar.net/t/acme/pel/agent/office-1");
  ASSERT_TRUE(eventually([&] { return lab()->Log().find("auth=token") != std::string::npos; }));
  EXPECT_THAT(lab()->Log(), Not(HasSubstr(cfg.Token)));
  EXPECT_EQ(ReadFile(cfg.CertFile).find("-----BEGIN CERTIFICATE-----"), 0u);

  // Another process over the same cache: no request, and the used-up token is not needed.
  std::size_t requests = issueRequests();
  // A second enroller over the same files acts as another process. The token is already spent, so
  // success here can only come from the cache.
  auto again = make(cfg)->Ensure(base::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(X509_cmp((*again)->leaf(), (*ensured)->leaf()), 0);
  // Gives any stray request time to reach the lab's log before the count is compared.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(issueRequests(), requests);
}

// The token, or the trimmed content of the token file, takes precedence over the activation key. A
// token file that holds only whitespace counts as no token.
TEST_F(EnrollLabTest, CredentialChoice) {
  struct Case {
    std::string name;
    std::function<void(Config&)> credentials;
    std::string auth;  // how the lab says the request was authorised
  } cases[] = {
      {"activation key", [&](Config& c) { c.ActivationKey = activationKey(); },
       "auth=\"activation key\""},
      {"token wins over a bogus key",
       [&](Config& c) {
         // Each case that uses a token fetches a fresh one, because an earlier case has spent the
         // last.
         c.Token = token("office-2");
         c.ActivationKey = "bogus-key";
       },
       "auth=token"},
      {"whitespace-only token file falls back to the key",
       [&](Config& c) {
         c.TokenFile = dir_.Write("token", " \n\t\n");
         c.ActivationKey = activationKey();
       },
       "auth=\"activation key\""},
      {"token file",
       [&](Config& c) { c.TokenFile = dir_.Write("token", token("office-2") + "\n"); },
       "auth=token"},
  };
  // Deleting the cache forces each case to enroll, and the count taken before the call keeps
  // earlier cases from being counted.
  for (const Case& c : cases) {
    fs::remove(dir_.file("agent.crt"));
    fs::remove(dir_.file("agent.key"));
    Config cfg = config("office-2");
    c.credentials(cfg);
    std::size_t before = occurrences(lab()->Log(), c.auth);
    auto ensured = make(cfg)->Ensure(base::Context::Background().WithTimeout(30s));
    ASSERT_TRUE(ensured) << c.name << ": " << ensured.error().text();
    EXPECT_TRUE(eventually([&] { return occurrences(lab()->Log(), c.auth) == before + 1; }))
        << c.name;
  }
}

// With no credential, Ensure must fail before sending anything and must leave no cache files.
TEST_F(EnrollLabTest, NoCredentialSendsNothing) {
  std::size_t requests = issueRequests();
  auto enroller = make(config("office-3"));
  auto ensured = enroller->Ensure(base::Context::Background().WithTimeout(30s));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().text(),
            std::string("enroll: no cached certificate and enrollment failed: ") + kNoCredential);
  // Waits for a request that might still be on its way before the count is compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(issueRequests(), requests);
  EXPECT_FALSE(cacheExists());
}

// The first Ensure spends the token, and deleting the cache forces a second enrollment with it.
// The refusal text is the status line followed by the reply body, and must not contain the token.
TEST_F(EnrollLabTest, RefusalCarriesStatusLineAndBody) {
  Config cfg = config("office-4");
  cfg.Token = token("office-4");
  ASSERT_TRUE(make(cfg)->Ensure(base::Context::Background().WithTimeout(30s)));
  fs::remove(cfg.CertFile);
  fs::remove(cfg.KeyFile);
  // The token is used up now.
  auto again = make(cfg)->Ensure(base::Context::Background().WithTimeout(30s));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "enroll: no cached certificate and enrollment failed: enroll: issue: 403 Forbidden: "
            "enrollment token already used");
  EXPECT_THAT(again.error().text(), Not(HasSubstr(cfg.Token)));
  EXPECT_FALSE(cacheExists());
}

// The lab substitutes a reply built from a genuine certificate that was issued for the donor's
// key. By the expected texts, a 200 reply is reported like a refusal, with status line and body,
// while a 201 reply fails when the certificate and the requested key are paired.
TEST_F(EnrollLabTest, UnusableAnswersWriteNothing) {
  // A genuine certificate of the lab, for another key than the one requested.
  TempDir other;
  Config donor = config("office-5");
  donor.CertFile = other.file("agent.crt");
  donor.KeyFile = other.file("agent.key");
  donor.Token = token("office-5");
  ASSERT_TRUE(make(donor)->Ensure(base::Context::Background().WithTimeout(30s)));
  // A reply body that holds the donor's PEM certificate and an empty chain.
  std::string answer = nlohmann::json{{"cert", ReadFile(donor.CertFile)}, {"chain", ""}}.dump();

  struct Case {
    std::string status;
    std::string error;
  } cases[] = {
      {"200", "enroll: issue: 200 OK: " + answer},
      {"201", "enroll: assemble key pair: private key does not match public key"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(lab()->Fault("/v1/issue", {"--status", c.status, "--body", answer}));
    Config cfg = config("office-5");
    cfg.ActivationKey = activationKey();
    // Calls the private enroll directly, so the error texts lack Ensure's "no cached certificate"
    // prefix.
    auto issued = Peer::enroll(*make(cfg), base::Context::Background().WithTimeout(30s));
    ASSERT_FALSE(issued) << c.status;
    EXPECT_EQ(issued.error().text(), c.error);
    EXPECT_FALSE(cacheExists()) << c.status;
  }
}

// A full state directory (a small tmpfs filled with a file): empty files can
// still be made there, but the key cannot be written.
TEST_F(EnrollLabTest, AFullCacheDiskSpendsNoToken) {
  // Mounting a tmpfs in a private mount namespace needs root, so the test is skipped without it.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for a tmpfs in a private mount namespace";
  Config cfg = config("office-full");
  std::string state = dir_.file("state");
  cfg.CertFile = state + "/agent.crt";
  cfg.KeyFile = state + "/agent.key";
  cfg.Token = token("office-full");
  // The lambda's return value becomes status. Each non-zero code marks the step that failed, and
  // the mount stays inside the private namespace.
  int status = testsupport::InPrivateMounts([&]() -> int {
    if (::mkdir(state.c_str(), 0700) != 0 ||
        ::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      std::perror("tmpfs");
      return 101;
    }
    {
      // Writes 4 KiB blocks until a write fails, which fills the 64 KiB tmpfs.
      std::ofstream fill(state + "/fill", std::ios::binary);
      std::string block(4096, 'f');
      while (fill.write(block.data(), std::streamsize(block.size())))
        fill.flush();
    }
    // Ensure must fail while writing the key, before the token is sent. The later success with the
    // same token proves the token was not spent.
    auto full = make(cfg)->Ensure(base::Context::Background().WithTimeout(30s));
    if (full) {
      std::cerr << "enrolled on a full disk\n";
      return 102;
    }
    if (full.error().text().find("enroll: cache key: ") == std::string::npos ||
        full.error().text().find("no space left on device") == std::string::npos) {
      std::cerr << full.error().text() << "\n";
      return 103;
    }
    // A failed cache write must not leave its pending ".tmp" files behind.
    if (fs::exists(state + "/agent.key.tmp") || fs::exists(state + "/agent.crt.tmp")) {
      std::cerr << "pending files left behind\n";
      return 104;
    }
    (void)base::Remove(state + "/fill");
    auto freed = make(cfg)->Ensure(base::Context::Background().WithTimeout(30s));
    if (!freed) {
      std::cerr << "the same token after freeing space: " << freed.error().text() << "\n";
      return 105;
    }
    // Succeeds only once both the certificate and the key are cached.
    return fs::exists(cfg.CertFile) && fs::exists(cfg.KeyFile) ? 0 : 106;
  });
  EXPECT_EQ(status, 0);
}

// The authority spends a one-time credential before it answers. Once the request
// is out, neither the caller's stop nor the exchange's limit may drop the reply.
TEST_F(EnrollLabTest, TheReplyToAOneTimeCredentialIsAwaitedAndKept) {
  {
    SCOPED_TRACE("a reply later than the exchange's limit, within the grace period");
    // The lab delays one issue reply by 2 s.
    ASSERT_TRUE(lab()->Fault("/v1/issue", {"--delay", "2s", "--times", "1"}));
    Config cfg = config("office-slow");
    cfg.Token = token("office-slow");
    auto enroller = make(cfg);
    // Request limit 1 s, grace 3 s: a request that carries a token is awaited for up to 1 + 3 = 4
    // s, so the 2 s reply arrives in time.
    Peer::setLimits(*enroller, 1s, 3s);
    auto issued = enroller->Ensure(base::Context::Background().WithTimeout(30s));
    ASSERT_TRUE(issued) << issued.error().text();
    // A fresh enroller reads the certificate from disk, which shows it was cached.
    EXPECT_TRUE(Peer::loadCache(*make(cfg)));

    SCOPED_TRACE("a renewal spends nothing: it keeps the exchange's own limit");
    ASSERT_TRUE(lab()->Fault("/v1/issue", {"--delay", "2s", "--times", "1"}));
    // A renewal authenticates with the current certificate and spends nothing, so only the 1 s
    // limit applies and the 2 s reply times out.
    auto renewed = Peer::enroll(*enroller, base::Context::Background().WithTimeout(30s));
    ASSERT_FALSE(renewed);
    EXPECT_THAT(renewed.error().text(), HasSubstr("client timeout 1s exceeded"));
  }
  // Clears the cache so that the next block has to enroll again.
  fs::remove(dir_.file("agent.crt"));
  fs::remove(dir_.file("agent.key"));
  {
    SCOPED_TRACE("the caller stops while the request is out");
    // A 1.5 s delay on the reply, with the stop arriving 300 ms after the pending key appears,
    // puts the cancellation while the request is out.
    ASSERT_TRUE(lab()->Fault("/v1/issue", {"--delay", "1500ms", "--times", "1"}));
    Config cfg = config("office-stop");
    cfg.Token = token("office-stop");
    base::Context ctx = base::Context::Background().WithCancel();
    std::thread stopper([&] {
      // The pending key is on disk just before the request goes out.
      eventually([&] { return fs::exists(cfg.KeyFile + ".tmp"); });
      std::this_thread::sleep_for(300ms);
      ctx.Cancel();
    });
    auto issued = make(cfg)->Ensure(ctx);
    stopper.join();
    ASSERT_TRUE(issued) << issued.error().text();
    // Confirms that the stop really happened before the issued certificate was accepted.
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(Peer::loadCache(*make(cfg)));
  }
  fs::remove(dir_.file("agent.crt"));
  fs::remove(dir_.file("agent.key"));
  {
    SCOPED_TRACE("a caller that stopped before the request sends nothing");
    Config cfg = config("office-early");
    cfg.Token = token("office-early");
    base::Context ctx = base::Context::Background().WithCancel();
    // Cancelled before Ensure starts: no request may be sent, nothing may be cached, and the token
    // stays good for the later call.
    ctx.Cancel();
    std::size_t requests = issueRequests();
    auto stopped = make(cfg)->Ensure(ctx);
    ASSERT_FALSE(stopped);
    EXPECT_THAT(stopped.error().text(), HasSubstr("context canceled"));
    EXPECT_FALSE(cacheExists());
    auto later = make(cfg)->Ensure(base::Context::Background().WithTimeout(30s));
    ASSERT_TRUE(later) << "the token is still good: " << later.error().text();
    // Exactly one issue request in total, the later one.
    EXPECT_TRUE(eventually([&] { return issueRequests() == requests + 1; }));
  }
}

TEST_F(EnrollLabTest, RenewalAuthenticatesWithCurrentCertificateOnly) {
  Config cfg = config("office-6");
  cfg.Token = token("office-6");
  auto enroller = make(cfg);
  auto first = enroller->Ensure(base::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(first) << first.error().text();

  // The used-up token is still configured: sending it would be refused.
  auto renewed = Peer::enroll(*enroller, base::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_NE(serialOf(*renewed), serialOf(*first));
  EXPECT_TRUE(eventually([&] { return lab()->Log().find("auth=renewal") != std::string::npos; }));

  // A certificate the lab did not issue does not authenticate a renewal.
  base::EvpPkeyPtr key = mtls::testing::NewRSAKey();
  auto stranger = std::make_shared<base::http::Certificate>();
  stranger->chain.push_back(mtls::testing::NewCertificate(key.get()));
  stranger->key = std::move(key);
  auto outsider = make(config("office-6"));
  // The outsider has neither a cache nor a credential, so its renewal can present only the
  // stranger certificate.
  Peer::makeCurrent(*outsider, stranger);
  auto refused = Peer::enroll(*outsider, base::Context::Background().WithTimeout(30s));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(),
              StartsWith("enroll: issue: 403 Forbidden: client certificate: "));
}

// Before Ensure, Certificate() fails, so the API client's handshake fails with its text. The
// enroller's own client goes on with an empty certificate.
TEST_F(EnrollLabTest, ClientCertificateSourcesBeforeEnsure) {
  Config cfg = config("office-7");
  cfg.Token = token("office-7");
  auto enroller = make(cfg);
  // The agent's clients cannot complete a handshake that asks for a certificate...
  auto early = whoami(*apiClient(*enroller));
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error().text(), HasSubstr("enroll: no certificate yet (call Ensure first)"));
  // ...while the enroller's own client goes on without one, to enroll with the token.
  ASSERT_TRUE(enroller->Ensure(base::Context::Background().WithTimeout(30s)));
  auto later = whoami(*apiClient(*enroller));
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(later->status, 200);
}

TEST_F(EnrollLabTest, TrustsOnlyItsOwnRoots) {
  Config cfg = config("office-8");
  cfg.TrustBundlePath = "";
  // A root other than the lab's, so the TLS request to the lab fails and is reported as an "issue
  // request" error.
  cfg.TrustBundle = std::string(mtls::platformRootPEM);
  cfg.Token = token("office-8");
  auto refused = make(cfg)->Ensure(base::Context::Background().WithTimeout(30s));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(),
              StartsWith("enroll: no cached certificate and enrollment failed: enroll: issue "
                         "request: "));

  // The server name to check may differ from the URL's host.
  cfg = config("office-8");
  // The name checked against the lab's certificate is "localhost" instead of the URL's host, and
  // the handshake succeeds with it.
  cfg.ServerName = "localhost";
  cfg.Token = token("office-8");
  auto named = make(cfg)->Ensure(base::Context::Background().WithTimeout(30s));
  EXPECT_TRUE(named) << named.error().text();
}

// enroll caches a renewal but does not make it current. Revoking the first certificate lets the
// API show which certificate each new connection presents.
TEST_F(EnrollLabTest, NextConnectionPresentsRenewedCertificate) {
  Config cfg = config("office-9");
  cfg.Token = token("office-9");
  auto enroller = make(cfg);
  auto first = enroller->Ensure(base::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(first) << first.error().text();
  auto client = apiClient(*enroller);
  auto before = whoami(*client);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->status, 200);

  auto renewed = Peer::enroll(*enroller, base::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(renewed) << renewed.error().text();
  // Revoke the first certificate, so that the API tells which one a connection presents.
  auto revoker = clientPresenting(
      [first = *first] { return base::Result<base::http::CertificatePtr>(first); });
  auto revoked = revoker->Do(base::Context::Background().WithTimeout(30s),
                             {.method = "DELETE", .url = lab()->ca_url() + "/v1/cert"});
  ASSERT_TRUE(revoked) << revoked.error().text();
  ASSERT_LT(revoked->status, 300) << revoked->body;

  // enroll left the first certificate current, so the next connection still presents it and gets
  // 403.
  auto still_old = whoami(*client);
  ASSERT_TRUE(still_old) << still_old.error().text();
  EXPECT_EQ(still_old->status, 403) << still_old->body;

  // Once the renewal is current, the same client's next connection presents it.
  Peer::makeCurrent(*enroller, *renewed);
  auto now_new = whoami(*client);
  ASSERT_TRUE(now_new) << now_new.error().text();
  EXPECT_EQ(now_new->status, 200) << now_new->body;
}

// Certificates that are due after 6 s and expire after 9 s: renewal has 3 s, time
// enough for a key and an exchange on a loaded machine or under the sanitizers.
class ShortLivedLabTest : public LabTest {
 protected:
  // The two-thirds rule makes a 9 s certificate due after 6 s.
  static void SetUpTestSuite() { StartSharedLab({.cert_lifetime = "9s"}); }
};

// A due cached certificate is still served while renewal fails. Once it has expired, the cache is
// no use without a credential.
TEST_F(ShortLivedLabTest, DueCacheServedWhileAuthorityRefusesThenExpires) {
  Config cfg = config("branch-1");
  cfg.Token = token("branch-1");
  auto first = make(cfg)->Ensure(base::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(first) << first.error().text();
  // The 10 s limit covers the 6 s due point.
  ASSERT_TRUE(eventually([&] { return Peer::shouldRenew(**first, base::Time::Now()); }, 10s));

  ASSERT_TRUE(lab()->Fault("/v1/issue", {"--status", "503", "--body", "maintenance"}));
  // The token is cleared so that the only possible request is a renewal, which the lab refuses
  // with 503.
  cfg.Token.clear();
  auto enroller = make(cfg);
  auto due = enroller->Ensure(base::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(due) << due.error().text();
  EXPECT_EQ(X509_cmp((*due)->leaf(), (*first)->leaf()), 0);
  // Ensure also made the served certificate current.
  EXPECT_EQ(*enroller->Certificate(), *due);

  // Once expired, the cache is no use and there is no credential left.
  ASSERT_TRUE(lab()->ClearFaults());
  // Waits up to 10 s, past the 9 s lifetime, until loadCache rejects the expired certificate.
  ASSERT_TRUE(eventually([&] { return !Peer::loadCache(*enroller); }, 10s));
  auto expired = make(cfg)->Ensure(base::Context::Background().WithTimeout(30s));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(),
            std::string("enroll: no cached certificate and enrollment failed: ") + kNoCredential);
  EXPECT_THAT(Peer::loadCache(*enroller).error().text(),
              StartsWith("enroll: cached certificate expired "));

  cfg.ActivationKey = activationKey();
  auto fresh = make(cfg)->Ensure(base::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(fresh) << fresh.error().text();
}

TEST_F(ShortLivedLabTest, RunRenewsRepeatedlyWithoutFailedHandshakes) {
  // A new key and an exchange take longer than the 3 s of renewal time when both
  // the agent and the lab run under a cross build's emulator.
  if (std::getenv("PELICOR_EMULATOR") != nullptr)
    GTEST_SKIP() << "renewal timings of 9 s certificates do not hold under emulation";
  Config cfg = config("branch-2");
  cfg.Token = token("branch-2");
  // A 1 s check notices the 6 s due point within a second.
  cfg.CheckInterval = 1s;
  auto enroller = make(cfg);
  ASSERT_TRUE(enroller->Ensure(base::Context::Background().WithTimeout(30s)));

  std::mutex mutex;
  std::vector<std::string> lines;
  // Run logs from its own thread, so lines are kept under the mutex.
  base::Logger logger({[&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }});
  auto renewals = [&] {
    std::lock_guard lock(mutex);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("msg=\"certificate renewed\"") != std::string::npos;
    });
  };
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread runner([&] { enroller->Run(ctx, logger); });
  // A failed assertion leaves the test early: the runner still stops first.
  struct StopRunner {
    base::Context ctx;
    std::thread& thread;
    ~StopRunner() {
      ctx.Cancel();
      if (thread.joinable())
        thread.join();
    }
  } stop_runner{ctx, runner};

  auto client = apiClient(*enroller);
  std::set<std::string> serials;
  int requests = 0;
  // Over 20 s, renewals every 6 s or so give at least two renewals and three serials. Every
  // request must succeed, which proves no handshake ever found a lapsed certificate.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    serials.insert(serialOf(*enroller->Certificate()));
    auto answer = whoami(*client);
    ++requests;
    ASSERT_TRUE(answer) << "request " << requests << ": " << answer.error().text();
    ASSERT_EQ(answer->status, 200) << answer->body;
    std::this_thread::sleep_for(100ms);
  }
  // A renewal cut short by the stop below fails, rightly; only those before count.
  std::vector<std::string> before_stop;
  {
    std::lock_guard lock(mutex);
    before_stop = lines;
  }
  ctx.Cancel();
  runner.join();

  EXPECT_GE(renewals(), 2);
  EXPECT_GE(serials.size(), 3u);
  for (const std::string& line : before_stop) {
    EXPECT_THAT(line,
                HasSubstr("level=INFO msg=\"certificate renewed\" "
                          "identity=spiffe://olvenar.net/t/acme/pel/agent/branch-2 notAfter="));
  }
  // The cache holds the current certificate.
  auto cached = Peer::loadCache(*enroller);
  ASSERT_TRUE(cached) << cached.error().text();
  EXPECT_EQ(X509_cmp((*cached)->leaf(), (*enroller->Certificate())->leaf()), 0);
}

// With the hourly check of a service, a certificate that lives 9 s is still renewed
// when it falls due, before it lapses.
TEST_F(ShortLivedLabTest, RunRenewsAtTheDuePointBeforeTheNextCheck) {
  // CheckInterval is left at zero, which means one hour, so only the due point can trigger the
  // renewal at 6 s.
  Config cfg = config("branch-3");
  cfg.Token = token("branch-3");
  auto enroller = make(cfg);
  auto first = enroller->Ensure(base::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(first) << first.error().text();

  std::mutex mutex;
  std::vector<std::string> lines;
  base::Logger logger({[&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }});
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread runner([&] { enroller->Run(ctx, logger); });
  // Within the first certificate's life of 9 s.
  bool renewed = eventually(
      [&] { return X509_cmp((*enroller->Certificate())->leaf(), (*first)->leaf()) != 0; }, 9s);
  ctx.Cancel();
  runner.join();

  EXPECT_TRUE(renewed) << "not renewed before the certificate expired";
  std::lock_guard lock(mutex);
  ASSERT_FALSE(lines.empty());
  // The first line Run logs has to be the renewal and not a failure.
  EXPECT_THAT(lines.front(), HasSubstr("msg=\"certificate renewed\""));
}

}  // namespace
}  // namespace enroll
