/*
 * Parses the authority's issue reply. A JSON null gives an empty response, anything other than an
 * object fails, and otherwise cert and chain are read through base::json::Get.
 */
#include "sdk/enroll/internal/issue_response.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace enroll::internal {

base::Result<IssueResponse> parseIssueResponse(std::string_view body) {
  nlohmann::json document = TRY(base::json::Parse(body));
  IssueResponse response;
  if (document.is_null())
    return response;
  if (!document.is_object())
    return base::Fail("issue response is not a JSON object");
  TRY(base::json::Get(document, "cert", response.cert));
  TRY(base::json::Get(document, "chain", response.chain));
  return response;
}

}  // namespace enroll::internal
