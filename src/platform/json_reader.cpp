#include "platform/json_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/utf8.h"

namespace quarvel::platform {
namespace {

// Nesting bound for values walked generically (any-values and ignored
// members); records nest only as deep as their types.
constexpr int kMaxDepth = 1000;

// Reused for every document on the thread, so allocations are kept between documents. Views into
// buf stay valid only until the next document is read on the same thread, so a callback must not
// start another document.
struct ThreadState {
  od::parser parser;
  std::string buf;  // the prepared, padded text of the current document
};

ThreadState& State() {
  thread_local ThreadState st;
  return st;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly four hex digits, so "00e9" gives 0xE9. It fails if fewer than four bytes remain or
// any of the four is not a hex digit.
bool Hex4(const char* p, const char* end, unsigned& cp) {
  if (end - p < 4) return false;
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    int h = Hex(p[i]);
    if (h < 0) return false;
    cp = cp * 16 + static_cast<unsigned>(h);
  }
  return true;
}

// Rewrites escaped surrogates that do not form a pair to \ufffd, in place
// (same length). A backslash outside a string makes the document invalid
// anyway, so the scan need not track strings.
void FixLoneSurrogates(std::string& buf) {
  char* p = buf.data();
  char* const end = p + buf.size();
  while (p < end) {
    char* q = static_cast<char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (!q || q + 1 >= end) return;
    unsigned cp;
    if (q[1] != 'u' || !Hex4(q + 2, end, cp)) {
      p = q + 2;  // any other escape: skip the escaped character
      continue;
    }
    if (cp >= 0xD800 && cp < 0xDC00) {
      unsigned lo;
      if (end - q >= 12 && q[6] == '\\' && q[7] == 'u' && Hex4(q + 8, end, lo) && lo >= 0xDC00 &&
          lo < 0xE000) {
        p = q + 12;
        continue;
      }
      std::memcpy(q + 2, "fffd", 4);
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      std::memcpy(q + 2, "fffd", 4);
    }
    p = q + 6;
  }
}

// The byte-order mark is refused outright rather than replaced. Text that is already valid UTF-8
// is copied as it is, with room reserved for the padding simdjson reads past the end.
Status Prepare(std::string_view text, std::string& buf) {
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
    return JsonError("invalid character (byte-order mark) at the start of the document");
  }
  buf.clear();
  if (simdjson::validate_utf8(text.data(), text.size())) {
    buf.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    buf.append(text);
  } else {
    // Each byte that does not start well-formed UTF-8 becomes U+FFFD. Outside
    // strings such bytes stay invalid JSON, so this cannot rescue a document.
    buf.reserve(text.size() + text.size() / 2 + simdjson::SIMDJSON_PADDING);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0, start = 0;
    while (i < text.size()) {
      if (p[i] < 0x80) {
        ++i;
        continue;
      }
      size_t len = Utf8SequenceLength(p + i, text.size() - i);
      if (len) {
        i += len;
        continue;
      }
      buf.append(text.data() + start, i - start);
      // Invalid bytes are replaced one at a time: bytes 'a', 0xFF, 'b' become "a", EF BF BD, "b".
      // Each replacement grows the text by 2 bytes, so the reserve is only an estimate.
      buf.append("\xEF\xBF\xBD");
      start = ++i;
    }
    buf.append(text.data() + start, text.size() - start);
    // The padding is reserved after the final size is known, because ReadJsonDocument passes the
    // capacity to simdjson as the padded length.
    buf.reserve(buf.size() + simdjson::SIMDJSON_PADDING);
  }
  if (std::memchr(buf.data(), '\\', buf.size())) FixLoneSurrogates(buf);
  return {};
}

// Checks the JSON number grammar after trimming trailing whitespace. A leading zero allows no
// further integer digits, so "01" stops at i = 1 and fails; "-", "1." and "1e" fail, while
// "-0.5E+10" passes.
bool ValidNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r')) {
    --n;
  }
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

