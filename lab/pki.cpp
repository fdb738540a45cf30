/*
 * Issues and reads the lab's X.509 certificates and keys with OpenSSL, and provides the Ed25519
 * signing, SHA-256, hex and random bytes that releases need. Every certificate starts in
 * newCertificate, which sets version 3, a random serial, the validity window, the public key and
 * an optional issuer name. The public creators then add the subject and extensions and sign with
 * SHA-384 using the issuer's key. OpenSSL objects are owned by base smart pointers, and failures
 * come back as base::Result errors carrying OpenSSL's error text. PEM text is written and read
 * through memory BIOs.
 */
#include "lab/pki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>

namespace lab {
namespace {

using base::Error;
using base::Fail;
using base::OpenSslError;
using base::Result;

using ExtensionPtr = base::X509ExtensionPtr;
using base::BignumPtr;
using base::GeneralNamesPtr;
using StoreCtxPtr = base::X509StoreCtxPtr;

// BIO_get_mem_data returns the byte count and points data into the BIO's own buffer. The text is
// therefore copied before the BIO is freed, and an empty BIO gives an empty string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, std::size_t(length)) : std::string();
}

base::BioPtr readBio(std::string_view text) {
  // BIO_new_mem_buf wraps the bytes read-only without copying them, so text must stay alive while
  // the BIO is read.
  return base::BioPtr(BIO_new_mem_buf(text.data(), int(text.size())));
}

std::time_t toTimeT(const base::Time& t) {
  return std::time_t(t.unix_seconds);
}

Result<void> setValidity(X509* cert, const base::Time& not_before, base::Duration lifetime) {
  // not_after is not_before plus lifetime; 90 days after unix second 0 gives unix second
  // 7,776,000.
  base::Time not_after = not_before + lifetime;
  if (ASN1_TIME_set(X509_getm_notBefore(cert), toTimeT(not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), toTimeT(not_after)) == nullptr) {
    return Fail(OpenSslError("set validity"));
  }
  return {};
}

// Random, positive and never zero: 127 bits leave room for the sign bit.
Result<void> setRandomSerial(X509* cert) {
  std::string bytes = TRY(RandomBytes(16));
  // Byte 0 is the most significant. Clearing its top bit keeps the DER integer positive, and
  // setting its low bit makes the serial nonzero: 0xff becomes 0x7f, and 0x00 becomes 0x01.
  bytes[0] = char((bytes[0] & 0x7f) | 0x01);
  BignumPtr number(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), nullptr));
  if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) == nullptr) {
    return Fail(OpenSslError("set serial"));
  }
  return {};
}

Result<void> setSubject(X509* cert, std::string_view organization, std::string_view common_name) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Each entry is appended at the end (loc -1) as UTF-8, so the subject reads O then CN.
  auto add = [&](const char* field, std::string_view value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      int(value.size()), -1, 0) == 1;
  };
  if (!add("O", organization) || !add("CN", common_name))
    return Fail(OpenSslError("set subject"));
  return {};
}

Result<void> addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  // No config database is attached, so values must be literal. The issuer and subject in the
  // context let "hash" and "keyid:always" be computed from the real keys.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  // The value uses OpenSSL config syntax, such as "critical,CA:TRUE,pathlen:1".
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) {
    return Fail(OpenSslError(std::string("add extension ") + OBJ_nid2sn(nid)));
  }
  return {};
}

// A version 3 certificate with serial, validity and public key set, issued by
// `issuer` (or by itself when issuer is null).
Result<base::X509Ptr> newCertificate(EVP_PKEY* public_key, X509* issuer,
                                     const base::Time& not_before, base::Duration lifetime) {
  base::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return Fail(OpenSslError("new certificate"));
  }
  TRY(setRandomSerial(cert.get()));
  TRY(setValidity(cert.get(), not_before, lifetime));
  if (X509_set_pubkey(cert.get(), public_key) != 1)
    return Fail(OpenSslError("set public key"));
  // With a null issuer the issuer name is left unset; CreateRootCertificate copies it from the
  // subject once that exists.
  if (issuer != nullptr && X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1) {
    return Fail(OpenSslError("set issuer"));
  }
  return cert;
}

Result<void> sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha384()) <= 0)
    return Fail(OpenSslError("sign certificate"));
  return {};
}

}  // namespace

Result<base::EvpPkeyPtr> GenerateEcKey(const char* curve) {
  base::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!key)
    return Fail(OpenSslError(std::string("generate ") + curve + " key"));
  return key;
}

Result<base::EvpPkeyPtr> GenerateEd25519Key() {
  base::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key)
    return Fail(OpenSslError("generate Ed25519 key"));
  return key;
}

