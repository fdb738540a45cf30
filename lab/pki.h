// The lab's certificate and key handling: the root CA in the platform-root form,
// the server certificate of the lab's TLS services, client certificates issued
// for signing requests, and the Ed25519 release key with its public key bundle.
//
//   auto key = TRY(GenerateEcKey("P-384"));
//   auto root = TRY(CreateRootCertificate(key.get(), {.organization = "Pelicor Lab", ...}));
//   std::string pem = TRY(CertificatePem(root.get()));
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/openssl.h"
#include "base/timetext.h"

namespace lab {

base::Result<base::EvpPkeyPtr> GenerateEcKey(const char* curve);
base::Result<base::EvpPkeyPtr> GenerateEd25519Key();

struct RootOptions {
  std::string organization;
  std::string common_name;
  base::Time not_before;
  base::Duration lifetime;
};
// A self-signed CA certificate with exactly three extensions: key usage
// (critical; certificate and CRL signing), basic constraints (critical; CA,
// path length 1) and a subject key identifier. Signed with ECDSA-SHA384.
base::Result<base::X509Ptr> CreateRootCertificate(EVP_PKEY* key, const RootOptions& options);

struct ServerOptions {
  std::string organization;
  std::string common_name;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> dns_names;
  base::Time not_before;
  base::Duration lifetime;
};
base::Result<base::X509Ptr> CreateServerCertificate(EVP_PKEY* key, X509* root, EVP_PKEY* root_key,
                                                    const ServerOptions& options);

struct ClientOptions {
  std::string uri;  // the only subject alternative name
  base::Time not_before;
  base::Duration lifetime;
};
// A client certificate for `public_key`: empty subject, the URI as the only
// (therefore critical) subject alternative name, clientAuth, digitalSignature.
base::Result<base::X509Ptr> IssueClientCertificate(EVP_PKEY* public_key, X509* root,
                                                   EVP_PKEY* root_key,
                                                   const ClientOptions& options);

// Parses one PEM certificate request and checks its self-signature.
base::Result<base::X509ReqPtr> ParseSigningRequest(std::string_view pem);
// Rejects keys too weak to certify (RSA below 2048 bits, unknown key types).
base::Result<void> CheckKeyStrength(EVP_PKEY* key);

base::Result<std::string> CertificatePem(X509* cert);
base::Result<std::string> PrivateKeyPem(EVP_PKEY* key);
base::Result<base::X509Ptr> ParseCertificatePem(std::string_view pem);
base::Result<base::EvpPkeyPtr> ParsePrivateKeyPem(std::string_view pem);

// Lowercase hexadecimal without leading zeros, as serials are written elsewhere.
std::string SerialHex(const X509* cert);
// The URI subject alternative names of the certificate, in order.
std::vector<std::string> UriNames(const X509* cert);
base::Time NotBefore(const X509* cert);
base::Time NotAfter(const X509* cert);

// Verifies `leaf` (with `untrusted` intermediates) against `root` for client
// authentication at the current time; the error names OpenSSL's reason.
base::Result<void> VerifyClientCertificate(X509* leaf, STACK_OF(X509) * untrusted, X509* root);

base::Result<std::string> Ed25519PublicKey(EVP_PKEY* key);  // the 32 raw bytes
base::Result<std::string> SignEd25519(EVP_PKEY* key, std::string_view message);
// A PEM block of type "OLVENAR RELEASE PUBLIC KEY" holding the raw key bytes.
base::Result<std::string> ReleasePublicKeyPem(std::string_view raw_key);

std::string Sha256(std::string_view data);  // the 32 raw bytes
std::string Hex(std::string_view bytes);
base::Result<std::string> RandomBytes(std::size_t count);

}  // namespace lab
