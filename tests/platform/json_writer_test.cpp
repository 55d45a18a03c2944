/*
 * Checks the JSON writer's string escaping, its shortest-form output for doubles, and its integer
 * and value output, plus RFC 3339 timestamp parsing and formatting. Doubles are also passed
 * through the JSON reader to confirm they come back unchanged. Str and Dbl wrap the append-style
 * writers so that each case compares a whole fresh string.
 */
#include "platform/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json_reader.h"
#include "platform/timestamp.h"

namespace quarvel::platform {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string Dbl(double d) {
  std::string out;
  AppendJsonDouble(out, d);
  return out;
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"<a href=x>&</a>", "\"\\u003ca href=x\\u003e\\u0026\\u003c/a\\u003e\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x00\x01\x08\x0c\x1f", 5), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"line\u2028sep\u2029", "\"line\\u2028sep\\u2029\""},
      {"日本 ш €", "\"日本 ш €\""},
      {"\xff", "\"\\ufffd\""},
      {"a\xe6\x97z", "\"a\\ufffd\\ufffdz\""},      // truncated sequence: one per byte
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // encoded surrogate
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},          // overlong
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // 4-byte sequence kept
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
}

// Expects the shortest text that reads back to the same double. Values from 1e-6 up to 1e20 print
// in plain decimal and others in exponent form (1e21 gives "1e+21", 1e-7 gives "1e-7"). -0 keeps
// its sign, and 2^63 prints its 16 significant digits padded with zeros.
TEST(JsonWriterTest, DoublesShortestWithReferenceLayout) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.23e67, "1.23e+67"},
      {9223372036854775808.0, "9223372036854776000"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-1e-78, "-1e-78"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dbl(c.in), c.want) << c.want;
  // NaN and infinity have no JSON form and are written as null.
  EXPECT_EQ(Dbl(std::nan("")), "null");
  EXPECT_EQ(Dbl(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriterTest, DoublesReadBackExactly) {
  // Reading the written text back must give exactly the same double, compared with ==.
  for (double d : {0.1, 1.0 / 3, 2.0 / 3e10, 6.02214076e23, 1e-7, 4.35e-300, 123456789012345.6}) {
    JsonValue v;
    ASSERT_TRUE(ReadJsonValue(Dbl(d), v).has_value()) << Dbl(d);
    EXPECT_EQ(v.as_number(), d) << Dbl(d);
  }
}

TEST(JsonWriterTest, IntegersAndValues) {
  std::string out;
  // The extremes of both 64-bit types must print every digit.
  AppendJsonInt(out, INT64_MIN);
  out.push_back(' ');
  AppendJsonUint(out, UINT64_MAX);
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615");
  JsonValue v(JsonValue::Object{{"b", JsonValue(JsonValue::Array{1, "x", nullptr, true})},
                                {"a", JsonValue(JsonValue::Object{})}});
  // Object members keep insertion order ("b" before "a"), and output is compact with no spaces.
  EXPECT_EQ(JsonValueText(v), R"({"b":[1,"x",null,true],"a":{}})");
}

TEST(TimestampTest, Rfc3339RoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-03-05T07:04:09Z", "2024-03-05T07:04:09Z"},
      {"2024-03-05T07:04:09.500Z", "2024-03-05T07:04:09.5Z"},
      {"2024-03-05T07:04:09.000000000Z", "2024-03-05T07:04:09Z"},
      {"2024-03-05T07:04:09.123456789+01:30", "2024-03-05T07:04:09.123456789+01:30"},
      {"2024-03-05T07:04:09-05:00", "2024-03-05T07:04:09-05:00"},
      {"2024-03-05T07:04:09+00:00", "2024-03-05T07:04:09Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.1Z", "1969-12-31T23:59:59.1Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  // Fractions lose trailing zeros (.500 becomes .5, and .000000000 disappears), a +00:00 offset
  // prints as Z, and other offsets are kept as given.
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(FormatRfc3339(*t), c.out);
  }
  // A default Timestamp formats as year 1 and reports IsZero.
  EXPECT_EQ(FormatRfc3339(Timestamp{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Timestamp{}.IsZero());
  auto a = ParseRfc3339("2024-03-05T08:04:09+01:00");
  auto b = ParseRfc3339("2024-03-05T07:04:09Z");
  // The same instant written with a +01:00 offset and with Z must give the same seconds,
  // 1709622249.
  EXPECT_EQ(a->seconds, b->seconds);
  EXPECT_EQ(a->seconds, 1709622249);
}

TEST(TimestampTest, RejectsMalformedText) {
  for (const char* bad : {"", "2024-03-05", "2024-03-05 07:04:09Z", "2024-03-05T07:04:09",
                          "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-03-05T24:00:00Z", "2024-03-05T07:60:00Z", "2024-03-05T07:04:60Z",
                          "2024-03-05T07:04:09.Z", "2024-03-05T07:04:09+0100",
                          "2024-03-05T07:04:09+24:00", "2024-03-05T07:04:09zz", "24-03-05T07:04:09Z",
                          "2024-03-05t07:04:09Z", "2024-03-05T07:04:09Z "}) {
    // Rejects missing parts, a space or lowercase t as separator, impossible dates, and hour 24,
    // minute 60 or second 60. Also rejects an empty fraction, an offset without a colon or of 24
    // hours, trailing text and a two-digit year.
    EXPECT_FALSE(ParseRfc3339(bad).has_value()) << bad;
  }
}

TEST(TimestampTest, NowCarriesLocalOffset) {
  Timestamp t = Timestamp::Now();
  // A lower bound showing that Now reads a real clock and not zero.
  EXPECT_GT(t.seconds, 1700000000);
  std::string s = FormatRfc3339(t);
  auto back = ParseRfc3339(s);
  ASSERT_TRUE(back.has_value()) << s;
  EXPECT_EQ(back->seconds, t.seconds);
  // Formatting keeps the local offset, so parsing restores both seconds and offsetSeconds.
  EXPECT_EQ(back->offsetSeconds, t.offsetSeconds);
}

}  // namespace
}  // namespace quarvel::platform
