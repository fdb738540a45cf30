/*
 * Tests for release verification, driven by real Ed25519 keys made with OpenSSL. newKey makes a
 * key pair and publicHalf copies out its raw 32-byte public key. sign signs exact bytes, and the
 * fixture's signedBy wraps those bytes and the base64 signature into an envelope for Verify. The
 * other tests call DecodeSigned, ParseVersion, Version::Newer and ParsePublicKeysPEM directly.
 * Most expectations compare whole error texts, so rewording an error in the release code breaks
 * these tests.
 */
#include "release/release.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/openssl.h"
#include "release/builtin_keys.h"

namespace release {
namespace {

// The private key signs test manifests; public_key is the raw 32-byte form that Verify and
// ParsePublicKeysPEM work with.
struct KeyPair {
  base::EvpPkeyPtr key;
  PublicKey public_key{};
};

// Takes ownership of `key`. `length` is in/out and starts at 32, the Ed25519 public key size.
// EXPECT_EQ only records a failed extraction, so the test carries on.
KeyPair publicHalf(base::EvpPkeyPtr key) {
  KeyPair pair{std::move(key)};
  std::size_t length = pair.public_key.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(pair.key.get(), pair.public_key.data(), &length), 1);
  return pair;
}

KeyPair newKey() {
  // Each call generates a fresh key, so key_ and other_ in every fixture differ.
  return publicHalf(base::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")));
}

// Ed25519 signs in one shot: the digest argument of EVP_DigestSignInit is null because the scheme
// hashes the message itself. The buffer is sized to its fixed 64-byte signature.
std::string sign(const KeyPair& pair, std::string_view message) {
  base::EvpMdCtxPtr context(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pair.key.get()), 1);
  EXPECT_EQ(
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()),
      1);
  return signature;
}

// A PEM block with the base64 on a single line. Passing another `type` makes a block that
// ParsePublicKeysPEM must reject.
std::string keyBlock(std::string_view bytes, std::string_view type = "OLVENAR RELEASE PUBLIC KEY") {
  return "-----BEGIN " + std::string(type) + "-----\n" + base::EncodeBase64(bytes) + "\n-----END " +
         std::string(type) + "-----\n";
}

