#include "hub/trace_batching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "delivery/sender.h"
#include "platform/base64.h"
#include "platform/gzip.h"
#include "support/log_capture.h"
#include "support/recording_sender.h"
#include "wire/aggregate_new.h"
#include "wire/config.h"
#include "wire/config_cache.h"
#include "wire/json_codec.h"

namespace quarvel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::RecordingSender;

constexpr char kTraceRoute[] = "/api/profile/create/multipart";

class TraceBatchingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    traceBatchSizeAdjustment = 0;
  }
  void TearDown() override { traceBatchSizeAdjustment = 0; }

  // `traces_batch` of `key` on `server`; nullopt: an application record
  // that came without the member.
  static void configure(const std::string& server, const std::string& key,
                        std::optional<int64_t> batch) {
    ApplicationConfig app;
    app.TracesBatch = batch.value_or(0);
    ConfigResponse record;
    record.Ok = true;
    record.Config.emplace();
    record.Config->emplace(ApiKey(key), Box<ApplicationConfig>(std::move(app)));
    storeConfig(server, std::move(record));
  }

  static Aggregates withTraces(const std::string& key, int count,
                               const std::string& firstServer = "web-1") {
    auto aggregate = std::make_unique<AggregatedMeasurements>(NewAggregatedMeasurements());
    std::vector<Profile> traces(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      traces[static_cast<size_t>(i)].Operation = "op-" + std::to_string(i);
      traces[static_cast<size_t>(i)].Server = i == 0 ? firstServer : "web-other";
    }
    AddTraces(*aggregate, std::move(traces));
    Aggregates a;
    a.emplace(ApiKey(key), std::move(aggregate));
    return a;
  }

  // Operations of each posted batch, in order.
  std::vector<std::vector<std::string>> batches(const std::string& key) {
    std::vector<std::vector<std::string>> out;
    for (const auto& post : recorder->Posts(kTraceRoute)) {
      ProfileList list;
      EXPECT_TRUE(FromJson(post.parts.at(key), list));
      std::vector<std::string> ops;
      for (const auto& p : list) ops.push_back(p.Operation);
      out.push_back(ops);
    }
    return out;
  }

  std::vector<size_t> batchSizes(const std::string& key) {
    std::vector<size_t> sizes;
    for (const auto& b : batches(key)) sizes.push_back(b.size());
    return sizes;
  }

  testing::RecordingSenderScope scope;
  std::shared_ptr<RecordingSender>& recorder = scope.recorder;
};

