// The certificate authority's reply to an issue request: any body decodes or
// fails cleanly, and the certificate texts it carries go through the key-pair
// check as the enroller's do (with a key of its own, which they never match
// unless the input is built for it).
#include <openssl/evp.h>

#include "base/openssl.h"
#include "base/quote.h"
#include "fuzz.h"
#include "sdk/enroll/internal/issue_response.h"
#include "sdk/enroll/keypair.h"

namespace {

EVP_PKEY* key() {
  static const base::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  return key.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto issued = enroll::internal::parseIssueResponse(body);
  if (!issued)
    return 0;
  FUZZ_REQUIRE(base::InvalidUtf8At(issued->cert) == std::string_view::npos);
  FUZZ_REQUIRE(base::InvalidUtf8At(issued->chain) == std::string_view::npos);

  EVP_PKEY_up_ref(key());
  auto pair = enroll::keyPair(issued->cert + issued->chain, base::EvpPkeyPtr(key()));
  if (pair)
    FUZZ_REQUIRE(!pair->chain.empty() && pair->key);
  return 0;
}
