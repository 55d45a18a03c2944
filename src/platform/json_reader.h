// JSON reading on simdjson On-Demand, following the peers' decoder rules:
//  - the whole document must be valid JSON, also inside members the reader
//    ignores (those are walked and checked, never stored);
//  - invalid UTF-8 and escaped surrogates that do not pair become U+FFFD
//    instead of failing the document (the text is rewritten only when it
//    holds such bytes, so the usual input is parsed as it is);
//  - a value of the wrong type, an integer with a fraction or exponent or out
//    of range fails the whole document; null leaves a value untouched;
//  - a byte-order mark, trailing content and nesting deeper than 1024 fail.
// Member-name matching and record rules live in the field-table codec
// (wire/json_fields.h); this layer reads single values.
//
// Not thread-safe per call, but each thread has its own parser and buffer.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_value.h"
#include "platform/result.h"
#include "platform/timestamp.h"

namespace quarvel::platform {

namespace od = simdjson::ondemand;

// Calls fn(ctx, doc) with the parsed document; fails if fn fails or anything
// but whitespace follows the root value.
Status ReadJsonDocument(std::string_view text, Status (*fn)(void* ctx, od::document& doc),
                        void* ctx);

template <class Fn>
Status ReadJsonDocument(std::string_view text, Fn&& fn) {
  return ReadJsonDocument(
      text,
      [](void* ctx, od::document& doc) -> Status { return (*static_cast<Fn*>(ctx))(doc); },
      static_cast<void*>(&fn));
}

// Reads any JSON text into a generic value (numbers as double).
Status ReadJsonValue(std::string_view text, JsonValue& out);

// Single values. Each leaves `out` unchanged on JSON null.
Status ReadInt64(od::value& v, int64_t& out);
Status ReadUint64(od::value& v, uint64_t& out);
Status ReadUint32(od::value& v, uint32_t& out);
Status ReadUint8(od::value& v, uint8_t& out);
Status ReadDouble(od::value& v, double& out);
Status ReadBool(od::value& v, bool& out);
Status ReadString(od::value& v, std::string& out);
Status ReadTime(od::value& v, Timestamp& out);
// Any value; JSON null yields a null JsonValue.
Status ReadAny(od::value& v, JsonValue& out);
// Walks a value that is not stored, checking that it is valid JSON.
Status SkipValue(od::value& v);

// True when `v` is the literal null (consumes it). Fails on invalid literals
// starting with 'n'.
Result<bool> IsNull(od::value& v);

// Member names: exact comparison, and the peers' case-insensitive fallback
// (ASCII letters, plus U+017F and U+212A which fold to 's' and 'k').
bool JsonKeyEqualFold(std::string_view input, std::string_view key);

// Errors for the codec.
std::unexpected<Error> JsonError(std::string message);
std::unexpected<Error> JsonError(simdjson::error_code e);

}  // namespace quarvel::platform