Result<base::X509Ptr> CreateRootCertificate(EVP_PKEY* key, const RootOptions& options) {
  // The root is created without an issuer. Its own subject must be set before it is copied into
  // the issuer name.
  base::X509Ptr cert = TRY(newCertificate(key, nullptr, options.not_before, options.lifetime));
  TRY(setSubject(cert.get(), options.organization, options.common_name));
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) {
    return Fail(OpenSslError("set issuer"));
  }
  // The root may sign certificates and CRLs. pathlen 1 allows at most one intermediate CA below
  // it.
  TRY(addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  TRY(addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:1"));
  TRY(addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
  // The root is signed with its own key, which makes it self-signed.
  TRY(sign(cert.get(), key));
  return cert;
}

Result<base::X509Ptr> CreateServerCertificate(EVP_PKEY* key, X509* root, EVP_PKEY* root_key,
                                              const ServerOptions& options) {
  base::X509Ptr cert = TRY(newCertificate(key, root, options.not_before, options.lifetime));
  TRY(setSubject(cert.get(), options.organization, options.common_name));
  std::string names;
  for (const std::string& ip : options.ip_addresses) {
    names += (names.empty() ? "IP:" : ",IP:") + ip;
  }
  for (const std::string& dns : options.dns_names) {
    names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  }
  TRY(addExtension(cert.get(), root, NID_basic_constraints, "critical,CA:FALSE"));
  TRY(addExtension(cert.get(), root, NID_key_usage, "critical,digitalSignature"));
  TRY(addExtension(cert.get(), root, NID_ext_key_usage, "serverAuth"));
  TRY(addExtension(cert.get(), root, NID_subject_alt_name, names));
  TRY(addExtension(cert.get(), root, NID_subject_key_identifier, "hash"));
  // keyid:always copies the root's subject key identifier and makes adding the extension fail if
  // the root has none. CreateRootCertificate gives the root one.
  TRY(addExtension(cert.get(), root, NID_authority_key_identifier, "keyid:always"));
  TRY(sign(cert.get(), root_key));
  return cert;
}

Result<base::X509Ptr> IssueClientCertificate(EVP_PKEY* public_key, X509* root, EVP_PKEY* root_key,
                                             const ClientOptions& options) {
  // No subject is set, so the URI alternative name is the certificate's only identity. public_key
  // is the only key material taken from the caller.
  base::X509Ptr cert = TRY(newCertificate(public_key, root, options.not_before, options.lifetime));
  TRY(addExtension(cert.get(), root, NID_basic_constraints, "critical,CA:FALSE"));
  TRY(addExtension(cert.get(), root, NID_key_usage, "critical,digitalSignature"));
  TRY(addExtension(cert.get(), root, NID_ext_key_usage, "clientAuth"));
  // An empty subject makes the alternative name the only name, so it must be critical.
  TRY(addExtension(cert.get(), root, NID_subject_alt_name, "critical,URI:" + options.uri));
  TRY(addExtension(cert.get(), root, NID_subject_key_identifier, "hash"));
  TRY(addExtension(cert.get(), root, NID_authority_key_identifier, "keyid:always"));
  TRY(sign(cert.get(), root_key));
  return cert;
}

Result<base::X509ReqPtr> ParseSigningRequest(std::string_view pem) {
  base::BioPtr bio = readBio(pem);
  // Only the first certificate request in the PEM text is read.
  base::X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!request)
    return Fail(OpenSslError("parse certificate request"));
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  if (key == nullptr)
    return Fail(OpenSslError("certificate request public key"));
  // The signature is checked against the request's own public key, which proves the sender holds
  // the matching private key. Key strength is left to CheckKeyStrength.
  if (X509_REQ_verify(request.get(), key) != 1) {
    return Fail(OpenSslError("certificate request signature does not verify"));
  }
  return request;
}

Result<void> CheckKeyStrength(EVP_PKEY* key) {
  // A P-256 key reports 256 bits and passes, while RSA 1024 fails. Ed25519 passes at any size, and
  // other key types such as DSA are refused.
  int bits = EVP_PKEY_get_bits(key);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      if (bits < 2048)
        return Fail("RSA key of " + std::to_string(bits) + " bits is too weak");
      return {};
    case EVP_PKEY_EC:
      if (bits < 256)
        return Fail("EC key of " + std::to_string(bits) + " bits is too weak");
      return {};
    case EVP_PKEY_ED25519:
      return {};
    default:
      return Fail("unsupported key type");
  }
}

Result<std::string> CertificatePem(X509* cert) {
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return Fail(OpenSslError("encode cert"));
  return bioText(bio.get());
}

