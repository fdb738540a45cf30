/*
 * Turns the outcome of Client::Do into the error a service caller reports. FailedRequest passes
 * through errors that describe themselves and prefixes the rest; RefusedReply builds "what: status
 * line: message" and tags it with the status.
 */
#include "base/http_reply.h"

#include <string>

#include "base/json.h"
#include "base/strings.h"

namespace base::http {

Error FailedRequest(std::string_view what, Error error) {
  // An unbuildable request and a body-read failure tagged with a status already name themselves,
  // so they pass unchanged; anything else gets the caller's prefix.
  if (error.code() == Code::invalid_request || error.HttpStatus())
    return error;
  return Error::Wrap(std::string(what), std::move(error));
}

Error RefusedReply(std::string_view what, const Response& reply, ReplyMessage message) {
  std::string text = TrimSpace(reply.body);
  if (message == ReplyMessage::error_member) {
    // A body that is not a JSON object, or has no non-empty "error" string, keeps the trimmed body
    // as the message.
    if (auto parsed = json::Parse(reply.body); parsed && parsed->is_object()) {
      std::string member;
      if (json::Get(*parsed, "error", member) && !member.empty())
        text = member;
    }
  }
  return Error(std::string(what) + ": " + reply.status_line + ": " + text)
      .WithHttpStatus(reply.status);
}

}  // namespace base::http
