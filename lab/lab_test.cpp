// Drives a real pelicor-lab on loopback with the curl program: making a lab
// directory, the command line, serving (on IPv6 too, next to a lab already
// listening), the echo service, and that no secret leaks into logs or state.
// The CA, the API and the faults have their own files.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/openssl.h"
#include "support/lab_client.h"

namespace labtest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One init must yield a 0700 directory with three 0600 keys, a self-signed root certificate, a
// server certificate signed by the root, and the release public key.
TEST(LabInitTest, CreatesPlatformRootServerCertificateAndReleaseKey) {
  TempDir scratch;
  std::string dir = scratch.path() + "/lab";
  std::string lab = labtest::BinDir() + "/pelicor-lab";
  auto init = labtest::RunProcess({lab, "init", dir}, 30s);
  ASSERT_TRUE(init);
  ASSERT_EQ(init->exit_status, 0) << init->err;

  struct stat info;
  ASSERT_EQ(stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const char* key : {"root.key", "server.key", "release.key"}) {
    ASSERT_EQ(stat((dir + "/" + key).c_str(), &info), 0) << key;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << key;
  }

  base::X509Ptr root = ParseCertificate(ReadFile(dir + "/root.pem"));
  ASSERT_TRUE(root);
  EXPECT_EQ(X509_get_version(root.get()), X509_VERSION_3);
  // Checking the root against itself gives X509_V_OK only when it is self-issued.
  EXPECT_EQ(X509_check_issued(root.get(), root.get()), X509_V_OK);
  EXPECT_EQ(X509_get_signature_nid(root.get()), NID_ecdsa_with_SHA384);
  EVP_PKEY* root_key = X509_get0_pubkey(root.get());
  char curve[32] = {};
  EVP_PKEY_get_group_name(root_key, curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "secp384r1");
  X509_NAME* subject = X509_get_subject_name(root.get());
  EXPECT_GE(X509_NAME_get_index_by_NID(subject, NID_organizationName, -1), 0);
  EXPECT_GE(X509_NAME_get_index_by_NID(subject, NID_commonName, -1), 0);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(root.get()),
                           X509_get0_notAfter(root.get())),
            1);
  // Fifteen years of 365.25 days is about 5479 days; three days of slack allow for how leap days
  // fall.
  EXPECT_NEAR(days, 15 * 365.25, 3);
  // Three extensions: key usage, basic constraints and subject key id, each checked below.
  EXPECT_EQ(X509_get_ext_count(root.get()), 3);
  int critical = 0;
  // X509_get_ext_d2i sets critical and returns a decoded copy, which the test frees after use.
  auto* usage = static_cast<ASN1_BIT_STRING*>(
      X509_get_ext_d2i(root.get(), NID_key_usage, &critical, nullptr));
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_EQ(X509_get_key_usage(root.get()), unsigned(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  ASN1_BIT_STRING_free(usage);
  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(root.get(), NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_TRUE(constraints->ca);
  // A path length of 1 lets one more CA stand between the root and a leaf.
  EXPECT_EQ(ASN1_INTEGER_get(constraints->pathlen), 1);
  BASIC_CONSTRAINTS_free(constraints);
  EXPECT_NE(X509_get0_subject_key_id(root.get()), nullptr);

  base::X509Ptr server = ParseCertificate(ReadFile(dir + "/server.pem"));
  ASSERT_TRUE(server);
  // The server certificate must verify with the root's public key.
  EXPECT_EQ(X509_verify(server.get(), root_key), 1);
  // The server names cover IPv4 loopback, IPv6 loopback and localhost, so a client on any of them
  // can check the host.
  EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_TRUE(X509_get_extended_key_usage(server.get()) & XKU_SSL_SERVER);

  // An Ed25519 public key is 32 raw bytes.
  EXPECT_EQ(ReleasePublicKey(dir + "/release-pub.pem").size(), 32u);

  // Without --force a second init exits 1 and leaves the material; with it a new root is made, so
  // root.pem changes.
  auto again = labtest::RunProcess({lab, "init", dir}, 30s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exit_status, 1);
  EXPECT_NE(again->err.find("already holds lab material"), std::string::npos) << again->err;
  std::string old_root = ReadFile(dir + "/root.pem");
  auto forced = labtest::RunProcess({lab, "init", dir, "--force"}, 30s);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->exit_status, 0) << forced->err;
  EXPECT_NE(ReadFile(dir + "/root.pem"), old_root);
}

TEST(LabInitTest, SignsWithAGivenEd25519ReleaseKeyOnly) {
  TempDir scratch;
  std::string lab = labtest::BinDir() + "/pelicor-lab";
  std::string dir = scratch.path() + "/lab";
  auto init =
      labtest::RunProcess({lab, "init", dir, "--release-key", labtest::TestReleaseKey()}, 30s);
  ASSERT_TRUE(init);
  ASSERT_EQ(init->exit_status, 0) << init->err;
  // The given key is kept as it was, and the public key written next to it must be the one derived
  // from it.
  EXPECT_EQ(ReadFile(dir + "/release.key"), ReadFile(labtest::TestReleaseKey()));

  std::string key_pem = ReadFile(labtest::TestReleaseKey());
  base::BioPtr in(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  base::EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  std::string raw(32, '\0');
  // The buffer's size goes in as length, and the key's length comes back in it.
  std::size_t length = raw.size();
  ASSERT_EQ(
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length),
      1);
  EXPECT_EQ(ReleasePublicKey(dir + "/release-pub.pem"), raw);

  // An EC key (the lab's own root key) is no release key.
  auto refused = labtest::RunProcess(
      {lab, "init", scratch.path() + "/other", "--release-key", dir + "/root.key"}, 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_status, 1);
  EXPECT_EQ(refused->err, "error: init: --release-key " + dir +
                              "/root.key is not an Ed25519 private key in PEM\n");
  // A refused init creates no directory.
  EXPECT_FALSE(std::filesystem::exists(scratch.path() + "/other"));
}

// Exit status 0 is for help, 2 for a usage error and 1 for a failure; since the scratch directory
// holds no lab, every case with 2 must be refused while its arguments are parsed, before the
// directory is read.
TEST(LabCommandLineTest, ExitStatusTellsUsageErrorsFromFailures) {
  TempDir scratch;
  std::string lab = labtest::BinDir() + "/pelicor-lab";
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{}, 2},
      {{"help"}, 0},
      {{"token", "--help"}, 0},
      {{"bogus"}, 2},
      {{"token", scratch.path(), "--tenant", "acme"}, 2},
      {{"token", scratch.path(), "--tenant", "Acme", "--id", "a"}, 2},
      {{"token", scratch.path(), "--tenant", "acme", "--id", "a", "--color"}, 2},
      {{"serve", scratch.path(), "--ca", "localhost:0"}, 2},
      {{"serve", scratch.path(), "--cert-lifetime", "soon"}, 2},
      {{"fault", scratch.path(), "v1/update", "--status", "500"}, 2},
      {{"fault", scratch.path(), "/v1/update", "--status", "99"}, 2},
      {{"publish", scratch.path(), "--version", "1.2", "--agent", "x"}, 2},
      {{"publish", scratch.path(), "--version", "v1.2.0"}, 2},
      {{"publish", scratch.path(), "--version", "v1.2.0", "--agent-arm64", "x", "--tray", "y"}, 2},
      {{"publish", scratch.path(), "--version", "v1.2.0", "--agent", "x", "--tray-arm64", "y"}, 2},
      // Well-formed, but the directory holds no lab.
      {{"token", scratch.path(), "--tenant", "acme", "--id", "a"}, 1},
      {{"serve", scratch.path()}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {lab};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = labtest::RunProcess(argv, 30s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_status, c.status) << testing::PrintToString(c.args) << result->err;
    // Every failing exit explains itself on stderr.
    if (c.status != 0) {
      EXPECT_NE(result->err, "");
    }
  }
}

