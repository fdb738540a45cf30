// Signs release manifests the way the platform does, for tests that need a
// release `pelicor-lab publish` would not make: a build for another platform
// only, a wrong digest, a fixed publication time.
//
//   std::string envelope = TRY(labtest::SignedEnvelope(lab->dir() + "/release.key", manifest));
//   TRY(lab->Fault("/v1/agent/release", {"--status", "200", "--body", envelope}));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sdk/version/version.h"

namespace labtest {

// The one of the two release platforms this program is not built for: a release
// with a build for that one only has nothing this program installs.
inline constexpr std::string_view kOtherPlatform =
    version::kPlatform == "linux/amd64" ? "linux/arm64" : "linux/amd64";

// The `pelicor-lab publish` flags that name a platform's agent and tray builds:
// "--agent" and "--tray" for linux/amd64, "--agent-arm64" and "--tray-arm64"
// for linux/arm64.
std::string PublishAgentFlag(std::string_view platform);
std::string PublishTrayFlag(std::string_view platform);
// The names `pelicor-lab publish` gives a platform's agent and tray builds of `version`.
std::string PublishedAgentName(const std::string& version, std::string_view platform);
std::string PublishedTrayName(const std::string& version, std::string_view platform);

// The release endpoint's JSON envelope for the manifest bytes, signed with the
// Ed25519 private key in `key_file` (PEM).
base::Result<std::string> SignedEnvelope(const std::string& key_file, std::string_view manifest);

// A manifest of `version` whose only build, for `platform_key` (version::kPlatform),
// names a placeholder agent artifact: for release checks that download nothing.
std::string PlaceholderManifest(const std::string& version, std::string_view platform_key);

// The SHA-256 digest of `content` in lowercase hexadecimal.
std::string Sha256Hex(std::string_view content);

}  // namespace labtest
