// How a client of the platform's services turns what base::http::Client::Do
// gave back into an error, the same way for every service: a request that failed
// on the way, and a reply whose status the caller does not accept. Written once
// so that the agent's API requests and the enroller's issue request report their
// failures alike.
//
//   auto response = client.Do(ctx, request);
//   if (!response)
//     return base::Fail(base::http::FailedRequest("agent: GET /v1/whoami", response.error()));
//   if (response->status >= 300)
//     return base::Fail(base::http::RefusedReply("agent: GET /v1/whoami", *response,
//                                                base::http::ReplyMessage::error_member));
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/http.h"

namespace base::http {

// The error of a failed Do as its caller reports it: a request that could not be
// built, and a reply whose body could not be read, are reported as they are
// (they name themselves and carry their status); a failure to send or receive is
// wrapped as "<what>: <cause>".
Error FailedRequest(std::string_view what, Error error);

// Where the message of a refusal comes from: the whole reply body, trimmed, or
// the non-empty "error" member of a JSON object body (else the trimmed body),
// which the platform's API uses for its refusals.
enum class ReplyMessage { body, error_member };

// "<what>: <status line>: <message>", carrying the reply's status code.
Error RefusedReply(std::string_view what, const Response& reply, ReplyMessage message);

}  // namespace base::http
