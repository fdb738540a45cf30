// What the platform publishes about a release of the agent and how the agent
// decides to believe it. The platform signs the exact bytes of a manifest with an
// Ed25519 release key; the manifest names each executable with its SHA-256 digest
// and size, so a verified manifest vouches for the downloads too. Nothing of a
// manifest is parsed before one of the trusted keys has verified its bytes.
//
//   auto keys = TRY(release::ParsePublicKeysPEM(bundle));
//   release::Manifest manifest = TRY(release::Verify(TRY(release::DecodeSigned(reply)), keys));
//   bool newer = release::ParseVersion(manifest.Version)->Newer(*release::ParseVersion("v1.2.0"));
//
// The package holds no state and does no input or output.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timetext.h"

namespace release {

// The signed envelope, as the release endpoint sends it.
struct Signed {
  std::string Manifest;   // the exact manifest bytes that were signed
  std::string Signature;  // the 64-byte Ed25519 signature in standard base64
  std::string KeyID;      // carried, never used to choose a key
};

// One downloadable file.
struct Artifact {
  std::string Name;    // its name on the download endpoint
  std::string SHA256;  // 64 hexadecimal digits, either case
  std::int64_t Size = 0;
};

// The executables of one platform.
struct Platform {
  Artifact Agent;
  std::optional<Artifact> Tray;
};

struct Manifest {
  std::string Version;
  std::string Channel;
  base::Time PublishedAt;
  std::string Notes;
  std::map<std::string, Platform> Artifacts;  // by "os/arch", e.g. "linux/amd64"
};

// A release version, ordered by major, then minor, then patch.
struct Version {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;

  // True when this version is strictly greater than `other`.
  bool Newer(const Version& other) const;
  friend bool operator==(const Version&, const Version&) = default;
};

// A raw Ed25519 public key (RFC 8032).
using PublicKey = std::array<std::uint8_t, 32>;

// The envelope from the release endpoint's JSON object. "manifest" is standard
// base64 (padding required); a bad one gives "illegal base64 data at input byte N".
base::Result<Signed> DecodeSigned(const nlohmann::json& envelope);

// Verifies the envelope's signature with each key in turn and only then parses
// the manifest. Errors: "release: bad signature encoding: %w", "release: manifest
// signature is not from a trusted release key", "release: bad manifest: %w",
// "release: manifest version %q is not vMAJOR.MINOR.PATCH".
base::Result<Manifest> Verify(const Signed& envelope, const std::vector<PublicKey>& keys);

// "v1.2.3" or "1.2.3", white space around it allowed; nullopt for anything else,
// pre-release suffixes included.
std::optional<Version> ParseVersion(std::string_view text);

// The keys of a bundle of "OLVENAR RELEASE PUBLIC KEY" PEM blocks, in bundle order.
// Errors: "release: no public key in bundle", "release: not an Olvenar release
// public key" (a block of another type or length rejects the whole bundle).
base::Result<std::vector<PublicKey>> ParsePublicKeysPEM(std::string_view bundle);

}  // namespace release
