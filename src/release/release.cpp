/*
 * Checks signed release manifests and parses the release key bundle. DecodeSigned splits a JSON
 * envelope into raw manifest bytes, base64 signature text and a key id. Verify accepts the
 * manifest only if some key's Ed25519 signature matches those bytes; only then does it decode the
 * JSON and require a vMAJOR.MINOR.PATCH version. ParsePublicKeysPEM turns every PEM block of a
 * bundle into a raw key, and ParseVersion with Version::Newer gives the numeric ordering of
 * releases.
 */
#include "release/release.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <charconv>
#include <limits>

#include "base/base64.h"
#include "base/json.h"
#include "base/openssl.h"
#include "base/quote.h"
#include "base/strings.h"

namespace release {
namespace {

constexpr std::string_view kKeyBlockType = "OLVENAR RELEASE PUBLIC KEY";
// Ed25519 signatures are always 64 bytes; any other length is rejected before OpenSSL is called.
constexpr std::size_t kSignatureSize = 64;

bool verifiedBy(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != kSignatureSize)
    return false;
  base::EvpPkeyPtr public_key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  base::EvpMdCtxPtr context(EVP_MD_CTX_new());
  // Ed25519 takes no digest and hashes the message itself, in one pass.
  bool verified =
      public_key && context &&
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) == 1 &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  // Failed checks leave entries in OpenSSL's per-thread error queue; clearing them keeps them out
  // of later error reports.
  ERR_clear_error();
  return verified;
}

base::Error cannotUnmarshal(const nlohmann::json& value, std::string_view into) {
  return base::Error("json: cannot unmarshal " + std::string(value.type_name()) + " into " +
                     std::string(into));
}

// An object member that must be an object when present; null counts as absent.
base::Result<const nlohmann::json*> objectMember(const nlohmann::json& object, std::string_view key,
                                                 std::string_view type) {
  const nlohmann::json* member = base::json::Member(object, key);
  // A missing or null member gives a null pointer with success, so callers skip it.
  if (member == nullptr || member->is_null())
    return nullptr;
  if (!member->is_object()) {
    return base::Fail(cannotUnmarshal(
        *member, "field \"" + std::string(key) + "\" of type " + std::string(type)));
  }
  return member;
}

base::Result<Artifact> decodeArtifact(const nlohmann::json& object) {
  Artifact artifact;
  TRY(base::json::Get(object, "name", artifact.Name));
  TRY(base::json::Get(object, "sha256", artifact.SHA256));
  TRY(base::json::Get(object, "size", artifact.Size));
  return artifact;
}

base::Result<Platform> decodePlatform(const nlohmann::json& object) {
  Platform platform;
  if (const nlohmann::json* agent = TRY(objectMember(object, "agent", "Artifact")))
    platform.Agent = TRY(decodeArtifact(*agent));
  if (const nlohmann::json* tray = TRY(objectMember(object, "tray", "Artifact")))
    platform.Tray = TRY(decodeArtifact(*tray));
  return platform;
}

base::Result<Manifest> decodeManifest(std::string_view bytes) {
  nlohmann::json document = TRY(base::json::Parse(bytes));
  Manifest manifest;
  // A literal JSON null decodes to an empty manifest; Verify then rejects it because its empty
  // version does not parse.
  if (document.is_null())
    return manifest;
  if (!document.is_object())
    return base::Fail(cannotUnmarshal(document, "a manifest"));
  TRY(base::json::Get(document, "version", manifest.Version));
  TRY(base::json::Get(document, "channel", manifest.Channel));
  TRY(base::json::Get(document, "publishedAt", manifest.PublishedAt));
  TRY(base::json::Get(document, "notes", manifest.Notes));
  if (const nlohmann::json* artifacts = TRY(objectMember(document, "artifacts", "map"))) {
    for (const auto& [key, value] : artifacts->items()) {
      // A null platform entry is kept as an empty Platform under its key, not dropped.
      if (value.is_null()) {
        manifest.Artifacts[key] = Platform{};
      } else if (!value.is_object()) {
        return base::Fail(cannotUnmarshal(value, "a platform"));
      } else {
        manifest.Artifacts[key] = TRY(decodePlatform(value));
      }
    }
  }
  return manifest;
}