Status ReadAnyAt(od::value& v, JsonValue& out, int depth);
Status SkipAt(od::value& v, int depth);

// A number, string, boolean or null of type `t`, read from a value or from a
// document whose root is a scalar (simdjson gives both the same getters).
template <class Source>
Status ReadScalar(Source& v, od::json_type t, JsonValue& out) {
  // Every number becomes a double, whatever its form. A null-typed token that is not exactly null
  // is reported as an invalid literal.
  switch (t) {
    case od::json_type::number: {
      double d;
      if (auto e = v.get_double().get(d)) return JsonError(e);
      out = JsonValue(d);
      return {};
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return JsonError(e);
      out = JsonValue(std::string(s));
      return {};
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return JsonError(e);
      out = JsonValue(b);
      return {};
    }
    case od::json_type::null: {
      bool n = false;
      if (auto e = v.is_null().get(n); e || !n) return JsonError("invalid literal");
      out = JsonValue();
      return {};
    }
    default:
      return JsonError("invalid JSON value");
  }
}

Status ReadObjectMembers(od::value& v, JsonValue::Object& members, int depth) {
  od::object obj;
  if (auto e = v.get_object().get(obj)) return JsonError(e);
  for (auto fr : obj) {
    od::field f;
    if (auto e = std::move(fr).get(f)) return JsonError(e);
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return JsonError(e);
    JsonMember m{std::string(key), {}};
    if (auto s = ReadAnyAt(f.value(), m.value, depth + 1); !s) return s;
    members.push_back(std::move(m));
  }
  // Written sorted by key; of duplicate keys the later value wins.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
  // The stable sort keeps document order among equal keys, and this pass keeps only the last of
  // each run. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and keeps a:2 and b:3.
  size_t w = 0;
  for (size_t r = 0; r < members.size(); ++r) {
    if (r + 1 < members.size() && members[r + 1].key == members[r].key) continue;
    if (w != r) members[w] = std::move(members[r]);
    ++w;
  }
  members.resize(w);
  return {};
}

// The root is depth 0, so the error comes when a value sits 1001 levels deep. Each array item is
// created before the recursive call so the child is written in place.
Status ReadAnyAt(od::value& v, JsonValue& out, int depth) {
  if (depth > kMaxDepth) return JsonError("JSON nested too deeply");
  od::json_type t;
  if (auto e = v.type().get(t)) return JsonError(e);
  switch (t) {
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return JsonError(e);
      JsonValue::Array items;
      for (auto er : arr) {
        od::value ev;
        if (auto e = std::move(er).get(ev)) return JsonError(e);
        items.emplace_back();
        if (auto s = ReadAnyAt(ev, items.back(), depth + 1); !s) return s;
      }
      out = JsonValue(std::move(items));
      return {};
    }
    case od::json_type::object: {
      JsonValue::Object members;
      if (auto s = ReadObjectMembers(v, members, depth); !s) return s;
      out = JsonValue(std::move(members));
      return {};
    }
    default:
      return ReadScalar(v, t, out);
  }
}

// Walks a value only to check it. Strings and keys are unescaped so bad escapes are caught, but
// numbers are only checked against the grammar, so 1e999 or a 40-digit integer passes.
Status SkipAt(od::value& v, int depth) {
  if (depth > kMaxDepth) return JsonError("JSON nested too deeply");
  od::json_type t;
  if (auto e = v.type().get(t)) return JsonError(e);
  switch (t) {
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return JsonError(e);
      for (auto er : arr) {
        od::value ev;
        if (auto e = std::move(er).get(ev)) return JsonError(e);
        if (auto s = SkipAt(ev, depth + 1); !s) return s;
      }
      return {};
    }
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return JsonError(e);
      for (auto fr : obj) {
        od::field f;
        if (auto e = std::move(fr).get(f)) return JsonError(e);
        std::string_view key;
        if (auto e = f.unescaped_key().get(key)) return JsonError(e);
        if (auto s = SkipAt(f.value(), depth + 1); !s) return s;
      }
      return {};
    }
    case od::json_type::number: {
      // Any well-formed number is fine here, however large.
      std::string_view raw = v.raw_json_token();
      if (!ValidNumber(raw)) return JsonError("invalid number");
      return {};
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return JsonError(e);
      return {};
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return JsonError(e);
      return {};
    }
    case od::json_type::null: {
      bool n = false;
      if (auto e = v.is_null().get(n); e || !n) return JsonError("invalid literal");
      return {};
    }
  }
  // Reached only for a type outside the handled cases.
  return JsonError("invalid JSON value");
}

