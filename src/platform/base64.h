// Standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quarvel::platform {

// Appends the padded base64 text of `data` to `out`, with no line breaks.
void Base64EncodeAppend(std::string& out, std::string_view data);
std::string Base64Encode(std::string_view data);

// Decodes padded base64 text. CR and LF anywhere are skipped; any other byte
// outside the alphabet, misplaced or missing padding, or text after the
// padding fails with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace quarvel::platform
