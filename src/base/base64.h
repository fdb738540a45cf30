// Standard base64 (RFC 4648: "+" and "/", "=" padding), as release envelopes carry
// their manifest and signature. Decoding is strict, so that every byte string has
// exactly one accepted text:
//
//   std::string text = base::EncodeBase64("hi");        // "aGk="
//   std::string bytes = TRY(base::DecodeBase64(text));  // "hi"
//   base::DecodeBase64("aGk");  // error "illegal base64 data at input byte 0"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string EncodeBase64(std::string_view bytes);
// Whole groups of four characters, "=" padding required and only at the end, no
// line breaks, unused bits zero. The error names the offset of the bad group or
// character.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace base