Result<std::string> PrivateKeyPem(EVP_PKEY* key) {
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(OpenSslError("encode private key"));
  }
  return bioText(bio.get());
}

Result<base::X509Ptr> ParseCertificatePem(std::string_view pem) {
  base::BioPtr bio = readBio(pem);
  base::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert)
    return Fail(OpenSslError("parse certificate"));
  return cert;
}

Result<base::EvpPkeyPtr> ParsePrivateKeyPem(std::string_view pem) {
  base::BioPtr bio = readBio(pem);
  base::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key)
    return Fail(OpenSslError("parse private key"));
  return key;
}

std::string SerialHex(const X509* cert) {
  // A serial that cannot be converted, or a failed hex conversion, gives "<nil>" rather than an
  // error.
  BignumPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!number)
    return "<nil>";
  char* hex = BN_bn2hex(number.get());
  if (hex == nullptr)
    return "<nil>";
  std::string text(hex);
  // BN_bn2hex allocates with OpenSSL's allocator, so the text is copied and then released with
  // OPENSSL_free.
  OPENSSL_free(hex);
  // BN_bn2hex writes uppercase digits, which are lowered here, so "7F01" becomes "7f01".
  for (char& c : text)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> UriNames(const X509* cert) {
  std::vector<std::string> uris;
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names)
    return uris;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    // Only URI entries are kept, in certificate order; IP and DNS names are skipped.
    if (name->type != GEN_URI)
      continue;
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    // The URI is copied by length, because an IA5 string need not end with a NUL.
    uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                      std::size_t(ASN1_STRING_length(uri)));
  }
  return uris;
}

base::Time NotBefore(const X509* cert) {
  // An unreadable time becomes base::Time{} rather than an error, as does NotAfter's.
  return base::TimeFromAsn1(X509_get0_notBefore(cert)).value_or(base::Time{});
}
base::Time NotAfter(const X509* cert) {
  return base::TimeFromAsn1(X509_get0_notAfter(cert)).value_or(base::Time{});
}

Result<void> VerifyClientCertificate(X509* leaf, STACK_OF(X509) * untrusted, X509* root) {
  base::X509StorePtr store(X509_STORE_new());
  StoreCtxPtr context(X509_STORE_CTX_new());
  // root is the only trust anchor, and untrusted may supply intermediates. The purpose check
  // requires the chain to allow client authentication.
  if (!store || !context || X509_STORE_add_cert(store.get(), root) != 1 ||
      X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted) != 1 ||
      X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
    return Fail(OpenSslError("prepare certificate verification"));
  }
  if (X509_verify_cert(context.get()) != 1) {
    int error = X509_STORE_CTX_get_error(context.get());
    // The thread's OpenSSL error queue is cleared, because the message reported is the verify
    // code's string, not a queued error.
    ERR_clear_error();
    return Fail(X509_verify_cert_error_string(error));
  }
  return {};
}

Result<std::string> Ed25519PublicKey(EVP_PKEY* key) {
  // The buffer holds exactly 32 bytes, so a non-Ed25519 key or any other length fails.
  std::string raw(32, '\0');
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) !=
          1 ||
      length != 32) {
    return Fail(OpenSslError("read Ed25519 public key"));
  }
  return raw;
}

Result<std::string> SignEd25519(EVP_PKEY* key, std::string_view message) {
  base::EvpMdCtxPtr context(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // Ed25519 is one-shot and takes no digest, hence the null digest type and a single
  // EVP_DigestSign over the whole message. The signature must be exactly 64 bytes.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != 64) {
    return Fail(OpenSslError("sign with Ed25519"));
  }
  return signature;
}

Result<std::string> ReleasePublicKeyPem(std::string_view raw_key) {
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  // The raw key bytes are written under their own PEM label with no headers, not as a
  // SubjectPublicKeyInfo structure.
  if (!bio || PEM_write_bio(bio.get(), "OLVENAR RELEASE PUBLIC KEY", "",
                            reinterpret_cast<const unsigned char*>(raw_key.data()),
                            long(raw_key.size())) <= 0) {
    return Fail(OpenSslError("encode release public key"));
  }
  return bioText(bio.get());
}

std::string Sha256(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int length = 0;
  // The result is the 32 raw digest bytes; Hex turns them into 64 lowercase characters.
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
             EVP_sha256(), nullptr);
  return digest;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    // The high nibble is written first, so byte 0xa5 gives "a5".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

Result<std::string> RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  // count is passed to RAND_bytes as an int. A generator that cannot supply the bytes makes this
  // fail with OpenSSL's error text.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(count)) != 1) {
    return Fail(OpenSslError("random bytes"));
  }
  return bytes;
}

}  // namespace lab
