// The lab's certificate authority, driven with the curl program: issuing for a
// token (once), an activation key and the current certificate, the refusals of
// every other credential and of malformed requests, and revocation.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/openssl.h"
#include "support/lab_client.h"

namespace labtest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(LabTest, IssuesLeafForTokenAndRefusesItsReuse) {
  // The first agent key is RSA, so issuing is also exercised for a non-EC key.
  AgentKey key = NewAgentKey(scratch_.path(), "agent", /*rsa=*/true);
  auto token = lab_->Token(kTenant, kId);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_TRUE(token->starts_with("olvtok_"));
  // The prefix is 7 characters and is followed by 32 hex digits, which are the 16 random bytes
  // that newSecret encodes.
  EXPECT_EQ(token->size(), 7u + 32u);

  auto reply = issue(key, "Bearer " + *token);
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->status, 201) << reply->body;
  json answer = json::parse(reply->body);
  EXPECT_EQ(answer["chain"], "");
  base::X509Ptr leaf = ParseCertificate(answer["cert"]);
  ASSERT_TRUE(leaf);

  base::X509Ptr root = ParseCertificate(ReadFile(lab_->root_pem()));
  // X509_verify returns 1 only when the leaf's signature checks against the root's public key.
  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(root.get())), 1);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.get()), nullptr);
  ASSERT_NE(serial, nullptr);
  // The serial must be a positive integer; a negative or zero serial would be refused by strict
  // verifiers.
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_FALSE(BN_is_zero(serial));
  BN_free(serial);
  int days = -1, seconds = -1;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(leaf.get()),
                           X509_get0_notAfter(leaf.get())),
            1);
  // The validity from notBefore to notAfter must be exactly 0 days and 30 seconds, the lifetime
  // this fixture's lab issues with.
  EXPECT_EQ(days, 0);
  EXPECT_EQ(seconds, 30);
  EXPECT_TRUE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_CLIENT);
  // Key usage must be digital signature and nothing else, and extended key usage must include TLS
  // client auth.
  EXPECT_EQ(X509_get_key_usage(leaf.get()), unsigned(KU_DIGITAL_SIGNATURE));
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  // The leaf must carry exactly one subject alternative name, a URI equal to the agent URI that
  // was requested.
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_URI);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(
                ASN1_STRING_get0_data(name->d.uniformResourceIdentifier))),
            kUri);
  GENERAL_NAMES_free(names);
  EXPECT_NE(X509_get0_authority_key_id(leaf.get()), nullptr);

  // A fresh key shows that the second refusal comes from the spent token, not from the repeated
  // CSR.
  AgentKey second = NewAgentKey(scratch_.path(), "second");
  auto reused = issue(second, "Bearer " + *token);
  ASSERT_TRUE(reused) << reused.error().text();
  EXPECT_EQ(reused->status, 403);
  // Plain-text refusals end with a newline, so the body is compared in full, including it.
  EXPECT_EQ(reused->body, "enrollment token already used\n");
}

TEST_F(LabTest, RefusesIssueWithoutValidCredential) {
  AgentKey key = NewAgentKey(scratch_.path(), "agent");
  auto other_agent = lab_->Token(kTenant, "office-2");
  auto other_tenant = lab_->Token("globex", kId);
  auto foreign_key = lab_->ActivationKey("globex");
  // Each credential here is real but belongs to another agent or tenant, so only the binding is
  // wrong.
  ASSERT_TRUE(other_agent && other_tenant && foreign_key);
  struct Case {
    std::string authorization;
    int status;
    std::string reason;
  };
  // Each case pairs an Authorization header with the expected status and the start of the refusal
  // text. An empty header falls through to renewal, which finds no certificate.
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
    // Only the start of the body is compared, because some messages go on with further hints.
    EXPECT_TRUE(reply->body.starts_with(c.reason)) << reply->body;
  }
  // A refused token is not used up.
  auto reply =
      issue(key, "Bearer " + *other_agent, "spiffe://olvenar.net/t/acme/pel/agent/office-2");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201) << reply->body;
}

