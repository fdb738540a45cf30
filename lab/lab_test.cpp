// Drives a real pelicor-lab on loopback with the curl program and checks what
// an agent relies on: issuing, renewal and revocation at the CA, the mutual-TLS
// API, faults, signed releases, and that no secret leaks into logs or state.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/base64.h"
#include "base/openssl.h"
#include "release/release.h"
#include "support/lab_process.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTenant = "acme";
constexpr const char* kId = "office-1";
constexpr const char* kUri = "spiffe://olvenar.net/t/acme/pel/agent/office-1";

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The one key of a release key bundle file, as its raw bytes; empty when the
// file holds no such bundle.
std::string releasePublicKey(const std::string& path) {
  auto keys = release::ParsePublicKeysPEM(readFile(path));
  if (!keys || keys->size() != 1)
    return "";
  return std::string(keys->front().begin(), keys->front().end());
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lab-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A key pair on disk and a certificate request for it, as an agent makes them.
struct AgentKey {
  std::string key_path;
  std::string csr;
};

AgentKey newAgentKey(const std::string& dir, const std::string& name, bool rsa = false) {
  base::EvpPkeyPtr key(rsa ? EVP_RSA_gen(2048)
                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  base::X509ReqPtr request(X509_REQ_new());
  X509_REQ_set_version(request.get(), 0);
  X509_REQ_set_pubkey(request.get(), key.get());
  X509_REQ_sign(request.get(), key.get(), EVP_sha256());
  base::BioPtr csr(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(csr.get(), request.get());
  base::BioPtr pem(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  auto text = [](BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, std::size_t(length));
  };
  AgentKey agent{dir + "/" + name + ".key", text(csr.get())};
  writeFile(agent.key_path, text(pem.get()));
  return agent;
}

base::X509Ptr parseCertificate(const std::string& pem) {
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  return base::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

struct Reply {
  int status = 0;
  std::string body;
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  std::vector<std::string> headers;
  std::string cert;  // client certificate and key files
  std::string key;
  std::vector<std::string> extra;  // further curl options
};

// One request with the curl program; an error when curl itself fails (for
// example a refused TLS handshake).
base::Result<Reply> curl(const labtest::Lab& lab, const Call& call) {
  std::vector<std::string> argv = {"curl",         "-sS", "--max-time", "20", "--cacert",
                                   lab.root_pem(), "-X",  call.method,  "-w", "\n%{http_code}"};
  for (const std::string& header : call.headers)
    argv.insert(argv.end(), {"-H", header});
  if (!call.cert.empty())
    argv.insert(argv.end(), {"--cert", call.cert, "--key", call.key});
  argv.insert(argv.end(), call.extra.begin(), call.extra.end());
  if (call.body)
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
  argv.push_back(call.url);
  auto result = labtest::RunProcess(argv, 30s, {}, call.body.value_or(""));
  if (!result)
    return std::unexpected(result.error());
  if (result->exit_status != 0) {
    return base::Fail("curl exit " + std::to_string(result->exit_status) + ": " + result->err);
  }
  std::size_t newline = result->out.rfind('\n');
  return Reply{std::stoi(result->out.substr(newline + 1)), result->out.substr(0, newline)};
}

std::string issueBody(const std::string& csr, const std::string& uri = kUri) {
  return json{{"csr", csr}, {"uri", uri}, {"dnsNames", nullptr}}.dump();
}

class LabTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = labtest::Lab::Start({.cert_lifetime = "30s", .echo = true});
    ASSERT_TRUE(started) << started.error().text();
    lab_ = std::move(*started);
    ASSERT_FALSE(scratch_.path().empty());
  }

  base::Result<Reply> issue(const AgentKey& key, const std::string& authorization,
                            const std::string& uri = kUri) {
    Call call{
        .method = "POST", .url = lab_->ca_url() + "/v1/issue", .body = issueBody(key.csr, uri)};
    if (!authorization.empty())
      call.headers.push_back("Authorization: " + authorization);
    return curl(*lab_, call);
  }

  // Enrolls agent `id` with a fresh token; the certificate file's path.
  std::string enroll(const AgentKey& key, const std::string& id = kId) {
    auto token = lab_->Token(kTenant, id);
    EXPECT_TRUE(token) << token.error().text();
    std::string uri = std::string("spiffe://olvenar.net/t/") + kTenant + "/pel/agent/" + id;
    auto reply = issue(key, "Bearer " + token.value_or(""), uri);
    EXPECT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 201) << reply->body;
    std::string path = key.key_path + ".crt";
    writeFile(path, json::parse(reply->body, nullptr, false).value("cert", ""));
    return path;
  }

  base::Result<Reply> api(const std::string& method, const std::string& path,
                          const std::string& cert, const std::string& key,
                          std::optional<std::string> body = std::nullopt) {
    return curl(*lab_, {.method = method,
                        .url = lab_->api_url() + path,
                        .body = std::move(body),
                        .cert = cert,
                        .key = key});
  }

  TempDir scratch_;
  std::unique_ptr<labtest::Lab> lab_;
};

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

  base::X509Ptr root = parseCertificate(readFile(dir + "/root.pem"));
  ASSERT_TRUE(root);
  EXPECT_EQ(X509_get_version(root.get()), X509_VERSION_3);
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
  EXPECT_NEAR(days, 15 * 365.25, 3);
  EXPECT_EQ(X509_get_ext_count(root.get()), 3);
  int critical = 0;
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
  EXPECT_EQ(ASN1_INTEGER_get(constraints->pathlen), 1);
  BASIC_CONSTRAINTS_free(constraints);
  EXPECT_NE(X509_get0_subject_key_id(root.get()), nullptr);

  base::X509Ptr server = parseCertificate(readFile(dir + "/server.pem"));
  ASSERT_TRUE(server);
  EXPECT_EQ(X509_verify(server.get(), root_key), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_TRUE(X509_get_extended_key_usage(server.get()) & XKU_SSL_SERVER);

  EXPECT_EQ(releasePublicKey(dir + "/release-pub.pem").size(), 32u);

  auto again = labtest::RunProcess({lab, "init", dir}, 30s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exit_status, 1);
  EXPECT_NE(again->err.find("already holds lab material"), std::string::npos) << again->err;
  std::string old_root = readFile(dir + "/root.pem");
  auto forced = labtest::RunProcess({lab, "init", dir, "--force"}, 30s);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->exit_status, 0) << forced->err;
  EXPECT_NE(readFile(dir + "/root.pem"), old_root);
}

