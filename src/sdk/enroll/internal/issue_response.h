// The decoder of the certificate authority's reply to an issue request. It is the
// enroller's own business, not part of its interface; it sits here rather than
// inside issue.cpp so that the fuzz targets under fuzz/ can reach it.
//
//   enroll::internal::IssueResponse issued = TRY(enroll::internal::parseIssueResponse(body));
//   std::string cert_text = issued.cert + issued.chain;
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace enroll::internal {

struct IssueResponse {
  std::string cert;
  std::string chain;
};

// Members are matched without regard to case; others are ignored, and a null
// leaves a member empty.
base::Result<IssueResponse> parseIssueResponse(std::string_view body);

}  // namespace enroll::internal