// A base-10 number that fits a signed 64-bit integer: an optional sign, then one
// or more digits and nothing else. Values below zero are rejected too.
std::optional<std::int64_t> nonNegativeNumber(std::string_view text) {
  bool negative = false;
  // At most one sign is stripped, so "+7" reads as 7 and "--7" fails the digit check.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The comparison rejects values from 2^63 up, so "9223372036854775808" fails even though it fits
  // the unsigned type.
  if (error != std::errc() || end != text.data() + text.size() ||
      value > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  // "-0" passes as zero; any other negative value fails.
  if (negative && value != 0)
    return std::nullopt;
  return std::int64_t(value);
}

struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

struct PemBlock {
  std::string type;
  std::string bytes;
};

// The next block of the text, or nullopt after the last. Text before a block is
// skipped; a block that does not decode is an error.
base::Result<std::optional<PemBlock>> nextPemBlock(BIO* in) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ERR_clear_error();
  int read = PEM_read_bio_ex(in, &name, &header, &data, &length, PEM_FLAG_EAY_COMPATIBLE);
  // OpenSSL allocated these buffers; the owners free them on every return path below.
  std::unique_ptr<char, OpenSslFree> name_owner(name), header_owner(header);
  std::unique_ptr<unsigned char, OpenSslFree> data_owner(data);
  // The last queued error is read before the queue is cleared, so the end of input can be told
  // apart from a damaged block.
  unsigned long failure = ERR_peek_last_error();
  ERR_clear_error();
  if (read != 1) {
    // No start line means there is no further block: this is the normal end of the text, also for
    // text with no block at all.
    if (ERR_GET_LIB(failure) == ERR_LIB_PEM && ERR_GET_REASON(failure) == PEM_R_NO_START_LINE)
      return std::nullopt;
    return base::Fail("broken PEM block");
  }
  return PemBlock{name, std::string(reinterpret_cast<char*>(data), std::size_t(length))};
}

}  // namespace

// Compares major, then minor, then patch; equal versions are not newer, and 1.3.0 is newer than
// 1.2.9 because the minor number decides.
bool Version::Newer(const Version& other) const {
  if (Major != other.Major)
    return Major > other.Major;
  if (Minor != other.Minor)
    return Minor > other.Minor;
  return Patch > other.Patch;
}

base::Result<Signed> DecodeSigned(const nlohmann::json& envelope) {
  if (!envelope.is_null() && !envelope.is_object())
    return base::Fail(cannotUnmarshal(envelope, "a release envelope"));
  std::string manifest_text;
  Signed decoded;
  TRY(base::json::Get(envelope, "manifest", manifest_text));
  TRY(base::json::Get(envelope, "signature", decoded.Signature));
  TRY(base::json::Get(envelope, "keyId", decoded.KeyID));
  // The manifest is kept as its decoded bytes, which are what the signature covers; the signature
  // stays base64 until Verify.
  decoded.Manifest = TRY(base::DecodeBase64(manifest_text));
  return decoded;
}

base::Result<Manifest> Verify(const Signed& envelope, const std::vector<PublicKey>& keys) {
  auto signature = base::DecodeBase64(envelope.Signature);
  if (!signature)
    return base::Wrap("release: bad signature encoding", signature.error());
  bool trusted = false;
  for (const PublicKey& key : keys) {
    // The first key that verifies ends the search; with an empty key list nothing is trusted.
    if ((trusted = verifiedBy(key, envelope.Manifest, *signature)))
      break;
  }
  if (!trusted)
    return base::Fail("release: manifest signature is not from a trusted release key");

  // The JSON is parsed only after the signature is accepted, so unsigned bytes never reach the
  // decoder.
  auto manifest = decodeManifest(envelope.Manifest);
  if (!manifest)
    return base::Wrap("release: bad manifest", manifest.error());
  if (!ParseVersion(manifest->Version)) {
    return base::Fail("release: manifest version " + base::Quote(manifest->Version) +
                      " is not vMAJOR.MINOR.PATCH");
  }
  return manifest;
}

std::optional<Version> ParseVersion(std::string_view text) {
  std::string trimmed = base::TrimSpace(text);
  std::string_view rest = trimmed;
  if (rest.starts_with('v'))
    rest.remove_prefix(1);
  std::optional<std::int64_t> numbers[3];
  for (std::size_t part = 0; part < 3; ++part) {
    std::size_t dot = rest.find('.');
    if ((part < 2) == (dot == std::string_view::npos))
      return std::nullopt;  // fewer or more than three parts
    numbers[part] = nonNegativeNumber(rest.substr(0, dot));
    if (!numbers[part])
      return std::nullopt;
    rest.remove_prefix(part < 2 ? dot + 1 : rest.size());
  }
  return Version{*numbers[0], *numbers[1], *numbers[2]};
}

base::Result<std::vector<PublicKey>> ParsePublicKeysPEM(std::string_view bundle) {
  // The BIO reads the bundle's memory in place, so the bundle must outlive it, which it does
  // within this call.
  base::BioPtr in(BIO_new_mem_buf(bundle.data(), int(bundle.size())));
  if (!in)
    return base::Fail(base::OpenSslError("release: read bundle"));
  std::vector<PublicKey> keys;
  for (;;) {
    auto block = nextPemBlock(in.get());
    // A damaged block, a block of another type, and a block whose length differs from the key
    // array's all fail with the same message.
    if (!block || (*block && ((*block)->type != kKeyBlockType ||
                              (*block)->bytes.size() != PublicKey().size()))) {
      return base::Fail("release: not an Olvenar release public key");
    }
    if (!*block)
      break;
    PublicKey& key = keys.emplace_back();
    std::copy((*block)->bytes.begin(), (*block)->bytes.end(), key.begin());
  }
  // A bundle with no block, or with only non-PEM text, is an error rather than an empty key list.
  if (keys.empty())
    return base::Fail("release: no public key in bundle");
  return keys;
}

}  // namespace release
