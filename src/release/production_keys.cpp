#include "release/builtin_keys.h"

namespace release {

// The platform's release signing key. Only its public half is in these sources;
// the bundle starts with a line break so that each PEM line starts a line here too.
const std::string_view builtinKeysPEM = R"(
-----BEGIN OLVENAR RELEASE PUBLIC KEY-----
CbhmexJW5IkddtXZSJMFgLCn5mbg76Den1O5M1N04ss=
-----END OLVENAR RELEASE PUBLIC KEY-----
)";

const std::string_view builtinKeysNote = "";

}  // namespace release