// A null leaves out untouched and succeeds. Any other non-number yields "expected 64-bit integer"
// (or the matching name). A number that does not fit the type, such as 1.5 for int64 or -1 for
// uint64, is reported with its raw text.
template <class T>
Status ReadNumber(od::value& v, T& out, const char* what) {
  // Numbers are the common case: try them first; a failed typed read leaves
  // the value in place for the null check.
  T x;
  simdjson::error_code e;
  if constexpr (std::is_same_v<T, int64_t>) {
    e = v.get_int64().get(x);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    e = v.get_uint64().get(x);
  } else {
    e = v.get_double().get(x);
  }
  if (!e) {
    out = x;
    return {};
  }
  od::json_type t;
  if (auto te = v.type().get(t)) return JsonError(te);
  if (t == od::json_type::null) {
    bool n = false;
    if (auto ne = v.is_null().get(n); ne || !n) return JsonError("invalid literal");
    return {};
  }
  if (t != od::json_type::number) return JsonError(std::string("expected ") + what);
  return JsonError(std::string("cannot read number ") + std::string(v.raw_json_token()) + " as " +
                   what);
}

}  // namespace

// Every JSON error carries the "json: " prefix and the parse error kind.
std::unexpected<Error> JsonError(std::string message) {
  return Fail("json: " + std::move(message), ErrorKind::kParse);
}

std::unexpected<Error> JsonError(simdjson::error_code e) {
  return JsonError(std::string(simdjson::error_message(e)));
}

Status ReadJsonDocument(std::string_view text, Status (*fn)(void* ctx, od::document& doc),
                        void* ctx) {
  ThreadState& st = State();
  if (auto s = Prepare(text, st.buf); !s) return s;
  od::document doc;
  // The buffer's capacity is given as its allocated size, which tells simdjson how much padding it
  // may read.
  simdjson::padded_string_view view(st.buf.data(), st.buf.size(), st.buf.capacity());
  if (auto e = st.parser.iterate(view).get(doc)) return JsonError(e);
  if (auto s = fn(ctx, doc); !s) return s;
  // After the root value is consumed the iterator must stand past the end.
  if (!doc.current_location().error()) {
    return JsonError("invalid content after the top-level value");
  }
  return {};
}

// Only arrays and objects are taken through get_value; a scalar root is read from the document
// itself with the same getters.
Status ReadJsonValue(std::string_view text, JsonValue& out) {
  return ReadJsonDocument(text, [&](od::document& doc) -> Status {
    od::json_type t;
    if (auto e = doc.type().get(t)) return JsonError(e);
    switch (t) {
      case od::json_type::array:
      case od::json_type::object: {
        od::value v;
        if (auto e = doc.get_value().get(v)) return JsonError(e);
        return ReadAnyAt(v, out, 0);
      }
      default:
        return ReadScalar(doc, t, out);
    }
  });
}

// Only a well-formed null gives true. Other types give false without being consumed, so the caller
// can still read them.
Result<bool> IsNull(od::value& v) {
  od::json_type t;
  if (auto e = v.type().get(t)) return JsonError(e);
  if (t != od::json_type::null) return false;
  bool n = false;
  if (auto e = v.is_null().get(n); e || !n) return JsonError("invalid literal");
  return true;
}

