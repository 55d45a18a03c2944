/*
 * Tests the process-wide config cache keyed by server name. storeConfig and updateConfigs write
 * records, lookupConfig hands out shared pointers to them and hasConfig reports whether a server
 * has one. The tests check three things: a new record replaces the old one rather than editing it,
 * a reply is decoded as a whole before anything is stored, and concurrent stores and lookups keep
 * every record consistent.
 */
#include "wire/config_cache.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/logger.h"
#include "wire/json_codec.h"

namespace quarvel {
namespace {

// The cache is global state shared by every test, so it is cleared both before and after each one
// to keep servers from leaking between tests.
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
  // 30 was stored, yet the held record reports 60. A reply that omits the field also gets 60, as
  // the next test checks.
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

TEST_F(ConfigCacheTest, UpdateStoresEachServerOfAReply) {
  updateConfigs(
      R"({"web-1":{"ok":true,"submit_interval":30,"config":{}},"web-2":{"rateLimit":5}})");
  auto one = lookupConfig("web-1");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(ToJson(*one),
            R"({"ok":true,"rateLimit":0,"config":{},"lowest_maintained_php_version":"",)"
            R"("submit_interval":60})");
  ASSERT_NE(lookupConfig("web-2"), nullptr);
  EXPECT_EQ(lookupConfig("web-2")->RateLimit, 5);
  EXPECT_EQ(lookupConfig("web-2")->SubmitInterval, 60);

  // A later reply replaces only the servers it names; null members are skipped.
  updateConfigs(R"({"web-2":{"rateLimit":9},"web-3":null,"web-1":null})");
  // Pointer equality shows that the null member neither replaced nor rebuilt web-1's record.
  EXPECT_EQ(lookupConfig("web-1"), one);
  EXPECT_EQ(lookupConfig("web-2")->RateLimit, 9);
  EXPECT_FALSE(hasConfig("web-3"));
}

TEST_F(ConfigCacheTest, UndecodableRepliesStoreNothing) {
  std::string log;
  std::mutex mu;
  platform::SetDebugLogging(true);
  platform::ProcessLogger().SetCapture([&](std::string_view e) {
    std::lock_guard lock(mu);
    log += e;
  });
  storeConfig("web-1", ConfigResponse{});
  for (const char* reply : {
           R"([{"ok":true}])",
           R"({"web-2":{"ok":"true"}})",
           R"({"web-2":{"ok":true},"web-1":{"config":{"k":{"boosts":{"x":{}}}}}})",
           R"({"web-2":{"ok":true},"web-1":{"config":{"k":{"ops":{"t":{"lc":"yesterday"}}}}}})",
           R"({"web-2":{"ok":true}} trailing)",
           "",
       }) {
    SCOPED_TRACE(reply);
    updateConfigs(reply);
    EXPECT_FALSE(hasConfig("web-2"));
    // The third and fourth replies hold a valid web-2 but a malformed web-1, and web-2 is still
    // absent. So nothing from a reply is stored unless every member decodes, and web-1 keeps the
    // default record, whose Ok is false.
    EXPECT_FALSE(lookupConfig("web-1")->Ok);
  }
  updateConfigs("null");
  platform::ProcessLogger().SetCapture(nullptr);
  platform::SetDebugLogging(false);
  EXPECT_THAT(log, ::testing::HasSubstr("failed to unmarshal response: "));
  // The null document decodes but names no server, so only the web-1 record stored at the start
  // remains.
  EXPECT_EQ(configs.size(), 1u);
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
          // Writers store records that differ only in RateLimit, so every record a reader sees
          // must show 60.
          EXPECT_EQ(c->SubmitInterval, 60);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // i % 16 covers s0 through s15, so the writer threads have stored s15.
  EXPECT_TRUE(hasConfig("s15"));
}

}  // namespace
}  // namespace quarvel