TEST(LabInitTest, SignsWithAGivenEd25519ReleaseKeyOnly) {
  TempDir scratch;
  std::string lab = labtest::BinDir() + "/pelicor-lab";
  std::string dir = scratch.path() + "/lab";
  auto init =
      labtest::RunProcess({lab, "init", dir, "--release-key", labtest::TestReleaseKey()}, 30s);
  ASSERT_TRUE(init);
  ASSERT_EQ(init->exit_status, 0) << init->err;
  EXPECT_EQ(readFile(dir + "/release.key"), readFile(labtest::TestReleaseKey()));

  std::string key_pem = readFile(labtest::TestReleaseKey());
  base::BioPtr in(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  base::EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  std::string raw(32, '\0');
  std::size_t length = raw.size();
  ASSERT_EQ(
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length),
      1);
  EXPECT_EQ(releasePublicKey(dir + "/release-pub.pem"), raw);

  // An EC key (the lab's own root key) is no release key.
  auto refused = labtest::RunProcess(
      {lab, "init", scratch.path() + "/other", "--release-key", dir + "/root.key"}, 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_status, 1);
  EXPECT_EQ(refused->err, "error: init: --release-key " + dir +
                              "/root.key is not an Ed25519 private key in PEM\n");
  EXPECT_FALSE(std::filesystem::exists(scratch.path() + "/other"));
}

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
    if (c.status != 0) {
      EXPECT_NE(result->err, "");
    }
  }
}

