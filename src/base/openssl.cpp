/*
 * Turns OpenSSL failures into errors and wraps two conversions: DER bytes into an owned
 * certificate, and a certificate time into a Time. Each failure path clears OpenSSL's error queue,
 * so a later OpenSslError does not report a stale reason.
 */
#include "base/openssl.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <chrono>
#include <ctime>

namespace base {

Error OpenSslError(std::string operation) {
  unsigned long code = ERR_get_error();
  std::string reason = "failed";
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    reason = text != nullptr ? text : "error " + std::to_string(code);
  }
  ERR_clear_error();
  return Error(std::move(operation) + ": " + reason);
}

Result<X509Ptr> ParseCertificate(std::string_view der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* cursor = start;
  // d2i_X509 advances cursor past the bytes it consumed, which is how trailing data is detected
  // below.
  X509Ptr certificate(d2i_X509(nullptr, &cursor, long(der.size())));
  if (!certificate)
    return Fail(OpenSslError("parse certificate"));
  if (cursor != start + der.size())
    return Fail("parse certificate: trailing data");
  return certificate;
}

Result<Time> TimeFromAsn1(const ASN1_TIME* time) {
  std::tm civil{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &civil) != 1) {
    ERR_clear_error();
    return Fail("invalid certificate time");
  }
  using namespace std::chrono;
  // tm_year counts years from 1900 and tm_mon months from 0, hence the offsets.
  year_month_day date{year{civil.tm_year + 1900}, month{unsigned(civil.tm_mon + 1)},
                      day{unsigned(civil.tm_mday)}};
  // Whole days since the Unix epoch are scaled to seconds before the time of day is added.
  // ASN1_TIME_to_tm yields UTC, so no zone offset applies.
  std::int64_t days_since_epoch = sys_days{date}.time_since_epoch().count();
  return Time::FromUnix(days_since_epoch * 86400 + civil.tm_hour * 3600 + civil.tm_min * 60 +
                        civil.tm_sec);
}

}  // namespace base
