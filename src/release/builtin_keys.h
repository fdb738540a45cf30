// The release key bundle built into the program: the public keys whose signatures
// the agent accepts on a release. It is fixed when the program is linked; no flag,
// environment variable or file changes it.
//
//   auto keys = TRY(release::ParsePublicKeysPEM(release::builtinKeysPEM));
//
// Each program links exactly one definition, as an object library: `release_keys`,
// the production key, or for test programs only `release_test_keys`. Linking both
// is a duplicate definition and linking neither an undefined reference, so no
// program can end up with a test key by accident.
#pragma once

#include <string_view>

namespace release {

extern const std::string_view builtinKeysPEM;
// What the version line adds about the bundle: nothing for the production key,
// a warning for the test key, so that a test build is never taken for a release.
extern const std::string_view builtinKeysNote;

}  // namespace release
