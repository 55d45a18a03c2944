#include "wire/api_key.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(ApiKeyTest, Anonymized) {
  const std::string prefix = std::string(API_KEY_PREFIX_LETTERS) + "_";
  const std::string random22 = "Kq3Zx9Lm2Np5Rt7Vw1Yb4D";
  struct Case {
    std::string key, want;
  } cases[] = {
      {"", "API_KEY_MISSING"},
      {"abcdefghijklmno", "API_KEY_TOO_SHORT"},
      {"abcdefghijklmnop", "***klmnop"},
      {std::string(32, 'a'), "***aaaaaa"},
      {std::string(33, 'a'), "API_KEY_TOO_LONG"},
      {prefix + "A" + random22 + "0a1b2c", prefix + "A***0a1b2c"},
      // Near misses fall to the length rules.
      {prefix + "A" + random22 + "0A1b2c", "***0A1b2c"},          // upper-case hex
      {prefix + "a" + random22 + "0a1b2c", "***0a1b2c"},          // lower-case type
      {prefix + "A" + random22.substr(1) + "0a1b2c", "***0a1b2c"},  // 21 random
      {prefix + "A" + random22 + "x0a1b2c", "API_KEY_TOO_LONG"},  // 23 random
      {"zz_A" + random22 + "0a1b2c", "***0a1b2c"},                // other prefix letters
      // Bytes, not characters: a split UTF-8 character is fine.
      {"abcdefghijklm\xc3\xa9\xc3\xa9\xc3\xa9", "***\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"abcdefghijklmn\xc3\xa9" "abcde", "***\xa9" "abcde"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiKey(c.key).Anonymized(), c.want) << c.key;
}

}  // namespace
}  // namespace quarvel
