/*
 * Holds the hand-written JSON code for span batches and defines FromJson and ToJson for every
 * record in QUARVEL_JSON_RECORDS by forwarding to the generic document reader and writer. Span
 * batches are read with the on-demand parser. A null value leaves the target unchanged, or resets
 * the Box in SpanBatchCodec, and an object is walked member by member. AnnotateField prefixes an
 * error with the key it came from, so errors raised in nested fields accumulate a path.
 */
#include "wire/json_codec.h"

#include "wire/json_tables.h"

namespace quarvel {

namespace json {

Status AnnotateField(Status s, std::string_view key) {
  if (s) return s;
  platform::Error e = std::move(s.error());
  constexpr std::string_view kPrefix = "json: ";
  // An existing "json: " prefix is stripped before it is re-added, so nesting builds a single
  // path. For example, annotating "json: bad" with "a" and then with "b" gives json: "b": "a":
  // bad.
  std::string rest = e.message.starts_with(kPrefix) ? e.message.substr(kPrefix.size()) : e.message;
  e.message = std::string(kPrefix) + "\"" + std::string(key) + "\": " + rest;
  return std::unexpected(std::move(e));
}

void WriteSpanBatch(std::string& o, const SpanBatch& b) {
  o.append("{\"s\":");
  platform::AppendJsonUint(o, b.Count);
  o.append(",\"d\":");
  platform::AppendJsonUint(o, b.Duration);
  o.push_back('}');
}

// Members named exactly "s" and "d" are read; anything else is skipped.
Status ReadSpanBatch(od::value& v, SpanBatch& b) {
  auto n = platform::IsNull(v);
  if (!n) return std::unexpected(n.error());
  // A null span batch returns success without touching b, so b keeps whatever it held before.
  if (*n) return {};
  od::object obj;
  if (v.get_object().get(obj)) return platform::JsonError("span batch: expected object");
  for (auto fr : obj) {
    od::field f;
    if (auto e = std::move(fr).get(f)) return platform::JsonError(e);
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return platform::JsonError(e);
    Status s;
    if (key == "s") {
      s = platform::ReadUint64(f.value(), b.Count);
    } else if (key == "d") {
      s = platform::ReadUint64(f.value(), b.Duration);
    } else {
      // An unknown member is skipped instead of failing the read. A repeated "s" or "d" is read
      // again, so the later value overwrites the earlier one.
      s = platform::SkipValue(f.value());
    }
    if (!s) return s;
  }
  return {};
}

Status SpanBatchCodec::Read(od::value& v, platform::Box<SpanBatch>& x) {
  auto n = platform::IsNull(v);
  if (!n) return std::unexpected(n.error());
  if (*n) {
    x.reset();
    return {};
  }
  // An existing SpanBatch is reused rather than replaced, so members missing from the object keep
  // their previous values.
  if (!x) x.emplace();
  return ReadSpanBatch(v, *x);
}

void SpanBatchCodec::Write(std::string& o, const platform::Box<SpanBatch>& x) {
  if (!x) {
    o.append("null");
  } else {
    WriteSpanBatch(o, *x);
  }
}

}  // namespace json

std::string SpanBatch::MarshalJSON() const {
  std::string out;
  json::WriteSpanBatch(out, *this);
  return out;
}

platform::Status SpanBatch::UnmarshalJSON(std::string_view text) {
  return platform::ReadJsonDocument(text, [&](json::od::document& doc) -> platform::Status {
    json::od::json_type t;
    if (auto e = doc.type().get(t)) return platform::JsonError(e);
    if (t == json::od::json_type::null) {
      bool n = false;
      // The reported type is confirmed with is_null, so a malformed literal that only starts like
      // null is rejected.
      if (doc.is_null().get(n) || !n) return platform::JsonError("invalid literal");
      return {};
    }
    if (t != json::od::json_type::object) return platform::JsonError("span batch: expected object");
    json::od::value v;
    if (auto e = doc.get_value().get(v)) return platform::JsonError(e);
    return json::ReadSpanBatch(v, *this);
  });
}

#define QUARVEL_JSON_DEFINE(T)                                              \
  platform::Status FromJson(std::string_view text, T& out) {                \
    return json::ReadDocument(text, out);                                   \
  }                                                                         \
  void ToJson(const T& value, std::string& out) { json::WriteDocument(out, value); }
QUARVEL_JSON_RECORDS(QUARVEL_JSON_DEFINE)
#undef QUARVEL_JSON_DEFINE

void WriteMeasurementField(const ApiKey& key, const AggregatedMeasurements& m, std::string& out) {
  // The output has the same shape as ToJson of a one-member MeasurementsByApp, such as
  // {"k1":{...}}. The aggregate is written in place without being copied into a map.
  out.push_back('{');
  platform::AppendJsonString(out, key);
  out.push_back(':');
  json::WriteDocument(out, m);
  out.push_back('}');
}

}  // namespace quarvel
