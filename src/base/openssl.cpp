#include "base/openssl.h"

#include <openssl/err.h>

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

}  // namespace base
