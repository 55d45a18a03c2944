/*
 * Appends compact JSON for strings, integers, doubles, times and JsonValue trees to a caller's
 * std::string. String escaping looks up each byte in a 256-entry table and copies the runs of
 * unflagged bytes with one append each. Doubles take their digits from std::to_chars in scientific
 * form and are laid out here. AppendJsonValue walks the variant recursively and uses these writers
 * for the leaves.
 */
#include "platform/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/utf8.h"

namespace quarvel::platform {
namespace {

// Bytes that need a look: control characters, '"', '\', '<', '>', '&' and
// everything from 0x80 (UTF-8 checks).
constexpr std::array<bool, 256> MakeSpecial() {
  // Indexed by byte value and value-initialised to false, so only the bytes listed below are
  // flagged.
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  for (int i = 0x80; i < 0x100; ++i) t[i] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecial();
constexpr char kHex[] = "0123456789abcdef";

void AppendU00(std::string& out, unsigned char c) {
  char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(buf, 6);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // start marks the first byte not yet copied. Each escape first flushes s[start, i) and then
  // moves start past the bytes it replaced, so a<b is written with three appends.
  size_t start = 0, i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(p + i, n - i);
      // U+2028 and U+2029 are encoded as E2 80 A8 and E2 80 A9; they are well-formed UTF-8 but are
      // escaped anyway.
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(s.data() + start, i - start);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
      } else if (len == 0) {
        out.append(s.data() + start, i - start);
        out.append("\\ufffd");
        ++i;
        start = i;
      } else {
        i += len;
      }
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: AppendU00(out, c); break;  // other controls and < > &
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void AppendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendJsonUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Shortest round-trip digits come from the scientific form; the layout
  // (plain between 1e-6 and 1e21, else exponent) is done here.
  char sci[40];
  // The scientific form gives the shortest digits that read back to v; 1234.5 yields 1.2345e+03,
  // and only its mantissa and exponent are used below.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view t(sci, static_cast<size_t>(r.ptr - sci));
  const bool neg = t.front() == '-';
  if (neg) t.remove_prefix(1);
  const size_t epos = t.find('e');
  std::string_view mant = t.substr(0, epos);
  int exp = 0;
  // std::from_chars rejects a leading '+', so it is skipped; for 1.2345e+03, parsing starts at 03
  // and gives 3.
  std::from_chars(t.data() + epos + (t[epos + 1] == '+' ? 2 : 1), t.data() + t.size(), exp);
  const double a = std::fabs(v);
  if (neg) out.push_back('-');
  // Zero always takes the plain branch, so -0 comes out as -0 through the sign pushed above.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(mant);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int e = exp < 0 ? -exp : exp;
    if (e < 10 && exp > 0) out.push_back('0');  // e+0X keeps two digits, e-0X is shortened
    AppendJsonInt(out, e);
    return;
  }
  char digits[20];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  // Digits are placed by the exponent. 1234.5 (digits 12345, exp 3) splits after four digits.
  // 0.001 (digits 1, exp -3) becomes 0. plus two zeros plus 1. 100 (digits 1, exp 2) is padded to
  // 100.
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(exp) + 1 >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(exp) + 1 - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits + exp + 1, nd - static_cast<size_t>(exp) - 1);
  }
}

void AppendJsonTime(std::string& out, const Timestamp& t) {
  out.push_back('"');
  AppendRfc3339(out, t);
  out.push_back('"');
}

void AppendJsonValue(std::string& out, const JsonValue& v) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) { out.append("null"); }
    void operator()(bool b) { AppendJsonBool(out, b); }
    void operator()(double d) { AppendJsonDouble(out, d); }
    void operator()(const std::string& s) { AppendJsonString(out, s); }
    void operator()(const JsonValue::Array& a) {
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        AppendJsonValue(out, a[i]);
      }
      out.push_back(']');
    }
    void operator()(const JsonValue::Object& o) {
      out.push_back('{');
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) out.push_back(',');
        AppendJsonString(out, o[i].key);
        out.push_back(':');
        AppendJsonValue(out, o[i].value);
      }
      out.push_back('}');
    }
  };
  // std::visit picks the overload for the stored alternative; arrays and objects recurse through
  // AppendJsonValue for each element.
  std::visit(Visitor{out}, v.variant());
}

std::string JsonValueText(const JsonValue& v) {
  std::string out;
  AppendJsonValue(out, v);
  return out;
}

}  // namespace quarvel::platform