TEST_F(LabTest, RefusesMalformedIssueRequests) {
  AgentKey key = NewAgentKey(scratch_.path(), "agent");
  auto activation = lab_->ActivationKey(kTenant);
  ASSERT_TRUE(activation);
  // Flipping one character in the middle of the CSR's PEM between A and B corrupts its encoding or
  // its signature, so it must be refused with a "csr: " prefix.
  std::string tampered = key.csr;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string body;
    std::string reason;
  };
  // The URI cases break the accepted shape in one spot each: a foreign trust domain, an uppercase
  // tenant, a path segment other than agent, and an id that starts with a hyphen.
  const Case cases[] = {
      {"not json", "request body is not a JSON object"},
      {json{{"uri", kUri}}.dump(), "request has no \"csr\" string"},
      {IssueBody(key.csr, "spiffe://example.org/t/acme/pel/agent/office-1"), "uri "},
      {IssueBody(key.csr, "spiffe://olvenar.net/t/Acme/pel/agent/office-1"), "uri "},
      {IssueBody(key.csr, "spiffe://olvenar.net/t/acme/pel/service/office-1"), "uri "},
      {IssueBody(key.csr, "spiffe://olvenar.net/t/acme/pel/agent/-x"), "uri "},
      {IssueBody("garbage"), "csr: "},
      {IssueBody(tampered), "csr: "},
      {json{{"csr", key.csr}, {"uri", kUri}, {"dnsNames", {"x.example"}}}.dump(), "DNS names"},
  };
  for (const Case& c : cases) {
    // Every request carries a valid activation key of the tenant, so each 400 is due to the body
    // alone.
    auto reply = Curl(*lab_, {.method = "POST",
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
  // One activation key serves two different agent ids of its tenant, in contrast to a token, which
  // is spent on first use.
  for (const char* id : {"office-1", "office-2"}) {
    AgentKey key = NewAgentKey(scratch_.path(), id);
    auto reply = issue(key, "Activation " + *activation,
                       std::string("spiffe://olvenar.net/t/acme/pel/agent/") + id);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 201) << reply->body;
  }
}

TEST_F(LabTest, RenewsWithTheCurrentCertificate) {
  AgentKey first = NewAgentKey(scratch_.path(), "first");
  std::string cert = enroll(first);
  AgentKey next = NewAgentKey(scratch_.path(), "next");

  // Renewal sends no Authorization header; the old certificate and its key prove identity, while
  // the CSR carries the new key.
  auto renewed = Curl(*lab_, {.method = "POST",
                              .url = lab_->ca_url() + "/v1/issue",
                              .body = IssueBody(next.csr),
                              .cert = cert,
                              .key = first.key_path});
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(renewed->status, 201) << renewed->body;

  auto other = Curl(*lab_, {.method = "POST",
                            .url = lab_->ca_url() + "/v1/issue",
                            .body = IssueBody(next.csr, "spiffe://olvenar.net/t/acme/pel/agent/x"),
                            .cert = cert,
                            .key = first.key_path});
  ASSERT_TRUE(other) << other.error().text();
  // The current certificate cannot be used to obtain a certificate for another agent URI.
  EXPECT_EQ(other->status, 403);
  EXPECT_EQ(other->body, "client certificate is for " + std::string(kUri) +
                             ", not spiffe://olvenar.net/t/acme/pel/agent/x\n");
}

TEST_F(LabTest, RevokedCertificateIsRefusedEverywhere) {
  AgentKey key = NewAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);

  // A DELETE without a client certificate has nothing to revoke and gets 401.
  auto anonymous = Curl(*lab_, {.method = "DELETE", .url = lab_->ca_url() + "/v1/cert"});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);

  auto revoked = Curl(
      *lab_,
      {.method = "DELETE", .url = lab_->ca_url() + "/v1/cert", .cert = cert, .key = key.key_path});
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_EQ(revoked->status, 204);

  // After revocation the API service also refuses the certificate, reporting "revoked" in its JSON
  // error.
  auto update = api("POST", "/v1/update", cert, key.key_path, "{}");
  ASSERT_TRUE(update) << update.error().text();
  EXPECT_EQ(update->status, 403);
  EXPECT_NE(std::string(json::parse(update->body)["error"]).find("revoked"), std::string::npos);

  AgentKey next = NewAgentKey(scratch_.path(), "next");
  // Renewal with the revoked certificate must fail too, so a revoked agent cannot get a fresh
  // certificate.
  auto renewal = Curl(*lab_, {.method = "POST",
                              .url = lab_->ca_url() + "/v1/issue",
                              .body = IssueBody(next.csr),
                              .cert = cert,
                              .key = key.key_path});
  ASSERT_TRUE(renewal);
  EXPECT_EQ(renewal->status, 403);
  EXPECT_NE(renewal->body.find("revoked"), std::string::npos) << renewal->body;
}

}  // namespace
}  // namespace labtest
