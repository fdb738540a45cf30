/*
 * Test helpers for signed releases: SignedEnvelope reads a PEM private key, signs the manifest
 * bytes in one call and wraps both in base64 inside JSON, Sha256Hex hex-encodes a digest, and the
 * naming helpers map a platform to publish flags and file names, treating every platform other
 * than linux/amd64 as the arm64 one.
 */
#include "support/release_signer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "base/openssl.h"

namespace labtest {
base::Result<std::string> SignedEnvelope(const std::string& key_file, std::string_view manifest) {
  std::string pem = TRY(base::ReadFile(key_file));
  base::BioPtr in(BIO_new_mem_buf(pem.data(), int(pem.size())));
  base::EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  base::EvpMdCtxPtr context(EVP_MD_CTX_new());
  // The buffer holds the 64 bytes of an Ed25519 signature; passing no digest to EVP_DigestSignInit
  // selects the one-shot signing Ed25519 uses, and `length` receives the size written.
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  if (!key || !context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(manifest.data()),
                     manifest.size()) != 1) {
    // A key file that does not parse as a private key lands here as well as a failed signing; an
    // unreadable file has already failed through TRY.
    return base::Fail(base::OpenSslError("sign manifest with " + key_file));
  }
  return nlohmann::json{{"manifest", base::EncodeBase64(manifest)},
                        {"signature", base::EncodeBase64(signature)},
                        {"keyId", "test"}}
      .dump();
}

std::string Sha256Hex(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // For SHA-256, `length` becomes 32, so the text is 64 characters.
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The high nibble comes first: byte 0xa5 gives "a" then "5".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0f];
  }
  return hex;
}

std::string PlaceholderManifest(const std::string& version, std::string_view platform_key) {
  // The artifact's name, digest and size are placeholders, and the publication time is fixed, so
  // the output is the same on every call for the same arguments.
  return nlohmann::json{
      {"version", version},
      {"channel", "stable"},
      {"publishedAt", "2026-09-06T23:30:00Z"},
      {"artifacts",
       {{std::string(platform_key), {{"agent", {{"name", "a"}, {"sha256", "00"}, {"size", 1}}}}}}}}
      .dump();
}

std::string PublishAgentFlag(std::string_view platform) {
  return platform == "linux/amd64" ? "--agent" : "--agent-arm64";
}

std::string PublishTrayFlag(std::string_view platform) {
  return platform == "linux/amd64" ? "--tray" : "--tray-arm64";
}

std::string PublishedAgentName(const std::string& version, std::string_view platform) {
  return "pelicor-agent-" + version + (platform == "linux/amd64" ? "" : "-linux-arm64");
}

std::string PublishedTrayName(const std::string& version, std::string_view platform) {
  return "pelicor-tray-" + version + (platform == "linux/amd64" ? "" : "-linux-arm64") + ".exe";
}

}  // namespace labtest
