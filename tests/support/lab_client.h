// Talking to a running lab as an agent does, for the lab's own tests: an agent's
// key and signing request, requests with the curl program (a client that shares
// no code with the lab), and a fixture that starts a lab for every test.
//
//   TEST_F(LabTest, X) {
//     AgentKey key = NewAgentKey(scratch_.path(), "agent");
//     std::string cert = enroll(key);
//     auto reply = api("GET", "/v1/status", cert, key.key_path);
//   }
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/openssl.h"
#include "release/release.h"
#include "support/lab_process.h"
#include "support/temp_dir.h"

namespace labtest {

using testsupport::ReadFile;
using testsupport::TempDir;

inline constexpr const char* kTenant = "acme";
inline constexpr const char* kId = "office-1";
inline constexpr const char* kUri = "spiffe://olvenar.net/t/acme/pel/agent/office-1";

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The one key of a release key bundle file, as its raw bytes; empty when the
// file holds no such bundle.
inline std::string ReleasePublicKey(const std::string& path) {
  auto keys = release::ParsePublicKeysPEM(ReadFile(path));
  if (!keys || keys->size() != 1)
    return "";
  return std::string(keys->front().begin(), keys->front().end());
}

// A key pair on disk and a certificate request for it, as an agent makes them.
struct AgentKey {
  std::string key_path;
  std::string csr;
};

inline AgentKey NewAgentKey(const std::string& dir, const std::string& name, bool rsa = false) {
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
  WriteFile(agent.key_path, text(pem.get()));
  return agent;
}

inline base::X509Ptr ParseCertificate(const std::string& pem) {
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
inline base::Result<Reply> Curl(const Lab& lab, const Call& call) {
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
  auto result = RunProcess(argv, std::chrono::seconds(30), {}, call.body.value_or(""));
  if (!result)
    return std::unexpected(result.error());
  if (result->exit_status != 0) {
    return base::Fail("curl exit " + std::to_string(result->exit_status) + ": " + result->err);
  }
  std::size_t newline = result->out.rfind('\n');
  return Reply{std::stoi(result->out.substr(newline + 1)), result->out.substr(0, newline)};
}

inline std::string IssueBody(const std::string& csr, const std::string& uri = kUri) {
  return nlohmann::json{{"csr", csr}, {"uri", uri}, {"dnsNames", nullptr}}.dump();
}

// A lab serving the CA, the API and the echo service, issuing certificates of 30
// seconds, and a scratch directory, for each test.
class LabTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = Lab::Start({.cert_lifetime = "30s", .echo = true});
    ASSERT_TRUE(started) << started.error().text();
    lab_ = std::move(*started);
    ASSERT_FALSE(scratch_.path().empty());
  }

  base::Result<Reply> issue(const AgentKey& key, const std::string& authorization,
                            const std::string& uri = kUri) {
    Call call{
        .method = "POST", .url = lab_->ca_url() + "/v1/issue", .body = IssueBody(key.csr, uri)};
    if (!authorization.empty())
      call.headers.push_back("Authorization: " + authorization);
    return Curl(*lab_, call);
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
    WriteFile(path, nlohmann::json::parse(reply->body, nullptr, false).value("cert", ""));
    return path;
  }

  base::Result<Reply> api(const std::string& method, const std::string& path,
                          const std::string& cert, const std::string& key,
                          std::optional<std::string> body = std::nullopt) {
    return Curl(*lab_, {.method = method,
                        .url = lab_->api_url() + path,
                        .body = std::move(body),
                        .cert = cert,
                        .key = key});
  }

  TempDir scratch_;
  std::unique_ptr<Lab> lab_;
};

}  // namespace labtest
