// Compact JSON writing, appended to a std::string (no streams: whole
// aggregates are written every minute).
//
// Strings: '"' and '\' escaped, \n \r \t as such, other control characters
// as \u00xx, '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029 escaped, and
// each byte that is not part of well-formed UTF-8 as \ufffd.
// Doubles: the shortest text that reads back exactly, in plain form from 1e-6
// up to 1e21 and in exponent form outside (1e-7, 1e+21); -0 stays -0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_value.h"
#include "platform/timestamp.h"

namespace quarvel::platform {

void AppendJsonString(std::string& out, std::string_view s);
void AppendJsonInt(std::string& out, int64_t v);
void AppendJsonUint(std::string& out, uint64_t v);
// NaN and infinities have no JSON form and are written as null.
void AppendJsonDouble(std::string& out, double v);
inline void AppendJsonBool(std::string& out, bool b) { out.append(b ? "true" : "false"); }
// A point in time as a quoted RFC 3339 string.
void AppendJsonTime(std::string& out, const Timestamp& t);
// Objects are written with their members in stored order.
void AppendJsonValue(std::string& out, const JsonValue& v);

std::string JsonValueText(const JsonValue& v);
// {"msg":...,"status":...}-style helpers can be built from these pieces.

}  // namespace quarvel::platform
