// Errors are values. An Error carries its full text, a small code callers can
// branch on, the HTTP status of the reply it reports (if it reports one), and the
// causes it wraps or joins, so a caller can still test for a cause after several
// layers have added prefixes:
//
//   auto data = TRY(readFile(path));              // propagate unchanged
//   return std::unexpected(Error::Wrap("agent: read config", cause));
//   // text: "agent: read config: open /x: No such file or directory"
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base {

enum class Code {
  unknown,
  canceled,
  deadline_exceeded,
  not_found,
  invalid_argument,
  unavailable,
  permission_denied,
  // A request that could not be built from its URL: nothing was sent.
  invalid_request,
};

class Error {
 public:
  explicit Error(std::string text, Code code = Code::unknown)
      : text_(std::move(text)), code_(code) {}

  // "prefix: cause", keeping the cause attached.
  static Error Wrap(std::string prefix, Error cause);
  // Texts separated by single line feeds, each error kept as a cause.
  static Error Join(std::vector<Error> errors);
  // An error from errno, named after the failing call: "open /x: No such file or directory".
  static Error Errno(std::string operation, int error_number);

  const std::string& text() const { return text_; }
  Code code() const { return code_; }
  const std::vector<Error>& causes() const { return causes_; }

  // True when this error or any error it wraps or joins has the code.
  bool Is(Code code) const;
  // The HTTP status of the reply this very error reports. A wrapped cause's status
  // is not this error's: a wrapper that reports the same reply sets it again.
  std::optional<int> HttpStatus() const { return http_status_; }

  Error& WithCode(Code code) & {
    code_ = code;
    return *this;
  }
  Error&& WithCode(Code code) && {
    code_ = code;
    return std::move(*this);
  }
  Error&& WithHttpStatus(int status) && {
    http_status_ = status;
    return std::move(*this);
  }

 private:
  std::string text_;
  Code code_ = Code::unknown;
  std::optional<int> http_status_;
  std::vector<Error> causes_;
};

// The system's text for an errno value, lowercase like other error texts:
// "no such file or directory".
std::string ErrnoText(int error_number);

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text, Code code = Code::unknown) {
  return std::unexpected(Error(std::move(text), code));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}
inline std::unexpected<Error> Wrap(std::string prefix, Error cause) {
  return std::unexpected(Error::Wrap(std::move(prefix), std::move(cause)));
}

}  // namespace base

// Evaluates a Result expression; on error returns it from the enclosing function,
// otherwise yields the value.
#define TRY(expression)                                       \
  ({                                                          \
    auto&& try_result_ = (expression);                        \
    if (!try_result_)                                         \
      return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                           \
  })