// A second serve on the same directory is pointed at an address the running lab already holds,
// once for the API and once for the CA.
TEST_F(LabTest, RefusesAnAddressInUse) {
  for (const std::string& url : {lab_->api_url(), lab_->ca_url()}) {
    SCOPED_TRACE(url);
    std::string address = url.substr(url.find("://") + 3);
    auto second = labtest::RunProcess({labtest::BinDir() + "/pelicor-lab", "serve", lab_->dir(),
                                       "--ca", address, "--api", address},
                                      10s);
    ASSERT_TRUE(second) << second.error().text();
    // It exits 1, prints nothing on stdout and names the address it could not listen on.
    EXPECT_EQ(second->exit_status, 1);
    EXPECT_EQ(second->out, "");
    EXPECT_NE(second->err.find("cannot listen on " + address), std::string::npos) << second->err;
  }
}

TEST_F(LabTest, SecretsStayOutOfLogAndState) {
  auto token = lab_->Token(kTenant, kId);
  auto activation = lab_->ActivationKey(kTenant);
  ASSERT_TRUE(token && activation);
  AgentKey first = NewAgentKey(scratch_.path(), "first");
  AgentKey second = NewAgentKey(scratch_.path(), "second");
  ASSERT_EQ(issue(first, "Bearer " + *token)->status, 201);
  // The same token is refused with 403 the second time, while the activation key still admits
  // another agent.
  ASSERT_EQ(issue(first, "Bearer " + *token)->status, 403);
  ASSERT_EQ(issue(second, "Activation " + *activation)->status, 201);

  std::string log = lab_->Log();
  // The log records the request's path and status.
  EXPECT_NE(log.find("path=/v1/issue status=201"), std::string::npos) << log;
  std::string state = ReadFile(lab_->dir() + "/state.json");
  // Each secret is looked for whole, as its tail after seven characters, and as the scheme words
  // and the PEM key marker, so even a partial copy in the log or the state fails the test.
  for (const std::string& secret :
       {*token, token->substr(7), *activation, activation->substr(7), std::string("Bearer"),
        std::string("Activation"), std::string("PRIVATE KEY")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(state.find(secret), std::string::npos) << secret;
  }
}

TEST_F(LabTest, EchoAnswersTheCallersAddress) {
  ASSERT_FALSE(lab_->echo_url().empty());
  auto reply =
      labtest::RunProcess({"curl", "-sS", "--max-time", "20", lab_->echo_url() + "/"}, 30s);
  ASSERT_TRUE(reply);
  // Reached over IPv4 loopback, the echo answers with the caller's address, 127.0.0.1.
  EXPECT_EQ(reply->out, "127.0.0.1\n");
}

TEST(LabIpv6Test, ServesOnIpv6Loopback) {
  // With echo_answer set, the echo returns that address instead of the caller's; ipv6 makes every
  // service listen on [::1].
  auto lab = labtest::Lab::Start({.echo = true, .echo_answer = "203.0.113.9", .ipv6 = true});
  ASSERT_TRUE(lab) << lab.error().text();
  EXPECT_TRUE((*lab)->ca_url().starts_with("https://[::1]:")) << (*lab)->ca_url();
  EXPECT_TRUE((*lab)->api_url().starts_with("https://[::1]:")) << (*lab)->api_url();
  TempDir scratch;
  AgentKey key = NewAgentKey(scratch.path(), "agent");
  auto token = (*lab)->Token(kTenant, kId);
  ASSERT_TRUE(token);
  auto issued = Curl(**lab, {.method = "POST",
                             .url = (*lab)->ca_url() + "/v1/issue",
                             .body = IssueBody(key.csr),
                             .headers = {"Authorization: Bearer " + *token}});
  ASSERT_TRUE(issued) << issued.error().text();
  ASSERT_EQ(issued->status, 201) << issued->body;
  std::string cert = scratch.path() + "/agent.crt";
  // The PEM from the reply's "cert" field is written to a file for curl's client certificate.
  WriteFile(cert, json::parse(issued->body)["cert"]);

  auto update = Curl(**lab, {.method = "POST",
                             .url = (*lab)->api_url() + "/v1/update",
                             .body = "{}",
                             .cert = cert,
                             .key = key.key_path});
  ASSERT_TRUE(update) << update.error().text();
  json result = json::parse(update->body);
  // A caller on ::1 is reported as observed and as ipv6, with no ipv4 field.
  EXPECT_EQ(result["observed"], "::1");
  EXPECT_EQ(result["ipv6"], "::1");
  EXPECT_FALSE(result.contains("ipv4"));

  auto echo =
      labtest::RunProcess({"curl", "-sS", "--max-time", "20", (*lab)->echo_url() + "/"}, 30s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, "203.0.113.9\n");
}

TEST(RunProcessTest, CollectsOutputStatusAndInput) {
  // The input goes to the program's stdin; stdout, stderr and the exit status come back apart.
  auto result = labtest::RunProcess({"sh", "-c", "cat; echo err >&2; exit 3"}, 10s, {}, "input");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->exit_status, 3);
  EXPECT_EQ(result->out, "input");
  EXPECT_EQ(result->err, "err\n");

  // Entries in NAME=VALUE form are set in the program's environment.
  auto env = labtest::RunProcess({"sh", "-c", "printf %s \"$LAB_TEST_VALUE\""}, 10s,
                                 {"LAB_TEST_VALUE=42"});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out, "42");
}

TEST(RunProcessTest, KillsAProgramThatOutlivesTheTimeout) {
  // After 200ms the sleep is killed, and RunProcess returns an error that says the program timed
  // out instead of a result.
  auto result = labtest::RunProcess({"sleep", "30"}, 200ms);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("timed out"), std::string::npos) << result.error().text();
}

}  // namespace
}  // namespace labtest
