// Access to the enroller's internals for its tests.
#pragma once

#include "sdk/enroll/enroll.h"

namespace enroll {

// Each static member forwards to a private member of Enroller, so Enroller must grant this struct
// access for these bodies to compile.
struct EnrollerTestPeer {
  static const Config& config(const Enroller& e) { return e.cfg_; }
  static auto clientCertificate(const Enroller& e) { return e.clientCertificate(); }
  static auto roots(const Enroller& e) { return e.roots(); }
  static auto token(const Enroller& e) { return e.token(); }
  static auto loadCache(const Enroller& e) { return e.loadCache(); }
  // shouldRenew is static on Enroller, so tests call it without an instance.
  static bool shouldRenew(const base::http::Certificate& c, base::Time now) {
    return Enroller::shouldRenew(c, now);
  }
  static auto enroll(Enroller& e, const base::Context& ctx) { return e.enroll(ctx); }
  // Writes both durations directly; enroll adds the grace to the request limit as a bootstrap
  // request's timeout.
  static void setLimits(Enroller& e, base::Duration request_limit, base::Duration grace) {
    e.request_limit_ = request_limit;
    e.late_reply_grace_ = grace;
  }
  static void makeCurrent(Enroller& e, base::http::CertificatePtr c) {
    e.makeCurrent(std::move(c));
  }
};

}  // namespace enroll
