// The release envelope and its manifest. The input is read twice: as an envelope
// from the release endpoint, which DecodeSigned and Verify must refuse cleanly
// unless the fuzz key below signed it; and as manifest bytes that the fuzz key
// signs, so that the manifest decoder behind the signature check is reached.
// A manifest Verify accepts has a release version, which writes back as text
// that parses to the same version.
#include <openssl/evp.h>

#include <array>

#include "base/base64.h"
#include "base/json.h"
#include "base/openssl.h"
#include "fuzz.h"
#include "release/release.h"

namespace {

// A fixed key, so that a crash reproduces; it signs nothing but fuzz inputs.
struct FuzzKey {
  explicit FuzzKey(unsigned char fill) {
    std::array<unsigned char, 32> seed{};
    seed.fill(fill);
    key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    std::size_t length = public_key.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1)
      fuzz::Violated("the fuzz key can be made", __FILE__, __LINE__);
  }

  std::string Sign(std::string_view message) const {
    base::EvpMdCtxPtr context(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    bool signed_ok =
        context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    FUZZ_REQUIRE(signed_ok && length == signature.size());
    return signature;
  }

  base::EvpPkeyPtr key;
  release::PublicKey public_key{};
};

const FuzzKey& fuzzKey() {
  static const FuzzKey key(0x5a);
  return key;
}

// A key that signed nothing here.
const release::PublicKey& otherKey() {
  static const FuzzKey key(0xa5);
  return key.public_key;
}

base::Result<release::Manifest> verifyEnvelope(std::string_view text,
                                               const std::vector<release::PublicKey>& keys) {
  nlohmann::json document = TRY(base::json::Parse(text));
  release::Signed envelope = TRY(release::DecodeSigned(document));
  return release::Verify(envelope, keys);
}

void checkManifest(const release::Manifest& manifest) {
  auto version = release::ParseVersion(manifest.Version);
  FUZZ_REQUIRE(version.has_value());
  std::string text = "v" + std::to_string(version->Major) + "." + std::to_string(version->Minor) +
                     "." + std::to_string(version->Patch);
  FUZZ_REQUIRE(release::ParseVersion(text) == version);
  FUZZ_REQUIRE(!version->Newer(*version));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const FuzzKey& key = fuzzKey();
  const std::vector<release::PublicKey> trusted = {key.public_key};
  const std::vector<release::PublicKey> other = {otherKey()};

  if (auto manifest = verifyEnvelope(input, trusted))
    checkManifest(*manifest);
  FUZZ_REQUIRE(!verifyEnvelope(input, other));

  std::string envelope = nlohmann::json{
      {"manifest", base::EncodeBase64(input)},
      {"signature", base::EncodeBase64(key.Sign(input))},
      {"keyId", "fuzz"}}.dump();
  auto decoded = release::DecodeSigned(*base::json::Parse(envelope));
  FUZZ_REQUIRE(decoded && decoded->Manifest == input);
  auto manifest = release::Verify(*decoded, trusted);
  if (manifest) {
    checkManifest(*manifest);
  } else {
    FUZZ_REQUIRE(manifest.error().text().starts_with("release: bad manifest") ||
                 manifest.error().text().starts_with("release: manifest version"));
  }
  FUZZ_REQUIRE(!release::Verify(*decoded, other));
  return 0;
}
