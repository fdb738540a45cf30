// Certificates and keys as the enroller stores and presents them: a PEM chain
// with its private key, checked to belong together.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/timetext.h"

namespace enroll {

// Every CERTIFICATE block of `certificate_pem` in order, with the private key of
// `key_pem`, which must match the first certificate. Fails on a text without a
// certificate or key, on a malformed block and on a key of another certificate.
base::Result<base::http::Certificate> keyPair(std::string_view certificate_pem,
                                              std::string_view key_pem);
// The same with a key already in hand.
base::Result<base::http::Certificate> keyPair(std::string_view certificate_pem,
                                              base::EvpPkeyPtr key);

struct Validity {
  base::Time not_before;
  base::Time not_after;
};
base::Result<Validity> validity(const X509* certificate);

// One "RSA PRIVATE KEY" block for an RSA key (PKCS#1).
base::Result<std::string> privateKeyPEM(EVP_PKEY* key);

}  // namespace enroll