TEST_F(LabTest, IssuesLeafForTokenAndRefusesItsReuse) {
  AgentKey key = newAgentKey(scratch_.path(), "agent", /*rsa=*/true);
  auto token = lab_->Token(kTenant, kId);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_TRUE(token->starts_with("olvtok_"));
  EXPECT_EQ(token->size(), 7u + 32u);

  auto reply = issue(key, "Bearer " + *token);
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->status, 201) << reply->body;
  json answer = json::parse(reply->body);
  EXPECT_EQ(answer["chain"], "");
  base::X509Ptr leaf = parseCertificate(answer["cert"]);
  ASSERT_TRUE(leaf);

  base::X509Ptr root = parseCertificate(readFile(lab_->root_pem()));
  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(root.get())), 1);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.get()), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_FALSE(BN_is_zero(serial));
  BN_free(serial);
  int days = -1, seconds = -1;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(leaf.get()),
                           X509_get0_notAfter(leaf.get())),
            1);
  EXPECT_EQ(days, 0);
  EXPECT_EQ(seconds, 30);
  EXPECT_TRUE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_CLIENT);
  EXPECT_EQ(X509_get_key_usage(leaf.get()), unsigned(KU_DIGITAL_SIGNATURE));
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_URI);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(
                ASN1_STRING_get0_data(name->d.uniformResourceIdentifier))),
            kUri);
  GENERAL_NAMES_free(names);
  EXPECT_NE(X509_get0_authority_key_id(leaf.get()), nullptr);

  AgentKey second = newAgentKey(scratch_.path(), "second");
  auto reused = issue(second, "Bearer " + *token);
  ASSERT_TRUE(reused) << reused.error().text();
  EXPECT_EQ(reused->status, 403);
  EXPECT_EQ(reused->body, "enrollment token already used\n");
}

TEST_F(LabTest, RefusesIssueWithoutValidCredential) {
  AgentKey key = newAgentKey(scratch_.path(), "agent");
  auto other_agent = lab_->Token(kTenant, "office-2");
  auto other_tenant = lab_->Token("globex", kId);
  auto foreign_key = lab_->ActivationKey("globex");
  ASSERT_TRUE(other_agent && other_tenant && foreign_key);
  struct Case {
    std::string authorization;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"", 401, "no credential"},
      {"Bearer olvtok_00000000000000000000000000000000", 401, "unknown enrollment token"},
      {"Bearer " + *other_agent, 403, "enrollment token is for agent office-2 of tenant acme"},
      {"Bearer " + *other_tenant, 403, "enrollment token is for agent office-1 of tenant globex"},
      {"Activation olvact_00000000000000000000000000000000", 401, "unknown activation key"},
      {"Activation " + *foreign_key, 403, "activation key is for tenant globex"},
      {"Basic dXNlcjpwYXNz", 401, "unsupported Authorization scheme"},
  };
  for (const Case& c : cases) {
    auto reply = issue(key, c.authorization);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, c.status) << c.authorization;
    EXPECT_TRUE(reply->body.starts_with(c.reason)) << reply->body;
  }
  // A refused token is not used up.
  auto reply =
      issue(key, "Bearer " + *other_agent, "spiffe://olvenar.net/t/acme/pel/agent/office-2");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201) << reply->body;
}

TEST_F(LabTest, RefusesMalformedIssueRequests) {
  AgentKey key = newAgentKey(scratch_.path(), "agent");
  auto activation = lab_->ActivationKey(kTenant);
  ASSERT_TRUE(activation);
  std::string tampered = key.csr;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"not json", "request body is not a JSON object"},
      {json{{"uri", kUri}}.dump(), "request has no \"csr\" string"},
      {issueBody(key.csr, "spiffe://example.org/t/acme/pel/agent/office-1"), "uri "},
      {issueBody(key.csr, "spiffe://olvenar.net/t/Acme/pel/agent/office-1"), "uri "},
      {issueBody(key.csr, "spiffe://olvenar.net/t/acme/pel/service/office-1"), "uri "},
      {issueBody(key.csr, "spiffe://olvenar.net/t/acme/pel/agent/-x"), "uri "},
      {issueBody("garbage"), "csr: "},
      {issueBody(tampered), "csr: "},
      {json{{"csr", key.csr}, {"uri", kUri}, {"dnsNames", {"x.example"}}}.dump(), "DNS names"},
  };
  for (const Case& c : cases) {
    auto reply = curl(*lab_, {.method = "POST",
                              .url = lab_->ca_url() + "/v1/issue",
                              .body = c.body,
                              .headers = {"Authorization: Activation " + *activation}});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 400) << c.body;
    EXPECT_TRUE(reply->body.starts_with(c.reason)) << reply->body;
  }
}