Status ReadInt64(od::value& v, int64_t& out) { return ReadNumber(v, out, "64-bit integer"); }
Status ReadUint64(od::value& v, uint64_t& out) {
  return ReadNumber(v, out, "unsigned 64-bit integer");
}
Status ReadUint32(od::value& v, uint32_t& out) {
  // Starting x from out means a null leaves out as it was. Values above the range fail: 4294967296
  // gives "number 4294967296 overflows uint32".
  uint64_t x = out;
  if (auto s = ReadNumber(v, x, "unsigned 32-bit integer"); !s) return s;
  if (x > UINT32_MAX) return JsonError("number " + std::to_string(x) + " overflows uint32");
  out = static_cast<uint32_t>(x);
  return {};
}
Status ReadUint8(od::value& v, uint8_t& out) {
  // Same as ReadUint32 with an 8-bit bound, so 256 is rejected and 255 is accepted.
  uint64_t x = out;
  if (auto s = ReadNumber(v, x, "unsigned 8-bit integer"); !s) return s;
  if (x > UINT8_MAX) return JsonError("number " + std::to_string(x) + " overflows uint8");
  out = static_cast<uint8_t>(x);
  return {};
}
Status ReadDouble(od::value& v, double& out) { return ReadNumber(v, out, "number"); }

// A null leaves out unchanged; any other non-boolean gives "expected true or false".
Status ReadBool(od::value& v, bool& out) {
  auto n = IsNull(v);
  if (!n) return std::unexpected(n.error());
  if (*n) return {};
  bool b;
  if (v.get_bool().get(b)) return JsonError("expected true or false");
  out = b;
  return {};
}

Status ReadString(od::value& v, std::string& out) {
  auto n = IsNull(v);
  if (!n) return std::unexpected(n.error());
  if (*n) return {};
  std::string_view s;
  // A wrong type becomes "expected string"; other failures, such as a bad escape, keep simdjson's
  // own message. The view is copied because it points into the parser's buffers.
  if (auto e = v.get_string().get(s)) {
    return JsonError(e == simdjson::INCORRECT_TYPE ? std::string("expected string")
                                                   : std::string(simdjson::error_message(e)));
  }
  out.assign(s);
  return {};
}

// A null leaves out unchanged. A string that is not RFC 3339 has the parser's message reported
// under the "json: " prefix.
Status ReadTime(od::value& v, Timestamp& out) {
  std::string s;
  auto n = IsNull(v);
  if (!n) return std::unexpected(n.error());
  if (*n) return {};
  if (auto st = ReadString(v, s); !st) return st;
  auto t = ParseRfc3339(s);
  if (!t) return JsonError(t.error().message);
  out = *t;
  return {};
}

Status ReadAny(od::value& v, JsonValue& out) { return ReadAnyAt(v, out, 0); }
Status SkipValue(od::value& v) { return SkipAt(v, 0); }

// Compares an input key with key, ignoring ASCII case on both sides, so "NAME" matches "name". Two
// non-ASCII characters also fold: U+017F long s matches 's', and U+212A Kelvin sign matches 'k',
// so "\xE2\x84\xAAey" matches "key". Any other non-ASCII byte is a mismatch, and both strings must
// be used up, so "names" does not match "name".
bool JsonKeyEqualFold(std::string_view in, std::string_view key) {
  size_t i = 0, k = 0;
  while (i < in.size() && k < key.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    char want = key[k];
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    if (c < 0x80) {
      char got = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (got != want) return false;
      ++i;
    } else if (in.substr(i, 2) == "\xC5\xBF" && want == 's') {  // U+017F long s
      i += 2;
    } else if (in.substr(i, 3) == "\xE2\x84\xAA" && want == 'k') {  // U+212A Kelvin sign
      i += 3;
    } else {
      return false;
    }
    ++k;
  }
  return i == in.size() && k == key.size();
}

}  // namespace quarvel::platform
