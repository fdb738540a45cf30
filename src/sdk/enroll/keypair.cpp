/*
 * Pairs a PEM certificate chain with its private key and encodes keys back to PEM. Both keyPair
 * overloads end in the one that takes a parsed key; the text overload first extracts the first
 * private-key block. That overload collects every certificate in order, checks through validity
 * that both dates of the leaf parse, and requires the leaf's public key to equal the key before
 * storing it in the pair.
 */
#include "sdk/enroll/keypair.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <chrono>
#include <ctime>

#include "sdk/mtls/mtls.h"

namespace enroll {
namespace {

bool isPrivateKeyType(std::string_view type) {
  // Matches PKCS#8 "PRIVATE KEY" and typed forms such as "RSA PRIVATE KEY" or "EC PRIVATE KEY".
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

base::Result<base::EvpPkeyPtr> parsePrivateKey(std::string_view key_pem) {
  // Blocks of other types before the key are skipped, but a malformed block ahead of it fails the
  // parse; only the first private-key block is used.
  for (const mtls::PEMBlock& block : mtls::PEMBlocks(key_pem)) {
    if (block.malformed)
      return base::Fail("malformed PEM block in key data");
    if (!isPrivateKeyType(block.type))
      continue;
    // A block that carries PEM headers is refused rather than decrypted.
    if (block.has_headers)
      return base::Fail("parse private key: encrypted keys are not supported");
    const auto* cursor = reinterpret_cast<const unsigned char*>(block.bytes.data());
    // d2i_AutoPrivateKey works out the key type from the DER, so PKCS#1 and PKCS#8 blocks both
    // decode.
    base::EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &cursor, long(block.bytes.size())));
    if (!key)
      return base::Fail(base::OpenSslError("parse private key"));
    return key;
  }
  return base::Fail("no private key found in key data");
}

base::Result<base::Time> convertTime(const ASN1_TIME* time, const char* which) {
  auto converted = base::TimeFromAsn1(time);
  if (!converted)
    return base::Fail(std::string("parse certificate: invalid ") + which);
  return converted;
}

}  // namespace

base::Result<base::http::Certificate> keyPair(std::string_view certificate_pem,
                                              base::EvpPkeyPtr key) {
  base::http::Certificate pair;
  // Non-certificate blocks, such as a key in the same text, are skipped; certificates keep their
  // order in the chain.
  for (const mtls::PEMBlock& block : mtls::PEMBlocks(certificate_pem)) {
    if (block.malformed)
      return base::Fail("malformed PEM block in certificate data");
    if (block.type != "CERTIFICATE")
      continue;
    pair.chain.push_back(TRY(base::ParseCertificate(block.bytes)));
  }
  if (pair.chain.empty())
    return base::Fail("no certificate found in certificate data");
  // Only checks that both dates parse; an expired or not yet valid certificate still passes.
  TRY(validity(pair.leaf()));
  if (EVP_PKEY_eq(X509_get0_pubkey(pair.leaf()), key.get()) != 1) {
    // Clears any entries EVP_PKEY_eq left on the OpenSSL error queue so they are not reported with
    // a later, unrelated OpenSSL failure.
    ERR_clear_error();
    return base::Fail("private key does not match public key");
  }
  pair.key = std::move(key);
  return pair;
}

base::Result<base::http::Certificate> keyPair(std::string_view certificate_pem,
                                              std::string_view key_pem) {
  base::EvpPkeyPtr key = TRY(parsePrivateKey(key_pem));
  return keyPair(certificate_pem, std::move(key));
}

base::Result<Validity> validity(const X509* certificate) {
  return Validity{.not_before = TRY(convertTime(X509_get0_notBefore(certificate), "notBefore")),
                  .not_after = TRY(convertTime(X509_get0_notAfter(certificate), "notAfter"))};
}

base::Result<std::string> privateKeyPEM(EVP_PKEY* key) {
  base::BioPtr out(BIO_new(BIO_s_mem()));
  // The traditional form of an RSA key is PKCS#1, "RSA PRIVATE KEY".
  if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return base::Fail(base::OpenSslError("encode private key"));
  }
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's buffer with no terminator, so the text is copied by its
  // explicit length before out is freed.
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, std::size_t(length));
}

}  // namespace enroll
