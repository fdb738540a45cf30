// The lab's DNS-update API, driven with the curl program: only agents with a
// certificate from the lab's root get in; records, notices, and the published
// releases with their artifacts.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.h"
#include "base/openssl.h"
#include "release/release.h"
#include "support/lab_client.h"

namespace labtest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The test expects api() to fail outright, with no HTTP answer at all. The fault set on /v1/whoami
// would answer 200 to any request that reached it, so a failure there also shows the certificate
// check runs before faults.
TEST_F(LabTest, ApiRefusesConnectionsWithoutAnAgentCertificate) {
  // A self-signed certificate with the right URI is still not from the root.
  std::string key = scratch_.path() + "/self.key";
  std::string cert = scratch_.path() + "/self.pem";
  // Creates a one-day, self-signed P-256 client certificate that carries the agent URI and the
  // clientAuth usage but is not issued by the lab's root.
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
  AgentKey key = NewAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  // The expected name is id, tenant and zone joined by dots, with a trailing dot.
  std::string fqdn = "office-1.acme.lab.pelicor.test.";

  // Before any update the agent has no record, and status answers 404 with the name in its error
  // text.
  auto missing = api("GET", "/v1/status", cert, key.key_path);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body), json({{"error", "no record for " + fqdn}}));

  // "2001:DB8:0:0::1" is a non-canonical spelling; the reply and the status both show the
  // canonical "2001:db8::1".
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
  // The observed address is loopback because the client connects from the same host.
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

  // Sending the same addresses again must report no change, keep changedAt, and move updatedAt
  // later. The two times are compared as texts.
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
  // The records listing shows "-" for the empty ipv6 slot.
  EXPECT_TRUE(records->starts_with(fqdn + " 127.0.0.1 - ")) << *records;

  auto whoami = api("GET", "/v1/whoami", cert, key.key_path);
  ASSERT_TRUE(whoami);
  EXPECT_EQ(json::parse(whoami->body),
            json({{"fqdn", fqdn}, {"observed", "127.0.0.1"}, {"observedPublic", false}}));

  // A delete answers 204. After it, both status and a second delete answer 404.
  auto removed = api("DELETE", "/v1/record", cert, key.key_path);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204);
  EXPECT_EQ(api("GET", "/v1/status", cert, key.key_path)->status, 404);
  EXPECT_EQ(api("DELETE", "/v1/record", cert, key.key_path)->status, 404);
}

TEST_F(LabTest, UpdateRefusesAddressesOfTheWrongFamily) {
  AgentKey key = NewAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  // Cases in order: IPv6 given as ipv4; IPv4 given as ipv6; an IPv4-mapped IPv6 address; an IPv4
  // with a leading-zero octet; a number instead of a string; and a JSON array instead of an
  // object.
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
  AgentKey key = NewAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  // Notices are set per tenant. An update body of "{}" is still accepted, taking the peer address.
  ASSERT_TRUE(lab_->Run({"notice", lab_->dir(), "--tenant", kTenant, "trial ends soon"}));
  auto warned = api("POST", "/v1/update", cert, key.key_path, "{}");
  ASSERT_TRUE(warned);
  EXPECT_EQ(json::parse(warned->body)["warning"], "trial ends soon");

  // Once the notice is cleared, the reply carries no warning member at all.
  ASSERT_TRUE(lab_->Run({"notice", lab_->dir(), "--tenant", kTenant, "--clear"}));
  auto quiet = api("POST", "/v1/update", cert, key.key_path, "{}");
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(json::parse(quiet->body).contains("warning"));
}