std::string keyBlock(const PublicKey& key) {
  return keyBlock(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Two platforms, one with a tray and one without. The digests are short, and Verify accepts them,
// so digest length is not checked at parse time. "1234" occurs only once, which the tampering test
// relies on.
constexpr std::string_view kManifest =
    R"({"version":"v1.4.2","channel":"stable","publishedAt":"2026-09-06T23:30:00Z",)"
    R"("notes":"faster","artifacts":{"linux/amd64":{"agent":{"name":"pelicor-agent-v1.4.2",)"
    R"("sha256":"ab01","size":1234},"tray":{"name":"pelicor-tray-v1.4.2.exe","sha256":"cd23",)"
    R"("size":99}},"linux/arm64":{"agent":{"name":"arm","sha256":"ef","size":1}}}})";

// key_ signs; other_ is a key that may be trusted but never signed anything.
class VerifyTest : public testing::Test {
 protected:
  Signed signedBy(const KeyPair& pair, std::string_view manifest) {
    // KeyID is set to "any" because Verify never consults it.
    return Signed{std::string(manifest), base::EncodeBase64(sign(pair, manifest)), "any"};
  }
  std::string failure(const Signed& envelope, const std::vector<PublicKey>& keys) {
    auto verified = Verify(envelope, keys);
    EXPECT_FALSE(verified);
    // Returns "" when Verify unexpectedly succeeds, so the failure shows as a text mismatch and no
    // error() is read from a success.
    return verified ? "" : verified.error().text();
  }

  KeyPair key_ = newKey();
  KeyPair other_ = newKey();
};

TEST_F(VerifyTest, AcceptsASignedManifestAndReadsIt) {
  auto manifest = Verify(signedBy(key_, kManifest), {key_.public_key});
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->Version, "v1.4.2");
  EXPECT_EQ(manifest->Channel, "stable");
  EXPECT_EQ(manifest->Notes, "faster");
  // PublishedAt must equal the parsed RFC 3339 time, not just its text.
  EXPECT_EQ(manifest->PublishedAt, *base::ParseRFC3339("2026-09-06T23:30:00Z"));
  ASSERT_EQ(manifest->Artifacts.size(), 2u);
  const Platform& amd64 = manifest->Artifacts.at("linux/amd64");
  EXPECT_EQ(amd64.Agent.Name, "pelicor-agent-v1.4.2");
  EXPECT_EQ(amd64.Agent.SHA256, "ab01");
  EXPECT_EQ(amd64.Agent.Size, 1234);
  ASSERT_TRUE(amd64.Tray);
  EXPECT_EQ(amd64.Tray->Name, "pelicor-tray-v1.4.2.exe");
  EXPECT_FALSE(manifest->Artifacts.at("linux/arm64").Tray);
}

TEST_F(VerifyTest, EveryTrustedKeyIsTriedInOrderWhateverTheKeyId) {
  for (std::string key_id : {"", "any", "key-of-other"}) {
    Signed envelope = signedBy(key_, kManifest);
    envelope.KeyID = key_id;
    // The non-signing key is listed first, so this passes only if Verify goes on to the second key
    // after the first fails.
    EXPECT_TRUE(Verify(envelope, {other_.public_key, key_.public_key})) << key_id;
  }
}

TEST_F(VerifyTest, UntrustedSignaturesAreRejectedBeforeTheManifestIsRead) {
  const std::string untrusted = "release: manifest signature is not from a trusted release key";
  Signed tampered = signedBy(key_, kManifest);
  // Turns size 1234 into 9234; the JSON stays valid, so only the signature check can catch it.
  tampered.Manifest[tampered.Manifest.find("1234")] = '9';  // still valid JSON
  Signed not_json = signedBy(key_, "not json");
  // The trailing space falls outside the signed bytes. The error must be the signature one, not
  // "bad manifest", proving nothing is parsed before verification.
  not_json.Manifest += " ";
  Signed short_signature = signedBy(key_, kManifest);
  // 63 bytes still encode as valid base64, so a wrong signature length must count as untrusted,
  // not as an encoding error.
  short_signature.Signature = base::EncodeBase64(sign(key_, kManifest).substr(0, 63));

  EXPECT_EQ(failure(tampered, {key_.public_key}), untrusted);
  EXPECT_EQ(failure(not_json, {key_.public_key}), untrusted);
  EXPECT_EQ(failure(short_signature, {key_.public_key}), untrusted);
  EXPECT_EQ(failure(signedBy(key_, kManifest), {other_.public_key}), untrusted);
  // With no trusted keys, every signature is untrusted.
  EXPECT_EQ(failure(signedBy(key_, kManifest), {}), untrusted);
}

TEST_F(VerifyTest, SignatureWithoutPaddingIsRejectedBeforeAnyKeyIsTried) {
  // 64 bytes encode to 88 characters: 21 full groups of three bytes plus one leftover byte, padded
  // with "==".
  std::string good = base::EncodeBase64(sign(key_, kManifest));  // 88 characters ending in "=="
  ASSERT_TRUE(good.ends_with("=="));
  Signed envelope = signedBy(key_, kManifest);
  envelope.Signature = good.substr(0, 86);
  // Byte 84 starts the last, incomplete group of four: 21 × 4 = 84.
  EXPECT_EQ(failure(envelope, {key_.public_key}),
            "release: bad signature encoding: illegal base64 data at input byte 84");
  // An empty string decodes to zero bytes without an encoding error, so it reaches the key check
  // and fails there.
  envelope.Signature = "";
  EXPECT_EQ(failure(envelope, {key_.public_key}),
            "release: manifest signature is not from a trusted release key");
}

TEST_F(VerifyTest, SignedContentMustBeAManifestWithAReleaseVersion) {
  struct Case {
    std::string manifest;
    // Every case is signed by key_, so these errors come only after the signature has passed.
    std::string error;  // empty: accepted
  };
  // Both int64 bounds are checked: 9223372036854775807 is accepted, one more is rejected.
  // "v1.2.3\n" passes because ParseVersion trims white space. A control character is quoted as
  // \x01 in the error. "VERSION" fills Version, so field names match without regard to case, and
  // unknown fields are ignored.
  const Case cases[] = {
      {"not json", "release: bad manifest: invalid JSON"},
      {"", "release: bad manifest: unexpected end of JSON input"},
      {"[1]", "release: bad manifest: json: cannot unmarshal array into a manifest"},
      {R"({"version":7})",
       "release: bad manifest: json: cannot unmarshal number into field \"version\" of type "
       "string"},
      {R"({"version":"v1.0.0","artifacts":{"linux/amd64":{"agent":{"size":"big"}}}})",
       "release: bad manifest: json: cannot unmarshal string into field \"size\" of type int64"},
      // One past the largest int64 would otherwise read as a negative size.
      {R"({"version":"v1.0.0","artifacts":{"linux/amd64":{"agent":{"size":9223372036854775808}}}})",
       "release: bad manifest: json: cannot unmarshal number into field \"size\" of type int64"},
      {R"({"version":"v1.0.0","artifacts":{"linux/amd64":{"agent":{"size":9223372036854775807}}}})",
       ""},
      {R"({"version":"v1.4"})", R"(release: manifest version "v1.4" is not vMAJOR.MINOR.PATCH)"},
      {R"({"version":"v1.2.3\n"})", ""},
      {R"({"version":"v1.2.3-rc\u0001"})",
       R"(release: manifest version "v1.2.3-rc\x01" is not vMAJOR.MINOR.PATCH)"},
      {R"({})", R"(release: manifest version "" is not vMAJOR.MINOR.PATCH)"},
      {R"({"VERSION":"1.4.0","unknown":[1]})", ""},
  };
  for (const Case& c : cases) {
    auto verified = Verify(signedBy(key_, c.manifest), {key_.public_key});
    EXPECT_EQ(verified ? "" : verified.error().text(), c.error) << c.manifest;
  }
}

// The manifest is base64-decoded ("eyJhIjoxfQ==" becomes {"a":1}), while the signature stays as
// text for Verify to decode. The extra field is ignored.
TEST(DecodeSignedTest, ReadsTheEnvelope) {
  auto envelope = DecodeSigned(nlohmann::json::parse(
      R"({"manifest":"eyJhIjoxfQ==","signature":"c2ln","keyId":"k1","extra":true})"));
  ASSERT_TRUE(envelope) << envelope.error().text();
  EXPECT_EQ(envelope->Manifest, R"({"a":1})");
  EXPECT_EQ(envelope->Signature, "c2ln");
  EXPECT_EQ(envelope->KeyID, "k1");

  auto unpadded = DecodeSigned(nlohmann::json::parse(R"({"manifest":"eyJhIjoxfQ"})"));
  ASSERT_FALSE(unpadded);
  // "eyJhIjoxfQ" has 10 characters; the unfinished group starts at byte 8. DecodeSigned errors
  // carry no "release:" prefix.
  EXPECT_EQ(unpadded.error().text(), "illegal base64 data at input byte 8");
  auto array = DecodeSigned(nlohmann::json::parse("[]"));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().text(), "json: cannot unmarshal array into a release envelope");
}

