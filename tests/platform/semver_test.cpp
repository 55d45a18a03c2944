/*
 * Checks that ParseVersion accepts loose version strings, and that CompareVersions orders them by
 * numeric segments, then by prerelease, ignoring build metadata. It also checks the parsed fields
 * and rejects malformed input.
 */
#include "platform/semver.h"

#include <gtest/gtest.h>

namespace quarvel::platform {
namespace {

TEST(Semver, ParseAndOrder) {
  // Each version orders strictly before the next.
  const char* ascending[] = {"0.9",        "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",      "1.0.0.1",      "1.2.10",        "v1.10"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = ParseVersion(ascending[i]), b = ParseVersion(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(CompareVersions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(CompareVersions(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  auto equal = [](const char* x, const char* y) {
    return CompareVersions(*ParseVersion(x), *ParseVersion(y)) == 0;
  };
  EXPECT_TRUE(equal("1.3", "1.3.0"));
  EXPECT_TRUE(equal("1.3.0+build.5", "v1.3.0"));
  EXPECT_TRUE(equal("1.3.0.0", "1.3"));

  auto v = ParseVersion("v1.2-rc.1+meta-data");
  ASSERT_TRUE(v);
  // A missing third segment is filled with 0, and a hyphen inside metadata stays part of it.
  EXPECT_EQ(v->Segments, (std::vector<uint64_t>{1, 2, 0}));
  EXPECT_EQ(v->Prerelease, "rc.1");
  EXPECT_EQ(v->Metadata, "meta-data");
  // Letters right after the digits begin the prerelease even without a hyphen.
  EXPECT_EQ(ParseVersion("1.3beta2")->Prerelease, "beta2");

  // Rejected: surrounding blanks, empty segments, empty or repeated metadata, and a segment too
  // large for uint64_t.
  for (const char* bad : {"", "v", "@@@DEV@@@", "1.3.x", "1.3.0 ", " 1.3", "1..3", "1.3.0+",
                          "99999999999999999999.0", "1.3.0+a+b"})
    EXPECT_FALSE(ParseVersion(bad)) << bad;
}

}  // namespace
}  // namespace quarvel::platform