TEST_F(TraceBatchingTest, BatchSizeFollowsTheConfigurationWithAFloorOfFive) {
  struct Case {
    const char* name;
    std::optional<int64_t> configured;  // nullopt: application without "traces_batch"
    bool cached;
    int64_t adjustment;
    std::vector<size_t> posts;
  };
  const Case cases[] = {
      {"no cached server", std::nullopt, false, 0, {12}},
      {"configured 5", 5, true, 0, {5, 5, 2}},
      {"member absent", std::nullopt, true, 0, {5, 5, 2}},
      {"configured 0", 0, true, 0, {5, 5, 2}},
      {"configured 3", 3, true, 0, {5, 5, 2}},
      {"configured 12", 12, true, 0, {12}},
      {"one 413 seen, no config", std::nullopt, false, 5, {12}},
      {"three 413s, configured 12", 12, true, 15, {5, 5, 2}},
      {"one 413 seen, configured 10", 10, true, 5, {5, 5, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearConfigsForTesting();
    recorder = std::make_shared<RecordingSender>();
    sender = recorder;
    if (c.cached) configure("web-1", "key-a", c.configured);
    traceBatchSizeAdjustment = c.adjustment;
    Aggregates a = withTraces("key-a", 12);
    submitAggregatedTraces("prod", a);
    EXPECT_EQ(batchSizes("key-a"), c.posts);
  }
}

TEST_F(TraceBatchingTest, BatchesKeepArrivalOrderAndNameTheApplicationOnce) {
  configure("web-1", "key-a", 5);
  Aggregates a = withTraces("key-a", 12);
  submitAggregatedTraces("stage", a);
  auto got = batches("key-a");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].front(), "op-0");
  EXPECT_EQ(got[1].front(), "op-5");
  EXPECT_EQ(got[2], (std::vector<std::string>{"op-10", "op-11"}));
  for (const auto& post : recorder->Posts(kTraceRoute)) {
    EXPECT_EQ(post.metadata, R"({"apps":[{"apiKey":"key-a"}],"env":"stage"})");
    EXPECT_TRUE(post.encode);
    EXPECT_EQ(post.headers.at("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  }
}

TEST_F(TraceBatchingTest, TheFirstTracesServerChoosesTheBatchSize) {
  configure("web-a", "key-a", 6);
  configure("web-other", "key-a", 50);
  Aggregates a = withTraces("key-a", 12, "web-a");
  submitAggregatedTraces("prod", a);
  EXPECT_EQ(batchSizes("key-a"), (std::vector<size_t>{6, 6}));
}

TEST_F(TraceBatchingTest, RefusalAsTooLargeShrinksLaterBatchesUpToThreeTimes) {
  LogCapture log(platform::ProcessLogger());
  auto refuse = [&](int status) {
    recorder->QueueReply(platform::Fail(
        platform::Error{platform::ErrorKind::kHttp,
                        "HTTP Error Status Code " + std::to_string(status) +
                            " at path /api/profile/create/multipart",
                        status, kTraceRoute}));
  };
  refuse(500);
  Aggregates a = withTraces("key-a", 3);
  submitAggregatedTraces("prod", a);
  EXPECT_EQ(traceBatchSizeAdjustment.load(), 0) << "only 413 counts";
  recorder->QueueReply(platform::Fail("connection refused", platform::ErrorKind::kNetwork));
  submitAggregatedTraces("prod", a);
  EXPECT_EQ(traceBatchSizeAdjustment.load(), 0);

  for (int expected : {5, 10, 15, 15}) {
    refuse(413);
    submitAggregatedTraces("prod", a);
    EXPECT_EQ(traceBatchSizeAdjustment.load(), expected);
  }
  EXPECT_EQ(log.Matching("Failed to submit multipart traces: HTTP Error Status Code 413").size(),
            4u);
  EXPECT_EQ(recorder->Posts(kTraceRoute).size(), 6u) << "failed batches are not resent";

  // No configuration now gives 25 - 15 = 10.
  recorder = std::make_shared<RecordingSender>();
  sender = recorder;
  Aggregates b = withTraces("key-b", 12);
  submitAggregatedTraces("prod", b);
  EXPECT_EQ(batchSizes("key-b"), (std::vector<size_t>{10, 2}));
}

TEST_F(TraceBatchingTest, NoKeptTracesSendNothing) {
  LogCapture log(platform::ProcessLogger());
  Aggregates a;
  a.emplace(ApiKey("key-a"),
            std::make_unique<AggregatedMeasurements>(NewAggregatedMeasurements()));
  submitAggregatedTraces("prod", a);
  EXPECT_TRUE(recorder->Posts().empty());
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(TraceBatchingTest, OutgoingPayloadsAreLoggedWhenAsked) {
  conf.LogOutgoingPayloads = true;
  LogCapture log(platform::ProcessLogger());
  Aggregates a = withTraces("key-a", 2);
  submitAggregatedTraces("prod", a);
  auto lines = log.Matching("[outgoing] payload traces: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"([{"apiKey":"","op":"op-0")"));
}

TEST_F(TraceBatchingTest, TraceBatchesGoBeforeTheMeasurementsOfTheirEnvironment) {
  conf.ResampleTraces = true;
  configure("web-1", "key-a", 5);
  std::vector<std::string> paths;
  recorder->onSend = [&](const RecordingSender::Post& p) { paths.push_back(p.path); };
  submitAggregations("prod", {}, withTraces("key-a", 12), 0, submitAggregatedTraces);
  EXPECT_THAT(paths, ElementsAre(kTraceRoute, kTraceRoute, kTraceRoute, "/api/performance/proxy"));
  EXPECT_EQ(batchSizes("key-a"), (std::vector<size_t>{5, 5, 2}));
}

}  // namespace
}  // namespace quarvel