TEST_F(LabTest, PublishedReleaseVerifiesWithTheBundleKey) {
  AgentKey key = NewAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  // Before anything is published, the release route answers 404.
  auto none = api("GET", "/v1/agent/release", cert, key.key_path);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(json::parse(none->body)["error"], "no release published");

  std::string binary =
      "\x7f"
      "ELF agent\n\0 bytes";
  // More than 70000 bytes, larger than one 64 KiB download chunk, so serving the file takes
  // several content-provider calls.
  binary += std::string(70000, 'x');
  WriteFile(scratch_.path() + "/agent.bin", binary);
  WriteFile(scratch_.path() + "/tray.bin", "tray");
  auto published = lab_->Run({"publish", lab_->dir(), "--version", "v1.4.2", "--agent",
                              scratch_.path() + "/agent.bin", "--tray",
                              scratch_.path() + "/tray.bin", "--notes", "fixes"});
  ASSERT_TRUE(published) << published.error().text();

  auto release = api("GET", "/v1/agent/release", cert, key.key_path);
  ASSERT_TRUE(release);
  ASSERT_EQ(release->status, 200);
  json envelope = json::parse(release->body);
  // EVP_DecodeBlock returns a multiple of three bytes, counting padding as zero bytes. Subtracting
  // the '=' count trims them: "dHJheQ==" decodes to 6 bytes, minus 2 gives the 4 bytes of "tray".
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
  // An Ed25519 signature is 64 bytes, and the key id must be 16 characters.
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_EQ(std::string(envelope["keyId"]).size(), 16u);

  std::string raw = ReleasePublicKey(lab_->release_public_key_pem());
  // The raw Ed25519 public key is built from the lab's release key. Verifying with it checks the
  // envelope independently of the release library.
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
  // Changing the last byte must make the signature fail, so the signature covers the whole
  // manifest.
  std::string altered = manifest_bytes;
  altered.back() = ' ';
  EXPECT_FALSE(verifies(altered));

  json manifest = json::parse(manifest_bytes);
  EXPECT_EQ(manifest["version"], "v1.4.2");
  EXPECT_EQ(manifest["channel"], "stable");
  EXPECT_EQ(manifest["notes"], "fixes");
  EXPECT_TRUE(std::string(manifest["publishedAt"]).ends_with("Z"));
  // Artifacts are keyed by platform, then by role; each entry carries its name, size and sha256.
  json agent = manifest["artifacts"]["linux/amd64"]["agent"];
  EXPECT_EQ(agent["size"], binary.size());
  EXPECT_EQ(manifest["artifacts"]["linux/amd64"]["tray"]["size"], 4);

  auto download =
      api("GET", "/v1/agent/download/" + std::string(agent["name"]), cert, key.key_path);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  // The streamed body must equal the published file exactly, across all its chunks.
  EXPECT_EQ(download->body, binary);
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(binary.data()), binary.size(), digest);
  std::string hex;
  // Builds the lowercase hex form that the manifest's sha256 member is compared with.
  for (unsigned char byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  EXPECT_EQ(agent["sha256"], hex);
}

TEST_F(LabTest, DownloadServesOnlyPublishedArtifacts) {
  AgentKey key = NewAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  WriteFile(scratch_.path() + "/agent.bin", "agent");
  ASSERT_TRUE(lab_->Run(
      {"publish", lab_->dir(), "--version", "v1.0.0", "--agent", scratch_.path() + "/agent.bin"}));
  // Cases: parent-directory paths, raw and percent-encoded; a state file name; an unpublished
  // agent name; and a deep system path. Each must get 404, and the body must contain no key, token
  // or password-file text.
  for (const char* path :
       {"/v1/agent/download/../state.json", "/v1/agent/download/..%2Fstate.json",
        "/v1/agent/download/%2E%2E/root.key", "/v1/agent/download/state.json",
        "/v1/agent/download/pelicor-agent-v0.9.0", "/v1/agent/download/../../../../etc/passwd"}) {
    auto reply = Curl(*lab_, {.url = lab_->api_url() + path,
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
  AgentKey key = NewAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  // "--agent" gives the amd64 build its plain name, while the arm64 flags give platform-suffixed
  // names. The tray is published only for arm64.
  WriteFile(scratch_.path() + "/amd64.bin", "amd64 agent");
  WriteFile(scratch_.path() + "/arm64.bin", "arm64 agent, longer");
  WriteFile(scratch_.path() + "/tray.bin", "arm64 tray");
  ASSERT_TRUE(
      lab_->Run({"publish", lab_->dir(), "--version", "v1.5.0", "--agent",
                 scratch_.path() + "/amd64.bin", "--agent-arm64", scratch_.path() + "/arm64.bin",
                 "--tray-arm64", scratch_.path() + "/tray.bin"}));

  auto release = api("GET", "/v1/agent/release", cert, key.key_path);
  ASSERT_TRUE(release);
  ASSERT_EQ(release->status, 200);
  // Here the manifest is decoded with base::DecodeBase64 rather than the hand-written decoder of
  // the test above.
  auto manifest_bytes = base::DecodeBase64(std::string(json::parse(release->body)["manifest"]));
  ASSERT_TRUE(manifest_bytes);
  json artifacts = json::parse(*manifest_bytes)["artifacts"];
  // Exactly two platform entries are expected, one per build.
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
  // No amd64 tray was published, so that entry has no tray member.
  EXPECT_FALSE(artifacts["linux/amd64"].contains("tray"));
  EXPECT_EQ(artifacts["linux/arm64"]["tray"]["name"], "pelicor-tray-v1.5.0-linux-arm64.exe");
}

}  // namespace
}  // namespace labtest