TEST(ParseVersionTest, AcceptsOnlyThreeNonNegativeNumbers) {
  struct Case {
    std::string text;
    std::optional<Version> version;
  };
  // A leading sign is allowed ("+1", "-0") and leading zeros are dropped. A negative value or a
  // doubled sign is rejected. Each part must fit in int64. Only a lower-case "v" prefix is taken.
  const Case cases[] = {
      {"v1.2.3", Version{1, 2, 3}},
      {"1.2.3", Version{1, 2, 3}},
      {" \tv2.0.10\n", Version{2, 0, 10}},
      {"v01.2.03", Version{1, 2, 3}},
      {"v+1.-0.9223372036854775807", Version{1, 0, 9223372036854775807}},
      {"V2.0.10", std::nullopt},
      {"vv2.0.10", std::nullopt},
      {"v2.0", std::nullopt},
      {"v2.0.10.1", std::nullopt},
      {"v2.x.0", std::nullopt},
      {"v1.-1.0", std::nullopt},
      {"v1..0", std::nullopt},
      {"v1.2.3-rc.1", std::nullopt},
      {"v1.2.3-rc1", std::nullopt},
      {"v1.2.+-3", std::nullopt},
      {"v1.2.9223372036854775808", std::nullopt},
      {"v1. 2.3", std::nullopt},
      {"dev", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseVersion(c.text), c.version) << c.text;
  }
}

TEST(VersionTest, NewerComparesMajorThenMinorThenPatch) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  // Parts are compared as numbers, not text: v1.10.0 is newer than v1.9.9. Equal versions are not
  // newer.
  const Case cases[] = {
      {"v1.10.0", "v1.9.9", true}, {"v2.0.0", "v1.99.99", true}, {"v1.2.1", "v1.2.0", true},
      {"v1.2.0", "v1.2.0", false}, {"v1.1.9", "v1.2.0", false},  {"v1.9.9", "v1.10.0", false},
      {"v0.0.1", "v0.0.0", true},
  };
  for (const Case& c : cases) {
    // The unchecked dereferences hold because every string in the table parses.
    EXPECT_EQ(ParseVersion(c.a)->Newer(*ParseVersion(c.b)), c.newer) << c.a << " vs " << c.b;
  }
}