TEST_F(LabTest, ActivationKeyIsReusableWithinItsTenant) {
  auto activation = lab_->ActivationKey(kTenant);
  ASSERT_TRUE(activation) << activation.error().text();
  EXPECT_TRUE(activation->starts_with("olvact_"));
  for (const char* id : {"office-1", "office-2"}) {
    AgentKey key = newAgentKey(scratch_.path(), id);
    auto reply = issue(key, "Activation " + *activation,
                       std::string("spiffe://olvenar.net/t/acme/pel/agent/") + id);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 201) << reply->body;
  }
}

TEST_F(LabTest, RenewsWithTheCurrentCertificate) {
  AgentKey first = newAgentKey(scratch_.path(), "first");
  std::string cert = enroll(first);
  AgentKey next = newAgentKey(scratch_.path(), "next");

  auto renewed = curl(*lab_, {.method = "POST",
                              .url = lab_->ca_url() + "/v1/issue",
                              .body = issueBody(next.csr),
                              .cert = cert,
                              .key = first.key_path});
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(renewed->status, 201) << renewed->body;

  auto other = curl(*lab_, {.method = "POST",
                            .url = lab_->ca_url() + "/v1/issue",
                            .body = issueBody(next.csr, "spiffe://olvenar.net/t/acme/pel/agent/x"),
                            .cert = cert,
                            .key = first.key_path});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->status, 403);
  EXPECT_EQ(other->body, "client certificate is for " + std::string(kUri) +
                             ", not spiffe://olvenar.net/t/acme/pel/agent/x\n");
}

TEST_F(LabTest, ApiRefusesConnectionsWithoutAnAgentCertificate) {
  // A self-signed certificate with the right URI is still not from the root.
  std::string key = scratch_.path() + "/self.key";
  std::string cert = scratch_.path() + "/self.pem";
  auto made = labtest::RunProcess({"openssl",
                                   "req",
                                   "-x509",
                                   "-newkey",
                                   "ec",
                                   "-pkeyopt",
                                   "ec_paramgen_curve:P-256",
                                   "-nodes",
                                   "-subj",
                                   "/CN=x",
                                   "-addext",
                                   std::string("subjectAltName=URI:") + kUri,
                                   "-addext",
                                   "extendedKeyUsage=clientAuth",
                                   "-days",
                                   "1",
                                   "-keyout",
                                   key,
                                   "-out",
                                   cert},
                                  30s);
  ASSERT_TRUE(made && made->exit_status == 0) << (made ? made->err : made.error().text());
  ASSERT_TRUE(lab_->Fault("/v1/whoami", {"--status", "200", "--body", "{}"}));

  for (const char* path : {"/v1/whoami", "/v1/status", "/v1/agent/release"}) {
    auto anonymous = api("GET", path, "", "");
    EXPECT_FALSE(anonymous) << path << " answered " << anonymous->status;
    auto self_signed = api("GET", path, cert, key);
    EXPECT_FALSE(self_signed) << path << " answered " << self_signed->status;
  }
}

TEST_F(LabTest, UpdateStoresRecordAndStatusReportsIt) {
  AgentKey key = newAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  std::string fqdn = "office-1.acme.lab.pelicor.test.";

  auto missing = api("GET", "/v1/status", cert, key.key_path);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body), json({{"error", "no record for " + fqdn}}));

  json body = {{"agent",
                {{"os", "linux"},
                 {"arch", "amd64"},
                 {"version", "v1.0.0"},
                 {"hostname", "h"},
                 {"source", "static"}}},
               {"ipv4", "192.0.2.7"},
               {"ipv6", "2001:DB8:0:0::1"}};
  auto first = api("POST", "/v1/update", cert, key.key_path, body.dump());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->status, 200) << first->body;
  json result = json::parse(first->body);
  EXPECT_EQ(result, json({{"fqdn", fqdn},
                          {"ipv4", "192.0.2.7"},
                          {"ipv6", "2001:db8::1"},
                          {"observed", "127.0.0.1"},
                          {"changed", true},
                          {"apex", "acme.lab.pelicor.test."}}));

  auto status = api("GET", "/v1/status", cert, key.key_path);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200);
  json record = json::parse(status->body);
  EXPECT_EQ(record["ipv4"], "192.0.2.7");
  EXPECT_EQ(record["ipv6"], "2001:db8::1");
  std::string changed_at = record["changedAt"];

  auto same = api("POST", "/v1/update", cert, key.key_path, body.dump());
  ASSERT_TRUE(same);
  EXPECT_EQ(json::parse(same->body)["changed"], false);
  json again = json::parse(api("GET", "/v1/status", cert, key.key_path)->body);
  EXPECT_EQ(again["changedAt"], changed_at);
  EXPECT_GT(std::string(again["updatedAt"]), std::string(record["updatedAt"]));

  // Without addresses the platform takes the one it sees, in its family.
  auto observed = api("POST", "/v1/update", cert, key.key_path, R"({"agent":{}})");
  ASSERT_TRUE(observed);
  json observed_result = json::parse(observed->body);
  EXPECT_EQ(observed_result["ipv4"], "127.0.0.1");
  EXPECT_FALSE(observed_result.contains("ipv6"));
  EXPECT_EQ(observed_result["changed"], true);

  auto records = lab_->Run({"records", lab_->dir()});
  ASSERT_TRUE(records) << records.error().text();
  EXPECT_TRUE(records->starts_with(fqdn + " 127.0.0.1 - ")) << *records;

  auto whoami = api("GET", "/v1/whoami", cert, key.key_path);
  ASSERT_TRUE(whoami);
  EXPECT_EQ(json::parse(whoami->body),
            json({{"fqdn", fqdn}, {"observed", "127.0.0.1"}, {"observedPublic", false}}));

  auto removed = api("DELETE", "/v1/record", cert, key.key_path);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204);
  EXPECT_EQ(api("GET", "/v1/status", cert, key.key_path)->status, 404);
  EXPECT_EQ(api("DELETE", "/v1/record", cert, key.key_path)->status, 404);
}

