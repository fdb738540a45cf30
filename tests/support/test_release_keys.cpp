#include "release/builtin_keys.h"

namespace release {

// FOR TESTS ONLY: the public half of tests/keys/test-release.key, whose private
// key is in the repository. Only test programs link this definition.
const std::string_view builtinKeysPEM = R"(
-----BEGIN OLVENAR RELEASE PUBLIC KEY-----
GBygqITKTXS7hgnWuNEdQPEXY3KWj2kh3BN8OUQr7BU=
-----END OLVENAR RELEASE PUBLIC KEY-----
)";

const std::string_view builtinKeysNote = " (test build: trusts the test release key)";

}  // namespace release
