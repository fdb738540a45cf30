// Keys and certificates made on the fly for tests of the packages that handle
// them; never linked into the program.
#pragma once

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <string>

#include "base/openssl.h"
#include "base/timetext.h"

namespace mtls::testing {

// Each call generates a new key, RSA of 2048 bits or EC on P-256, so certificates built from
// separate calls never share a key.
inline base::EvpPkeyPtr NewRSAKey() {
  return base::EvpPkeyPtr(EVP_RSA_gen(2048));
}
inline base::EvpPkeyPtr NewECKey() {
  return base::EvpPkeyPtr(EVP_EC_gen("P-256"));
}

// The defaults give a self-signed, non-CA certificate with serial 1, valid from the Unix epoch on.
struct CertificateOptions {
  std::string common_name = "test";
  base::Time not_before = base::Time::FromUnix(0);
  base::Time not_after = base::Time::FromUnix(4102444800);  // 2100-01-01
  bool ca = false;
  long serial = 1;
  // Signs the certificate; the subject's own key when empty (self-signed).
  EVP_PKEY* issuer_key = nullptr;
  // Only its subject name is used, as the issuer name; set issuer_key with it to sign as that
  // issuer.
  X509* issuer = nullptr;
};

inline base::X509Ptr NewCertificate(EVP_PKEY* key, const CertificateOptions& options = {}) {
  base::X509Ptr certificate(X509_new());
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), options.serial);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()),
                             -1, -1, 0);
  // With no issuer, the subject name just filled in also becomes the issuer name, making the
  // certificate self-issued.
  X509_set_issuer_name(certificate.get(),
                       options.issuer ? X509_get_subject_name(options.issuer) : name);
  ASN1_TIME_set(X509_getm_notBefore(certificate.get()), time_t(options.not_before.unix_seconds));
  ASN1_TIME_set(X509_getm_notAfter(certificate.get()), time_t(options.not_after.unix_seconds));
  X509_set_pubkey(certificate.get(), key);
  if (options.ca) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Subject and issuer in the context are both the new certificate, which is enough for
    // basicConstraints because it needs no issuer data.
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:TRUE");
    // X509_add_ext stores its own copy, so the local extension is freed right after.
    X509_add_ext(certificate.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because any later change to a field or extension would invalidate the
  // signature; SHA-256 is used for both key types.
  X509_sign(certificate.get(), options.issuer_key ? options.issuer_key : key, EVP_sha256());
  return certificate;
}

// Copies the memory BIO's contents, since the pointer from BIO_get_mem_data is valid only while
// the BIO lives.
inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, std::size_t(length));
}

inline std::string CertificatePEM(X509* certificate) {
  base::BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), certificate);
  return BioText(out.get());
}

// PKCS#8 "PRIVATE KEY" text.
inline std::string KeyPEM(EVP_PKEY* key) {
  base::BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(out.get());
}

}  // namespace mtls::testing
