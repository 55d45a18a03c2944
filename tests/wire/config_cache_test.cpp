#include "wire/config_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quarvel {
namespace {

class ConfigCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { clearConfigsForTesting(); }
  void TearDown() override { clearConfigsForTesting(); }
};

TEST_F(ConfigCacheTest, StoredRecordsAreReplacedNotChanged) {
  ConfigResponse first;
  first.Ok = true;
  first.SubmitInterval = 30;
  storeConfig("web-1", first);
  auto held = lookupConfig("web-1");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->SubmitInterval, 60);
  EXPECT_TRUE(held->Ok);

  ConfigResponse second;
  second.RateLimit = 7;
  storeConfig("web-1", second);
  // A reader that took the old record keeps it intact.
  EXPECT_TRUE(held->Ok);
  EXPECT_EQ(held->RateLimit, 0);
  EXPECT_EQ(lookupConfig("web-1")->RateLimit, 7);
  EXPECT_FALSE(lookupConfig("web-1")->Ok);
  EXPECT_EQ(lookupConfig("web-2"), nullptr);
  EXPECT_TRUE(hasConfig("web-1"));
  EXPECT_FALSE(hasConfig("web-2"));
}

TEST_F(ConfigCacheTest, ConcurrentReadersAndWriters) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        std::string server = "s" + std::to_string(i % 16);
        if (t % 2 == 0) {
          ConfigResponse r;
          r.RateLimit = i;
          storeConfig(server, r);
        } else if (auto c = lookupConfig(server)) {
          EXPECT_EQ(c->SubmitInterval, 60);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(hasConfig("s15"));
}

}  // namespace
}  // namespace quarvel