TEST_F(LabTest, UpdateRefusesAddressesOfTheWrongFamily) {
  AgentKey key = newAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  for (const char* body :
       {R"({"ipv4":"2001:db8::1"})", R"({"ipv6":"192.0.2.1"})", R"({"ipv6":"::ffff:192.0.2.1"})",
        R"({"ipv4":"192.0.2.01"})", R"({"ipv4":7})", "[]"}) {
    auto reply = api("POST", "/v1/update", cert, key.key_path, body);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 400) << body;
    EXPECT_TRUE(json::parse(reply->body)["error"].is_string()) << reply->body;
  }
}

TEST_F(LabTest, NoticeTravelsAsWarning) {
  AgentKey key = newAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  ASSERT_TRUE(lab_->Run({"notice", lab_->dir(), "--tenant", kTenant, "trial ends soon"}));
  auto warned = api("POST", "/v1/update", cert, key.key_path, "{}");
  ASSERT_TRUE(warned);
  EXPECT_EQ(json::parse(warned->body)["warning"], "trial ends soon");

  ASSERT_TRUE(lab_->Run({"notice", lab_->dir(), "--tenant", kTenant, "--clear"}));
  auto quiet = api("POST", "/v1/update", cert, key.key_path, "{}");
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(json::parse(quiet->body).contains("warning"));
}

TEST_F(LabTest, RevokedCertificateIsRefusedEverywhere) {
  AgentKey key = newAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);

  auto anonymous = curl(*lab_, {.method = "DELETE", .url = lab_->ca_url() + "/v1/cert"});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);

  auto revoked = curl(
      *lab_,
      {.method = "DELETE", .url = lab_->ca_url() + "/v1/cert", .cert = cert, .key = key.key_path});
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_EQ(revoked->status, 204);

  auto update = api("POST", "/v1/update", cert, key.key_path, "{}");
  ASSERT_TRUE(update) << update.error().text();
  EXPECT_EQ(update->status, 403);
  EXPECT_NE(std::string(json::parse(update->body)["error"]).find("revoked"), std::string::npos);

  AgentKey next = newAgentKey(scratch_.path(), "next");
  auto renewal = curl(*lab_, {.method = "POST",
                              .url = lab_->ca_url() + "/v1/issue",
                              .body = issueBody(next.csr),
                              .cert = cert,
                              .key = key.key_path});
  ASSERT_TRUE(renewal);
  EXPECT_EQ(renewal->status, 403);
  EXPECT_NE(renewal->body.find("revoked"), std::string::npos) << renewal->body;
}

