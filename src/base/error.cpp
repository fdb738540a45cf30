/*
 * Builds composite errors and maps errno values: Wrap prefixes the cause's text and keeps its
 * code, Join concatenates texts under code unknown, and both store the originals as causes so Is
 * can search them recursively.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

Error Error::Wrap(std::string prefix, Error cause) {
  // A fresh Error is built, so the cause's HTTP status is not carried over.
  Error error(std::move(prefix) + ": " + cause.text(), cause.code());
  error.causes_.push_back(std::move(cause));
  return error;
}

Error Error::Join(std::vector<Error> errors) {
  std::string text;
  for (const Error& error : errors) {
    if (!text.empty())
      text += '\n';
    text += error.text();
  }
  Error joined(std::move(text));
  joined.causes_ = std::move(errors);
  return joined;
}

Error Error::Errno(std::string operation, int error_number) {
  Code code = error_number == ENOENT                            ? Code::not_found
              : error_number == EACCES || error_number == EPERM ? Code::permission_denied
                                                                : Code::unknown;
  return Error(std::move(operation) + ": " + ErrnoText(error_number), code);
}

std::string ErrnoText(int error_number) {
  std::string reason = std::strerror(error_number);
  // Only an ASCII capital first letter is lowered.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = char(reason[0] - 'A' + 'a');
  return reason;
}

bool Error::Is(Code code) const {
  if (code_ == code)
    return true;
  for (const Error& cause : causes_) {
    if (cause.Is(code))
      return true;
  }
  return false;
}

}  // namespace base
