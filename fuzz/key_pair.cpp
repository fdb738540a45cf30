// The enroller's key pairs, as its cache files hold them: a certificate chain and
// a private key, one text each (split at the first NUL byte of the input; without
// one, a single text holds both, as a combined PEM file does). What keyPair
// accepts is a chain whose leaf belongs to the key, with a readable validity, and
// an RSA key written back as the cache writes it loads again as the same pair.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "fuzz.h"
#include "sdk/enroll/keypair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\0');
  std::string_view cert_text = input.substr(0, split);
  std::string_view key_text = split == std::string_view::npos ? input : input.substr(split + 1);

  auto pair = enroll::keyPair(cert_text, key_text);
  if (!pair)
    return 0;
  FUZZ_REQUIRE(!pair->chain.empty() && pair->leaf() != nullptr && pair->key);
  FUZZ_REQUIRE(EVP_PKEY_eq(X509_get0_pubkey(pair->leaf()), pair->key.get()) == 1);
  auto validity = enroll::validity(pair->leaf());
  FUZZ_REQUIRE(validity.has_value());

  if (EVP_PKEY_get_base_id(pair->key.get()) == EVP_PKEY_RSA) {
    auto written = enroll::privateKeyPEM(pair->key.get());
    FUZZ_REQUIRE(written.has_value());
    auto reloaded = enroll::keyPair(cert_text, *written);
    FUZZ_REQUIRE(reloaded && reloaded->chain.size() == pair->chain.size());
    FUZZ_REQUIRE(EVP_PKEY_eq(reloaded->key.get(), pair->key.get()) == 1);
  }
  return 0;
}