TEST_F(LabTest, FaultsAnswerInsteadOfTheService) {
  AgentKey key = newAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);

  ASSERT_TRUE(lab_->Fault("/v1/update", {"--status", "503", "--body", " maintenance \n"}));
  auto faulted = api("POST", "/v1/update", cert, key.key_path, "{}");
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 503);
  EXPECT_EQ(faulted->body, " maintenance \n");

  ASSERT_TRUE(lab_->Fault("/v1/status", {"--status", "500", "--body", R"({"error":"boom"})",
                                         "--delay", "10ms", "--times", "1"}));
  auto once = api("GET", "/v1/status", cert, key.key_path);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->status, 500);
  EXPECT_EQ(once->body, R"({"error":"boom"})");
  EXPECT_EQ(api("GET", "/v1/status", cert, key.key_path)->status, 404);

  ASSERT_TRUE(lab_->Fault("/v1/issue", {"--status", "502", "--body", "upstream down"}));
  AgentKey next = newAgentKey(scratch_.path(), "next");
  auto token = lab_->Token(kTenant, "office-2");
  ASSERT_TRUE(token);
  auto issue_fault =
      issue(next, "Bearer " + *token, "spiffe://olvenar.net/t/acme/pel/agent/office-2");
  ASSERT_TRUE(issue_fault);
  EXPECT_EQ(issue_fault->status, 502);
  EXPECT_EQ(issue_fault->body, "upstream down");

  ASSERT_TRUE(lab_->Fault("/v1/update", {"--clear"}));
  EXPECT_EQ(api("POST", "/v1/update", cert, key.key_path, "{}")->status, 200);
  ASSERT_TRUE(lab_->ClearFaults());
  // The token survived the faulted request.
  auto issued = issue(next, "Bearer " + *token, "spiffe://olvenar.net/t/acme/pel/agent/office-2");
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->status, 201);
}

TEST_F(LabTest, FaultsInForceAreToldAtStart) {
  ASSERT_TRUE(lab_->Fault("/v1/update", {"--status", "503", "--body", "down", "--times", "2"}));
  ASSERT_TRUE(lab_->Fault("/v1/whoami", {"--hang"}));
  ASSERT_TRUE(lab_->Restart());
  EXPECT_EQ(lab_->StartupNotes(),
            (std::vector<std::string>{
                "fault /v1/update: status 503, body \"down\", for the next 2 requests",
                "fault /v1/whoami: hang, until cleared"}));
  ASSERT_TRUE(lab_->ClearFaults());
  ASSERT_TRUE(lab_->Restart());
  EXPECT_EQ(lab_->StartupNotes(), std::vector<std::string>{});
}

TEST_F(LabTest, RefusesAnAddressInUse) {
  for (const std::string& url : {lab_->api_url(), lab_->ca_url()}) {
    SCOPED_TRACE(url);
    std::string address = url.substr(url.find("://") + 3);
    auto second = labtest::RunProcess({labtest::BinDir() + "/pelicor-lab", "serve", lab_->dir(),
                                       "--ca", address, "--api", address},
                                      10s);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->exit_status, 1);
    EXPECT_EQ(second->out, "");
    EXPECT_NE(second->err.find("cannot listen on " + address), std::string::npos) << second->err;
  }
}

TEST_F(LabTest, HangingRequestDoesNotKeepTheLabFromStopping) {
  AgentKey key = newAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  ASSERT_TRUE(lab_->Fault("/v1/whoami", {"--hang"}));
  auto hung = curl(*lab_, {.url = lab_->api_url() + "/v1/whoami",
                           .cert = cert,
                           .key = key.key_path,
                           .extra = {"--max-time", "1"}});
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().text().starts_with("curl exit 28")) << hung.error().text();
  auto stopped = lab_->Stop();
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(*stopped, 0);
}

