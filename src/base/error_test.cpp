/*
 * Checks that wrapping keeps text, code and cause, that an HTTP status stays on the error that set
 * it, and how errno values map to texts and codes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

TEST(Error, WrapKeepsTextCodeAndCause) {
  Error cause("open /x: no such file or directory", Code::not_found);
  Error wrapped = Error::Wrap("agent: read config", cause);
  EXPECT_EQ(wrapped.text(), "agent: read config: open /x: no such file or directory");
  EXPECT_EQ(wrapped.code(), Code::not_found);
  // The code is found two levels down, through the join and then the wrap.
  EXPECT_TRUE(Error::Join({Error("a"), wrapped}).Is(Code::not_found));
}

TEST(Error, HttpStatusBelongsToTheReplyItself) {
  Error reply = Error("enroll: issue: 404 Not Found: no such agent").WithHttpStatus(404);
  EXPECT_EQ(reply.HttpStatus(), 404);
  // An error that only wraps another request's reply reports no status of its own.
  EXPECT_EQ(Error::Wrap("agent: GET /v1/status", reply).HttpStatus(), std::nullopt);
  EXPECT_EQ(Error::Join({Error("first"), reply}).HttpStatus(), std::nullopt);
}

TEST(Error, ErrnoNamesTheCallAndItsKind) {
  struct Case {
    int number;
    std::string text;
    Code code;
  } cases[] = {
      {ENOENT, "open /x: no such file or directory", Code::not_found},
      {EACCES, "open /x: permission denied", Code::permission_denied},
      {EPERM, "open /x: operation not permitted", Code::permission_denied},
      {EIO, "open /x: input/output error", Code::unknown},
  };
  // The expected texts are the system's strerror messages with the first letter lowered, so they
  // depend on the C library's wording.
  for (const Case& c : cases) {
    Error error = Error::Errno("open /x", c.number);
    EXPECT_EQ(error.text(), c.text);
    EXPECT_EQ(error.code(), c.code) << c.text;
  }
}

}  // namespace
}  // namespace base
