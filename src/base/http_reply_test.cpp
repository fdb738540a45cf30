/*
 * Checks how refusal and failure errors are worded. RefusedReply is run against a table of bodies,
 * with the message taken either from the whole body or from a JSON "error" member. FailedRequest
 * gets one error of each kind it tells apart.
 */
#include "base/http_reply.h"

#include <gtest/gtest.h>

namespace base::http {
namespace {

// Builds a Response with only the fields RefusedReply reads; headers are left empty.
Response reply(int status, std::string status_line, std::string body) {
  Response response;
  response.status = status;
  response.status_line = std::move(status_line);
  response.body = std::move(body);
  return response;
}

TEST(RefusedReply, NamesTheRequestTheStatusAndTheMessage) {
  struct Case {
    std::string body;
    ReplyMessage message;
    std::string want;
  };
  // Each case pairs a body and message source with the expected text. For example, a body of (
  // {"error":""} ) parses to an object whose member is empty, so the trimmed body is kept. The
  // case spelled "Error" expects the member to count all the same.
  const Case cases[] = {
      {"  bad token\n", ReplyMessage::body, "x: 403 Forbidden: bad token"},
      {R"({"error":"revoked"})", ReplyMessage::body, R"(x: 403 Forbidden: {"error":"revoked"})"},
      {R"({"error":"revoked"})", ReplyMessage::error_member, "x: 403 Forbidden: revoked"},
      {R"({"Error":"revoked"})", ReplyMessage::error_member, "x: 403 Forbidden: revoked"},
      {R"( {"error":""} )", ReplyMessage::error_member, R"(x: 403 Forbidden: {"error":""})"},
      {R"(["error"])", ReplyMessage::error_member, R"(x: 403 Forbidden: ["error"])"},
      {"not json\n", ReplyMessage::error_member, "x: 403 Forbidden: not json"},
      {"", ReplyMessage::error_member, "x: 403 Forbidden: "},
  };
  for (const Case& c : cases) {
    Error error = RefusedReply("x", reply(403, "403 Forbidden", c.body), c.message);
    EXPECT_EQ(error.text(), c.want) << c.body;
    EXPECT_EQ(error.HttpStatus(), 403) << c.body;
  }
}

TEST(FailedRequest, WrapsOnlyFailuresToSendOrReceive) {
  Error sent = FailedRequest("agent: GET /v1/x", Error("connection refused"));
  EXPECT_EQ(sent.text(), "agent: GET /v1/x: connection refused");
  EXPECT_FALSE(sent.HttpStatus());

  // invalid_request comes back without the prefix and keeps its code.
  Error unbuilt = FailedRequest("agent: GET /v1/x", Error("bad url", Code::invalid_request));
  EXPECT_EQ(unbuilt.text(), "bad url");
  EXPECT_EQ(unbuilt.code(), Code::invalid_request);

  // An error that carries a reply status is treated as a body-read failure and left unwrapped.
  Error unread =
      FailedRequest("agent: GET /v1/x", Error("reply body too large").WithHttpStatus(200));
  EXPECT_EQ(unread.text(), "reply body too large");
  EXPECT_EQ(unread.HttpStatus(), 200);
}

}  // namespace
}  // namespace base::http