TEST_F(LabTest, PublishedReleaseVerifiesWithTheBundleKey) {
  AgentKey key = newAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  auto none = api("GET", "/v1/agent/release", cert, key.key_path);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(json::parse(none->body)["error"], "no release published");

  std::string binary =
      "\x7f"
      "ELF agent\n\0 bytes";
  binary += std::string(70000, 'x');
  writeFile(scratch_.path() + "/agent.bin", binary);
  writeFile(scratch_.path() + "/tray.bin", "tray");
  auto published = lab_->Run({"publish", lab_->dir(), "--version", "v1.4.2", "--agent",
                              scratch_.path() + "/agent.bin", "--tray",
                              scratch_.path() + "/tray.bin", "--notes", "fixes"});
  ASSERT_TRUE(published) << published.error().text();

  auto release = api("GET", "/v1/agent/release", cert, key.key_path);
  ASSERT_TRUE(release);
  ASSERT_EQ(release->status, 200);
  json envelope = json::parse(release->body);
  auto decode = [](const std::string& text) {
    std::string bytes(text.size(), '\0');
    int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    bytes.resize(std::size_t(length) - std::count(text.begin(), text.end(), '='));
    return bytes;
  };
  std::string manifest_bytes = decode(envelope["manifest"]);
  std::string signature = decode(envelope["signature"]);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_EQ(std::string(envelope["keyId"]).size(), 16u);

  std::string raw = releasePublicKey(lab_->release_public_key_pem());
  base::EvpPkeyPtr public_key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  ASSERT_TRUE(public_key);
  auto verifies = [&](const std::string& message) {
    base::EvpMdCtxPtr context(EVP_MD_CTX_new());
    EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get());
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
  };
  EXPECT_TRUE(verifies(manifest_bytes));
  std::string altered = manifest_bytes;
  altered.back() = ' ';
  EXPECT_FALSE(verifies(altered));

  json manifest = json::parse(manifest_bytes);
  EXPECT_EQ(manifest["version"], "v1.4.2");
  EXPECT_EQ(manifest["channel"], "stable");
  EXPECT_EQ(manifest["notes"], "fixes");
  EXPECT_TRUE(std::string(manifest["publishedAt"]).ends_with("Z"));
  json agent = manifest["artifacts"]["linux/amd64"]["agent"];
  EXPECT_EQ(agent["size"], binary.size());
  EXPECT_EQ(manifest["artifacts"]["linux/amd64"]["tray"]["size"], 4);

  auto download =
      api("GET", "/v1/agent/download/" + std::string(agent["name"]), cert, key.key_path);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, binary);
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(binary.data()), binary.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  EXPECT_EQ(agent["sha256"], hex);
}

TEST_F(LabTest, DownloadServesOnlyPublishedArtifacts) {
  AgentKey key = newAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  writeFile(scratch_.path() + "/agent.bin", "agent");
  ASSERT_TRUE(lab_->Run(
      {"publish", lab_->dir(), "--version", "v1.0.0", "--agent", scratch_.path() + "/agent.bin"}));
  for (const char* path :
       {"/v1/agent/download/../state.json", "/v1/agent/download/..%2Fstate.json",
        "/v1/agent/download/%2E%2E/root.key", "/v1/agent/download/state.json",
        "/v1/agent/download/pelicor-agent-v0.9.0", "/v1/agent/download/../../../../etc/passwd"}) {
    auto reply = curl(*lab_, {.url = lab_->api_url() + path,
                              .cert = cert,
                              .key = key.key_path,
                              .extra = {"--path-as-is"}});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 404) << path;
    EXPECT_EQ(reply->body.find("PRIVATE KEY"), std::string::npos) << path;
    EXPECT_EQ(reply->body.find("tokens"), std::string::npos) << path;
    EXPECT_EQ(reply->body.find("root:"), std::string::npos) << path;
  }
}

// A release with a build for each platform: each entry names its own file, served as published.
TEST_F(LabTest, PublishesABuildPerPlatform) {
  AgentKey key = newAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  writeFile(scratch_.path() + "/amd64.bin", "amd64 agent");
  writeFile(scratch_.path() + "/arm64.bin", "arm64 agent, longer");
  writeFile(scratch_.path() + "/tray.bin", "arm64 tray");
  ASSERT_TRUE(
      lab_->Run({"publish", lab_->dir(), "--version", "v1.5.0", "--agent",
                 scratch_.path() + "/amd64.bin", "--agent-arm64", scratch_.path() + "/arm64.bin",
                 "--tray-arm64", scratch_.path() + "/tray.bin"}));

  auto release = api("GET", "/v1/agent/release", cert, key.key_path);
  ASSERT_TRUE(release);
  ASSERT_EQ(release->status, 200);
  auto manifest_bytes = base::DecodeBase64(std::string(json::parse(release->body)["manifest"]));
  ASSERT_TRUE(manifest_bytes);
  json artifacts = json::parse(*manifest_bytes)["artifacts"];
  ASSERT_EQ(artifacts.size(), 2u) << artifacts.dump();
  struct Case {
    const char* platform;
    const char* name;
    std::string content;
  };
  const Case cases[] = {{"linux/amd64", "pelicor-agent-v1.5.0", "amd64 agent"},
                        {"linux/arm64", "pelicor-agent-v1.5.0-linux-arm64", "arm64 agent, longer"}};
  for (const Case& c : cases) {
    json agent = artifacts[c.platform]["agent"];
    EXPECT_EQ(agent["name"], c.name) << c.platform;
    EXPECT_EQ(agent["size"], c.content.size()) << c.platform;
    auto download = api("GET", "/v1/agent/download/" + std::string(c.name), cert, key.key_path);
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200) << c.platform;
    EXPECT_EQ(download->body, c.content) << c.platform;
  }
  EXPECT_FALSE(artifacts["linux/amd64"].contains("tray"));
  EXPECT_EQ(artifacts["linux/arm64"]["tray"]["name"], "pelicor-tray-v1.5.0-linux-arm64.exe");
}

