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

namespace labtest {

// The release endpoint's JSON envelope for the manifest bytes, signed with the
// Ed25519 private key in `key_file` (PEM).
base::Result<std::string> SignedEnvelope(const std::string& key_file, std::string_view manifest);

// A manifest of `version` whose only build, for `platform_key` ("linux/amd64"),
// names a placeholder agent artifact: for release checks that download nothing.
std::string PlaceholderManifest(const std::string& version, const std::string& platform_key);

// The SHA-256 digest of `content` in lowercase hexadecimal.
std::string Sha256Hex(std::string_view content);

}  // namespace labtest