TEST(ParsePublicKeysPEMTest, ReadsKeyBlocksInOrderAndRejectsAnythingElse) {
  const PublicKey first = newKey().public_key;
  const PublicKey second = newKey().public_key;
  const std::string raw(reinterpret_cast<const char*>(first.data()), first.size());
  // A well-formed PEM block of another type; placed before a good key, it still rejects the whole
  // bundle.
  const std::string certificate = keyBlock("certificate bytes", "CERTIFICATE");
  struct Case {
    std::string name;
    std::string bundle;
    std::vector<PublicKey> keys;  // empty: `error`
    std::string error;
  };
  // Text before and between blocks is skipped, and header lines inside a block are ignored. One
  // bad block after a good one fails the whole bundle. Unreadable base64 gives the same error as a
  // wrong type or length.
  const Case cases[] = {
      {"one key", keyBlock(first), {first}, ""},
      {"two keys in order", "comment\n" + keyBlock(second) + keyBlock(first), {second, first}, ""},
      {"headers ignored",
       "-----BEGIN OLVENAR RELEASE PUBLIC KEY-----\nComment: first\n\n" + base::EncodeBase64(raw) +
           "\n-----END OLVENAR RELEASE PUBLIC KEY-----\n",
       {first},
       ""},
      {"no block", "no key here", {}, "release: no public key in bundle"},
      {"empty", "", {}, "release: no public key in bundle"},
      {"certificate first",
       certificate + keyBlock(first),
       {},
       "release: not an Olvenar release public key"},
      {"31 bytes", keyBlock(raw.substr(0, 31)), {}, "release: not an Olvenar release public key"},
      {"33 bytes", keyBlock(raw + "x"), {}, "release: not an Olvenar release public key"},
      {"bad key after good",
       keyBlock(first) + keyBlock(raw.substr(1)),
       {},
       "release: not an Olvenar release public key"},
      {"broken base64",
       keyBlock(first) + "-----BEGIN OLVENAR RELEASE PUBLIC KEY-----\n!!!!\n"
                         "-----END OLVENAR RELEASE PUBLIC KEY-----\n",
       {},
       "release: not an Olvenar release public key"},
  };
  for (const Case& c : cases) {
    auto keys = ParsePublicKeysPEM(c.bundle);
    if (c.keys.empty()) {
      ASSERT_FALSE(keys) << c.name;
      EXPECT_EQ(keys.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(keys) << c.name << ": " << keys.error().text();
      EXPECT_EQ(*keys, c.keys) << c.name;
    }
  }
}

TEST(BuiltinKeysTest, ProductionBundleHoldsOneKey) {
  // builtinKeysPEM must parse and hold exactly one key.
  auto keys = ParsePublicKeysPEM(builtinKeysPEM);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(keys->size(), 1u);
}

TEST(BuiltinKeysTest, TestBundleIsThePublicHalfOfTheTestKey) {
  // The path comes from a build-time macro. The private key is read so that its public half can be
  // compared with the test bundle.
  auto private_pem = base::ReadFile(PELICOR_TEST_RELEASE_KEY);
  ASSERT_TRUE(private_pem) << private_pem.error().text();
  // BIO_new_mem_buf takes an int length, hence the cast.
  base::BioPtr in(BIO_new_mem_buf(private_pem->data(), int(private_pem->size())));
  KeyPair test_key =
      publicHalf(base::EvpPkeyPtr(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr)));

  // The test bundle's source file is itself a bundle: text before a block is skipped.
  auto source = base::ReadFile(PELICOR_TEST_RELEASE_BUNDLE);
  ASSERT_TRUE(source) << source.error().text();
  auto test_keys = ParsePublicKeysPEM(*source);
  ASSERT_TRUE(test_keys) << test_keys.error().text();
  EXPECT_EQ(*test_keys, std::vector<PublicKey>{test_key.public_key});
  // The built-in keys must differ from the test bundle; the earlier test has already shown that
  // builtinKeysPEM parses, so the dereference is unchecked.
  EXPECT_NE(*ParsePublicKeysPEM(builtinKeysPEM), *test_keys);
}

}  // namespace
}  // namespace release