TEST_F(LabTest, SecretsStayOutOfLogAndState) {
  auto token = lab_->Token(kTenant, kId);
  auto activation = lab_->ActivationKey(kTenant);
  ASSERT_TRUE(token && activation);
  AgentKey first = newAgentKey(scratch_.path(), "first");
  AgentKey second = newAgentKey(scratch_.path(), "second");
  ASSERT_EQ(issue(first, "Bearer " + *token)->status, 201);
  ASSERT_EQ(issue(first, "Bearer " + *token)->status, 403);
  ASSERT_EQ(issue(second, "Activation " + *activation)->status, 201);

  std::string log = lab_->Log();
  EXPECT_NE(log.find("path=/v1/issue status=201"), std::string::npos) << log;
  std::string state = readFile(lab_->dir() + "/state.json");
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
  EXPECT_EQ(reply->out, "127.0.0.1\n");
}

TEST(LabIpv6Test, ServesOnIpv6Loopback) {
  auto lab = labtest::Lab::Start({.echo = true, .echo_answer = "203.0.113.9", .ipv6 = true});
  ASSERT_TRUE(lab) << lab.error().text();
  EXPECT_TRUE((*lab)->ca_url().starts_with("https://[::1]:")) << (*lab)->ca_url();
  EXPECT_TRUE((*lab)->api_url().starts_with("https://[::1]:")) << (*lab)->api_url();
  TempDir scratch;
  AgentKey key = newAgentKey(scratch.path(), "agent");
  auto token = (*lab)->Token(kTenant, kId);
  ASSERT_TRUE(token);
  auto issued = curl(**lab, {.method = "POST",
                             .url = (*lab)->ca_url() + "/v1/issue",
                             .body = issueBody(key.csr),
                             .headers = {"Authorization: Bearer " + *token}});
  ASSERT_TRUE(issued) << issued.error().text();
  ASSERT_EQ(issued->status, 201) << issued->body;
  std::string cert = scratch.path() + "/agent.crt";
  writeFile(cert, json::parse(issued->body)["cert"]);

  auto update = curl(**lab, {.method = "POST",
                             .url = (*lab)->api_url() + "/v1/update",
                             .body = "{}",
                             .cert = cert,
                             .key = key.key_path});
  ASSERT_TRUE(update) << update.error().text();
  json result = json::parse(update->body);
  EXPECT_EQ(result["observed"], "::1");
  EXPECT_EQ(result["ipv6"], "::1");
  EXPECT_FALSE(result.contains("ipv4"));

  auto echo =
      labtest::RunProcess({"curl", "-sS", "--max-time", "20", (*lab)->echo_url() + "/"}, 30s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, "203.0.113.9\n");
}

TEST(RunProcessTest, CollectsOutputStatusAndInput) {
  auto result = labtest::RunProcess({"sh", "-c", "cat; echo err >&2; exit 3"}, 10s, {}, "input");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->exit_status, 3);
  EXPECT_EQ(result->out, "input");
  EXPECT_EQ(result->err, "err\n");

  auto env = labtest::RunProcess({"sh", "-c", "printf %s \"$LAB_TEST_VALUE\""}, 10s,
                                 {"LAB_TEST_VALUE=42"});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out, "42");
}

TEST(RunProcessTest, KillsAProgramThatOutlivesTheTimeout) {
  auto result = labtest::RunProcess({"sleep", "30"}, 200ms);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("timed out"), std::string::npos) << result.error().text();
}

}  // namespace
