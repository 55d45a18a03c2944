/*
 * Covers media-type parsing, opening a reader from a Content-Type, streaming parts with
 * MultipartReader, and ParseMultipartForm on top of it. ReadParts drives the reader in the order
 * callers need: NextPart, then read that part whole, then NextPart again, until NextPart gives a
 * null part at the clean end or an error. Each body case runs under every pairing of body chunk
 * size and reader buffer size, so delimiters that straddle chunk and buffer edges are covered. The
 * form tests check which parts land in Value or File, and that the memory budget and part limit
 * stop parsing with one fixed message.
 */
#include "platform/multipart_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_http.h"

namespace quarvel::platform {
namespace {

using quarvel::testing::FakeBody;

TEST(ParseMediaTypeTest, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string type;
    std::map<std::string, std::string> params;
  };
  // Cases cover case folding of the type and parameter names, quoted values with backslash
  // escapes, a trailing semicolon, a percent-decoded filename* value, and name*0/name*1 pieces
  // joined in order. A duplicate parameter, an unterminated quote and a parameter without '=' must
  // fail.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", true, "multipart/form-data", {{"boundary", "abc"}}},
      {"Multipart/Form-Data;BOUNDARY=\"a b;c\"", true, "multipart/form-data",
       {{"boundary", "a b;c"}}},
      {"form-data; name=\"x\\\"y\"; filename=\"f.txt\"", true, "form-data",
       {{"name", "x\"y"}, {"filename", "f.txt"}}},
      {"form-data; name=metadata;", true, "form-data", {{"name", "metadata"}}},
      {"form-data; filename*=UTF-8''na%20me.txt", true, "form-data", {{"filename", "na me.txt"}}},
      {"form-data; name*0=\"ab\"; name*1=cd", true, "form-data", {{"name", "abcd"}}},
      {"text/plain", true, "text/plain", {}},
      {"", false, "", {}},
      {"text/", false, "", {}},
      {"text/plain x", false, "", {}},
      {"form-data; name=a; name=b", false, "", {}},
      {"form-data; name=\"unterminated", false, "", {}},
      {"form-data; name", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto mt = ParseMediaType(c.text);
    // ASSERT rather than EXPECT, so a wrong result never reaches the dereferences below.
    ASSERT_EQ(mt.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(mt->type, c.type);
    EXPECT_EQ(mt->params, c.params);
  }
}

TEST(OpenMultipartTest, ContentTypes) {
  struct Case {
    std::string contentType;
    bool allowMixed;
    std::string error;  // empty: opens
  };
  // A boundary parameter with no '=' fails as an unparsable Content-Type. A missing or empty
  // boundary value gets its own message, and multipart/mixed opens only when allowMixed is set.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=x", false, ""},
      {"multipart/mixed; boundary=x", true, ""},
      {"multipart/mixed; boundary=x", false, "request Content-Type isn't multipart/form-data"},
      {"application/json", true, "request Content-Type isn't multipart/form-data"},
      {"", true, "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary", true, "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", true, "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", true, "no multipart boundary param in Content-Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    FakeBody body("");
    auto r = OpenMultipart(c.contentType, body, c.allowMixed);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

struct ReadPart {
  std::string name, fileName, content;
  // The defaulted == lets EXPECT_EQ compare whole vectors of parts, and PrintTo below makes
  // failures show content escaped.
  bool operator==(const ReadPart&) const = default;
};

void PrintTo(const ReadPart& p, std::ostream* os) {
  *os << "{" << p.name << "," << p.fileName << "," << ::testing::PrintToString(p.content) << "}";
}

// Reads every part whole; returns the parts and the error, if any.
std::pair<std::vector<ReadPart>, std::string> ReadParts(const std::string& boundary,
                                                        const std::string& data, size_t chunk,
                                                        size_t bufferSize) {
  FakeBody body(data, chunk);
  MultipartReader reader(body, boundary, MultipartReaderOptions{.bufferSize = bufferSize});
  std::vector<ReadPart> parts;
  for (;;) {
    auto p = reader.NextPart();
    // NextPart yields an error, or a null pointer at the closing delimiter, or the next part.
    if (!p) return {parts, p.error().message};
    if (!*p) return {parts, ""};
    ReadPart rp{(*p)->FormName(), (*p)->FileName(), ""};
    // Parts finished before a failure are still returned, so a failing case can also list the
    // parts it read first.
    if (auto st = reader.ReadPartInto(rp.content); !st) return {parts, st.error().message};
    parts.push_back(rp);
  }
}

TEST(MultipartReaderTest, BodiesInEveryChunking) {
  const std::string B = "XyZ";
  struct Case {
    std::string label;
    std::string body;
    std::vector<ReadPart> parts;
    bool ok;
  };
  auto cd = [](std::string name) {
    return "Content-Disposition: form-data; name=\"" + name + "\"\r\n";
  };
  // For "content resembling delimiters", "--XyZa", "--XyZ-x" and "-- XyZ" stay content because
  // only "--XyZ" followed by optional blanks and a line end, or by "--", ends a part. Part b gets
  // "\r\n" because its body "\r\n\r\n--XyZ--" gives its last CRLF to the delimiter. Under "names
  // from dispositions only", an attachment disposition or a missing one yields an empty name, and
  // ";;" before name also does.
  const std::vector<Case> cases = {
      {"two fields",
       "--XyZ\r\n" + cd("metadata") + "\r\n{\"a\":1}\r\n--XyZ\r\n" + cd("key") +
           "\r\nabc\r\n--XyZ--\r\n",
       {{"metadata", "", "{\"a\":1}"}, {"key", "", "abc"}},
       true},
      {"preamble, epilogue, padding, no final CRLF",
       "junk line\r\nmore\r\n--XyZ \t\r\n" + cd("a") + "\r\n1\r\n--XyZ--",
       {{"a", "", "1"}},
       true},
      {"bare LF line ends",
       "--XyZ\nContent-Disposition: form-data; name=a\n\nx\ny\n--XyZ\n"
       "Content-Disposition: form-data; name=b\n\n\n--XyZ--\n",
       {{"a", "", "x\ny"}, {"b", "", ""}},
       true},
      {"content resembling delimiters",
       "--XyZ\r\n" + cd("a") + "\r\nq\r\n--XyZa\r\n--XyZ-x\r\n-- XyZ\r\n--XyZ\r\n" + cd("b") +
           "\r\n\r\n\r\n--XyZ--\r\n",
       {{"a", "", "q\r\n--XyZa\r\n--XyZ-x\r\n-- XyZ"}, {"b", "", "\r\n"}},
       true},
      {"empty part with delimiter right after headers",
       "--XyZ\r\n" + cd("a") + "\r\n--XyZ\r\n" + cd("b") + "\r\nz\r\n--XyZ--\r\n",
       {{"a", "", ""}, {"b", "", "z"}},
       true},
      {"names from dispositions only",
       "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\n1\r\n--XyZ\r\n\r\n2\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"d/x.bin\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n3\r\n--XyZ\r\n"
       "content-disposition: form-data;;name=c\r\n\r\n4\r\n--XyZ--\r\n",
       {{"", "", "1"}, {"", "", "2"}, {"f", "d/x.bin", "3"}, {"", "", "4"}},
       true},
      {"folded header",
       "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n",
       {{"a", "", "1"}},
       true},
      {"empty body", "", {}, false},
      {"no delimiter at all", "hello\r\nworld\r\n", {}, false},
      {"other boundary", "--Other\r\n" + cd("a") + "\r\n1\r\n--Other--\r\n", {}, false},
      {"truncated in content", "--XyZ\r\n" + cd("a") + "\r\nabc", {}, false},
      {"truncated inside delimiter", "--XyZ\r\n" + cd("a") + "\r\nabc\r\n--Xy", {}, false},
      {"truncated in headers", "--XyZ\r\nContent-Disposition: form-da", {}, false},
      {"never-closing boundary", "--XyZ\r\n" + cd("a") + "\r\nabc\r\n--XyZ\r\n", {{"a", "", "abc"}},
       false},
      {"closing delimiter missing after part", "--XyZ\r\n" + cd("a") + "\r\nabc\r\n", {}, false},
      {"junk after delimiter",
       "--XyZ\r\n" + cd("a") + "\r\nabc\r\n--XyZ x\r\n" + cd("b") + "\r\n1\r\n--XyZ--\r\n",
       {{"a", "", "abc"}},
       false},
      {"malformed header line", "--XyZ\r\nno colon here\r\n\r\n1\r\n--XyZ--\r\n", {}, false},
  };
  for (const auto& c : cases) {
    // A chunk of 1 splits every delimiter across reads, and 1 << 20 hands over the whole body at
    // once. A 16-byte buffer is shorter than the header lines, so results must not depend on
    // buffer size.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{1} << 20}) {
      for (size_t bufferSize : {size_t{16}, size_t{64 * 1024}}) {
        SCOPED_TRACE(c.label + " chunk=" + std::to_string(chunk) +
                     " buffer=" + std::to_string(bufferSize));
        auto [parts, error] = ReadParts(B, c.body, chunk, bufferSize);
        EXPECT_EQ(parts, c.parts);
        EXPECT_EQ(error.empty(), c.ok) << error;
      }
    }
  }
}

TEST(MultipartReaderTest, LargePartStreamsThroughSmallBuffer) {
  std::string content;
  // Cycling "\r\n-XyZab" fills 200000 bytes with "\r\n-XyZ" near-misses, one dash short of a real
  // delimiter line.
  for (int i = 0; i < 200000; ++i) content += static_cast<char>("\r\n-XyZab"[i % 8]);
  std::string data = "--XyZ\r\nContent-Disposition: form-data; name=big\r\n\r\n" + content +
                     "\r\n--XyZ--\r\n";
  // Chunks of 333, a 4096-byte buffer and 100-byte reads put those near-misses at ever-shifting
  // offsets.
  FakeBody body(data, 333);
  MultipartReader reader(body, "XyZ", MultipartReaderOptions{.bufferSize = 4096});
  auto p = reader.NextPart();
  ASSERT_TRUE(p && *p);
  std::string got;
  char buf[100];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    // Read returning 0 marks the end of the current part, not of the body.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, content);
  auto end = reader.NextPart();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, nullptr);
}

TEST(MultipartReaderTest, ReadErrorIsFinal) {
  // SIZE_MAX as the chunk hands over all the data in one read. After that, the body reports "read
  // timeout" instead of ending cleanly.
  FakeBody body("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nabc", SIZE_MAX,
                "read timeout");
  MultipartReader reader(body, "XyZ");
  auto p = reader.NextPart();
  ASSERT_TRUE(p && *p);
  std::string out;
  auto st = reader.ReadPartInto(out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "read timeout");
  // The failure sticks: a later NextPart repeats the same error and does not read again.
  auto again = reader.NextPart();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "read timeout");
}

// ---------------------------------------------------------------------------

std::string Field(const std::string& name, const std::string& content,
                  const std::string& fileName = "") {
  // The name and filename are put between quotes without escaping, so callers must not pass quotes
  // in them.
  std::string h = "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (!fileName.empty()) h += "; filename=\"" + fileName + "\"";
  return h + "\r\n\r\n" + content + "\r\n";
}
const std::string kEnd = "--B--\r\n";

Result<MultipartForm> Parse(const std::string& data, FormLimits limits = {},
                            size_t* consumed = nullptr) {
  FakeBody body(data, 65536);
  MultipartReader reader(body, "B");
  auto form = ParseMultipartForm(reader, limits);
  // consumed is filled in even when parsing fails, so a test can see how far into the body reading
  // went.
  if (consumed) *consumed = body.consumed();
  return form;
}

TEST(ParseMultipartFormTest, KeepsPlainFieldsAndSkipsTheRest) {
  // The two "k" values keep their order. The part with no headers is skipped. The 2 MiB part with
  // a filename goes to File with its size, and "metadata2" is not a Value because it carries a
  // filename, leaving only "metadata" and "k" in Value.
  auto form = Parse(Field("metadata", "{}") + Field("k", "one") + Field("k", "two") +
                    "--B\r\n\r\nnameless\r\n" + Field("f", std::string(2 << 20, 'x'), "a.bin") +
                    Field("metadata2", "x", "m.json") + kEnd);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_THAT(form->Value["k"], ::testing::ElementsAre("one", "two"));
  ASSERT_NE(form->FirstValue("metadata"), nullptr);
  EXPECT_EQ(*form->FirstValue("metadata"), "{}");
  EXPECT_EQ(form->FirstValue("f"), nullptr);
  EXPECT_EQ(form->FirstValue("metadata2"), nullptr);
  ASSERT_EQ(form->File["f"].size(), 1u);
  EXPECT_EQ(form->File["f"][0].size, 2u << 20);
  EXPECT_EQ(form->File["f"][0].fileName, "a.bin");
  EXPECT_EQ(form->Value.size(), 2u);
}

TEST(ParseMultipartFormTest, Limits) {
  // Budget 1000: a field named "a" costs 1 + 200 + its content.
  FormLimits small{.maxMemory = 1000, .extraValueBytes = 0, .maxParts = 3};
  struct Case {
    std::string label;
    std::string body;
    bool ok;
  };
  // Worked budgets: 1 + 200 + 799 is exactly 1000, and 800 is one over. Split fields cost 500 +
  // 500 + 401. A 300-byte name costs 300 + 200 + 600 = 1100. The header-less middle part counts
  // toward maxParts 3, and a 1200-byte header line fails although the content is one byte.
  const std::vector<Case> cases = {
      {"exactly at budget", Field("a", std::string(799, 'x')) + kEnd, true},
      {"one byte over", Field("a", std::string(800, 'x')) + kEnd, false},
      {"split over fields", Field("a", std::string(299, 'x')) + Field("b", std::string(299, 'x')) +
                                 Field("c", std::string(200, 'x')) + kEnd,
       false},
      {"names count", Field(std::string(300, 'n'), std::string(600, 'x')) + kEnd, false},
      {"files do not count", Field("f", std::string(5000, 'x'), "f") + kEnd, true},
      {"max parts", Field("a", "") + "--B\r\n\r\n\r\n" + Field("c", "") + kEnd, true},
      {"too many parts", Field("a", "") + "--B\r\n\r\n\r\n" + Field("c", "") + Field("d", "") + kEnd,
       false},
      {"header block too large",
       "--B\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " + std::string(1200, 'p') +
           "\r\n\r\n1\r\n" + kEnd,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto form = Parse(c.body, small);
    EXPECT_EQ(form.has_value(), c.ok);
    // The message is checked only when parsing really failed, so an unexpected success is reported
    // once, by the line above.
    if (!c.ok && !form) {
      EXPECT_EQ(form.error().message, "multipart: message too large");
    }
  }
}

TEST(ParseMultipartFormTest, OversizedFieldIsNotReadWhole) {
  const size_t total = 30u << 20;
  size_t consumed = 0;
  // The field is 30 MiB, and default limits are used.
  auto form = Parse(Field("big", std::string(total, 'x')) + kEnd, {}, &consumed);
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error().message, "multipart: message too large");
  // Stops right after 512 KiB + 10 MiB, far short of the body.
  EXPECT_LT(consumed, (512u << 10) + (10u << 20) + (200u << 10));
}

TEST(ParseMultipartFormTest, MalformedBodyFails) {
  // Without kEnd the body has no closing delimiter.
  EXPECT_FALSE(Parse(Field("a", "1")).has_value());  // never closes
  EXPECT_FALSE(Parse("").has_value());
}

}  // namespace
}  // namespace quarvel::platform
