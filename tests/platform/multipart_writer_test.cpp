/*
 * Checks the exact bytes MultipartWriter produces for a fixed boundary, the shape and uniqueness
 * of its random boundary, quoting of the boundary in the Content-Type, and the layout of NewUuidV4
 * strings.
 */
#include "platform/multipart_writer.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/secure_random.h"

namespace quarvel::platform {
namespace {

TEST(MultipartWriterTest, LayoutByteForByte) {
  std::string body;
  MultipartWriter w(body, "b0");
  ASSERT_TRUE(w.CreateFormField("metadata"));
  w.Write("{}");
  // The expected body shows the quote and backslash escaped with a backslash and CR LF turned into
  // %0D%0A inside the quoted name.
  ASSERT_TRUE(w.CreateFormField("a\"b\\c\r\nd"));
  w.Write("x");
  // A field with no Write still gets its header block, followed directly by the next delimiter's
  // CRLF.
  ASSERT_TRUE(w.CreateFormField("empty"));
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(body,
            "--b0\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{}"
            "\r\n--b0\r\nContent-Disposition: form-data; name=\"a\\\"b\\\\c%0D%0Ad\"\r\n\r\nx"
            "\r\n--b0\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n"
            "\r\n--b0--\r\n");
  EXPECT_EQ(w.FormDataContentType(), "multipart/form-data; boundary=b0");
  // Once Close has written the closing delimiter, no further field can be opened.
  EXPECT_FALSE(w.CreateFormField("late"));
}

TEST(MultipartWriterTest, RandomBoundaryIsSixtyHexDigits) {
  std::string a, b;
  MultipartWriter wa(a), wb(b);
  EXPECT_TRUE(std::regex_match(wa.Boundary(), std::regex("[0-9a-f]{60}")));
  EXPECT_NE(wa.Boundary(), wb.Boundary());
  EXPECT_EQ(wa.FormDataContentType(), "multipart/form-data; boundary=" + wa.Boundary());
  std::string body;
  MultipartWriter special(body, "a b:c");
  // A boundary with a space or colon is put in quotes in the Content-Type.
  EXPECT_EQ(special.FormDataContentType(), "multipart/form-data; boundary=\"a b:c\"");
}

TEST(SecureRandomTest, UuidV4Form) {
  std::string u = NewUuidV4();
  // The third group must start with the version digit 4, and the fourth group with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      u, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << u;
  EXPECT_NE(u, NewUuidV4());
}

}  // namespace
}  // namespace quarvel::platform
