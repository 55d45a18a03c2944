/*
 * Tests GenerateMultipartBody, which builds a multipart/form-data upload from a metadata string
 * and named parts, and decodeDaemonPayloadPart, which reverses the per-part encoding. The layout
 * test pins the exact bytes, the boundary format and the part order. The encoded test compares
 * each part with Encode on its own and decodes it back. The last test checks line-wrapped input
 * and the error text of each failing layer.
 */
#include "wire/envelope.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/base64.h"
#include "platform/gzip.h"

namespace quarvel {
namespace {

// Pulls the boundary out of the Content-Type header, and fails the test if the header has another
// form.
std::string BoundaryOf(const MultipartBody& b) {
  const std::string prefix = "multipart/form-data; boundary=";
  EXPECT_TRUE(b.ContentType.starts_with(prefix)) << b.ContentType;
  return b.ContentType.substr(prefix.size());
}

std::string Part(const std::string& name, const std::string& content) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + content;
}

TEST(EnvelopeTest, RawLayoutByteForByte) {
  platform::Logger logger;
  MultipartParts parts{{"k1", "raw \r\n bytes"}, {"k\"2", ""}};
  MultipartBody b = GenerateMultipartBody("{\"m\":1}", parts, false, logger);
  std::string B = BoundaryOf(b);
  // The boundary is 60 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(B, std::regex("[0-9a-f]{60}")));
  // Metadata comes first, then the parts in byte order of their names ('"' sorts before '1').
  // Quotes in names are escaped with a backslash, and with encoding off the contents are copied
  // raw, CRLF included.
  EXPECT_EQ(b.Body, "--" + B + "\r\n" + Part("metadata", "{\"m\":1}") + "\r\n--" + B + "\r\n" +
                        Part("k\\\"2", "") + "\r\n--" + B + "\r\n" +
                        Part("k1", "raw \r\n bytes") + "\r\n--" + B + "--\r\n");

  MultipartBody empty = GenerateMultipartBody("", {}, true, logger);
  std::string E = BoundaryOf(empty);
  EXPECT_NE(E, B);  // a new boundary for every body
  // With no parts, the body holds only the metadata part and the closing boundary. Metadata stays
  // raw even when encoding is on.
  EXPECT_EQ(empty.Body, "--" + E + "\r\n" + Part("metadata", "") + "\r\n--" + E + "--\r\n");
}

TEST(EnvelopeTest, EncodedFieldsDecodeBackExactly) {
  platform::Logger logger;
  std::string json = "{\"key\":{\"services\":null,\"vars\":{\"a\":\"\\u003c\"}}}";
  MultipartParts parts{{"key", json}, {"empty", ""}};
  MultipartBody b = GenerateMultipartBody("{}", parts, true, logger);
  std::string B = BoundaryOf(b);
  for (const auto& [name, data] : parts) {
    std::string head = "--" + B + "\r\n" + Part(name, "");
    size_t at = b.Body.find(head);
    ASSERT_NE(at, std::string::npos) << name;
    size_t start = at + head.size(), end = b.Body.find("\r\n--" + B, start);
    std::string field = b.Body.substr(start, end - start);
    std::string alone;
    Encode(alone, data);
    EXPECT_EQ(field.size(), alone.size());  // same encoding as Encode on its own
    // Each field is one unbroken base64 run, with padding only at its end.
    EXPECT_TRUE(std::regex_match(field, std::regex("[A-Za-z0-9+/]*=*"))) << field;
    auto back = decodeDaemonPayloadPart(field);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, data);
  }
}

TEST(EnvelopeTest, DaemonPartReadingAndItsFailures) {
  std::string json(3000, 'j'), text;
  Encode(text, json);
  // 3000 'j's compress well. Growing the input one byte at a time reaches a length whose base64
  // ends in '=', which the missing-padding case needs.
  while (text.back() != '=') {  // a member whose base64 text needs padding
    json.push_back('k');
    text.clear();
    Encode(text, json);
  }
  std::string lines;
  for (size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + "\r\n";
  auto ok = decodeDaemonPayloadPart(lines);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, json);

  std::string member;
  platform::GzipCompressAppend(member, json);
  std::string unpadded = text.substr(0, text.find('='));
  ASSERT_NE(unpadded, text);
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"missing padding", unpadded, "illegal base64 data at input byte " +
                                        std::to_string(unpadded.size())},
      {"bad base64", "ab!d", "illegal base64 data at input byte 2"},
      {"not gzip", platform::Base64Encode("{\"json\":true}"), "gzip: invalid header"},
      {"truncated gzip", platform::Base64Encode(member.substr(0, member.size() - 5)),
       "gzip: invalid compressed data, checksum or length"},
      {"empty", "", "unexpected EOF"},
  };
  // Each failing layer has its own message. Base64 errors give a byte offset, and for missing
  // padding that offset is the text's length. Gzip errors name the header or the checksum and
  // length check, and empty input ends the stream at once.
  for (const auto& c : cases) {
    auto got = decodeDaemonPayloadPart(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace quarvel
