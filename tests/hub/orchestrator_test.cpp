/*
 * Exercises the hub Orchestrator with fake submitters in place of its network calls. Each fake
 * records its arguments under the fixture mutex, and the known-server fake answers from the
 * `known` set, while the process logger is captured into `log`. Tests either feed tasks directly
 * through process() and trigger Tick(spacing), or Start() the hub and Put tasks on its queues.
 * They wait on WaitForSubmissions or FlushForShutdown before reading the recorded calls. They then
 * check the recorded submissions, the log lines and the hub's per-application, per-environment
 * state.
 */
#include "hub/orchestrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/logger.h"
#include "wire/aggregate.h"
#include "wire/aggregate_new.h"
#include "wire/envelope.h"
#include "wire/histogram_snapshot.h"
#include "wire/json_codec.h"
#include "wire/proxy_debug_info.h"
#include "wire/server_metadata.h"
#include "wire/trace.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The arguments of one submitAggregations call, as the fake records them.
struct AggregationCall {
  std::string environment;
  ServerMetadatas metadatas;
  Aggregates aggregates;
  // The delay passed by the hub, which the tests compare with multiples of the Tick argument.
  int64_t delayMs;
};

// The arguments of one submitNewServerWithMeasurements call.
struct NewServerCall {
  AggregatedMeasurementsMap server;
  ApiKey application;
  std::string raw;
};

// Records every submission the hub starts and captures the process log.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture lambda points at this fixture, so TearDown removes it before the fixture is
    // destroyed.
    platform::ProcessLogger().SetCapture([this](std::string_view entry) {
      std::lock_guard lock(mu);
      log.emplace_back(entry);
    });
  }
  void TearDown() override { platform::ProcessLogger().SetCapture(nullptr); }

  HubSubmitters fakes() {
    HubSubmitters s;
    s.submitAggregations = [this](std::string env, ServerMetadatas md, Aggregates agg,
                                  int64_t delay) {
      // The sleep happens before taking the lock, so concurrent submissions overlap instead of
      // queuing on mu, and the flush tests can measure how long the hub waits.
      std::this_thread::sleep_for(std::chrono::milliseconds(submissionTime));
      std::lock_guard lock(mu);
      aggregations.push_back({std::move(env), std::move(md), std::move(agg), delay});
    };
    s.submitNewServerWithMeasurements = [this](AggregatedMeasurementsMap server, ApiKey key,
                                               std::string raw) {
      std::lock_guard lock(mu);
      newServers.push_back({std::move(server), std::move(key), std::move(raw)});
    };
    // The hub calls this to decide between forwarding a payload unmerged and merging it. Tests
    // fill `known` before creating the hub.
    s.isKnownServer = [this](const std::string& server) {
      std::lock_guard lock(mu);
      return known.contains(server);
    };
    return s;
  }

  static std::shared_ptr<const AggregatedMeasurementsMap> metadata(std::string server,
                                                                   std::string env,
                                                                   int64_t requests) {
    auto md = std::make_shared<AggregatedMeasurementsMap>();
    md->Server = std::move(server);
    md->Environment = std::move(env);
    md->Requests = requests;
    return md;
  }

  // Wraps the key, the encoded field and the metadata into a measurements task as the hub receives
  // it.
  static MeasurementsOrchestrationTask task(std::string key, std::string data,
                                            std::shared_ptr<const AggregatedMeasurementsMap> md) {
    return MeasurementsOrchestrationTask(ApiKey(std::move(key)), std::move(data), std::move(md));
  }

  static platform::Status process(Orchestrator& hub, MeasurementsOrchestrationTask t) {
    return hub.ProcessMeasurementsOrchestrationTask(t);
  }
  static platform::Status process(Orchestrator& hub, TracesOrchestrationTask t) {
    return hub.ProcessTracesOrchestrationTask(t);
  }

  // Copies the matching entries under the lock, since the hub may still be logging from other
  // threads.
  std::vector<std::string> logLines(std::string_view containing) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : log)
      if (l.find(containing) != std::string::npos) out.push_back(l);
    return out;
  }

  // Shared between the test thread, the hub's threads and the log capture.
  std::mutex mu;  // guards everything below
  std::vector<std::string> log;
  std::vector<AggregationCall> aggregations;
  std::vector<NewServerCall> newServers;
  std::set<std::string> known;
  int submissionTime = 0;  // ms each fake aggregation submission takes
};

// One application's field as a daemon sends it: a fresh aggregate whose
// default service counts `requests`.
std::string measurementField(const std::string& key, int64_t requests) {
  // The default service's Count is set, and histograms are exported before the field is written.
  // The JSON is then passed through Encode, the form the hub decodes; a field written for another
  // key is rejected by the hub.
  AggregatedMeasurements m = NewAggregatedMeasurements();
  (*m.Services)["__default"]->Count = requests;
  ExportHistograms(m);
  std::string json;
  WriteMeasurementField(ApiKey(key), m, json);
  std::string field;
  Encode(field, json);
  return field;
}

int64_t defaultRequests(const AggregatedMeasurements& m) {
  // Throws if the aggregate has no "__default" service.
  return (*m.Services).at("__default")->Count;
}

// The default of one hour keeps the hub's own timer from firing during a test, so only the
// explicit Tick calls submit.
OrchestratorSettings shortTick(std::chrono::milliseconds period = 1h) {
  OrchestratorSettings s;
  s.tickPeriod = period;
  return s;
}

// The server is not in `known`, so its payload goes to the new-server submitter untouched, while
// its application and environment are still registered for the next tick.
TEST_F(HubTest, NewServerIsAnnouncedUnmergedAndItsEnvironmentHandedOverEmpty) {
  Orchestrator hub(shortTick(), fakes());
  auto md = metadata("web-1", "prod", 7);
  ASSERT_TRUE(process(hub, task("key-a", "RAW-FIELD==", md)));
  ASSERT_TRUE(hub.WaitForSubmissions(std::chrono::steady_clock::now() + 5s));

  ASSERT_EQ(newServers.size(), 1u);
  EXPECT_EQ(newServers[0].application, "key-a");
  EXPECT_EQ(newServers[0].raw, "RAW-FIELD==") << "the field is forwarded unchanged";
  EXPECT_EQ(newServers[0].server.Server, "web-1");
  EXPECT_EQ(newServers[0].server.Requests, 7);
  EXPECT_THAT(logLines("incoming-measurements-new-server"),
              ::testing::ElementsAre(HasSubstr(
                  "incoming-measurements-new-server application=" + ApiKey("key-a").Anonymized() +
                  " server=web-1 env=prod requests=7")));

  // Registered but not merged: the tick hands over an empty environment.
  ASSERT_EQ(hub.Applications.count(ApiKey("key-a")), 1u);
  ASSERT_EQ(hub.Applications[ApiKey("key-a")].Environments.count("prod"), 1u);
  EXPECT_TRUE(hub.Applications[ApiKey("key-a")].Environments["prod"].Servers.empty());
  hub.Tick(50);
  ASSERT_TRUE(hub.WaitForSubmissions(std::chrono::steady_clock::now() + 5s));
  ASSERT_EQ(aggregations.size(), 1u);
  EXPECT_EQ(aggregations[0].environment, "prod");
  // Nothing was merged, so no server metadata is submitted, but the application's aggregate is
  // still non-null.
  EXPECT_TRUE(aggregations[0].metadatas.empty());
  ASSERT_EQ(aggregations[0].aggregates.size(), 1u);
  EXPECT_NE(aggregations[0].aggregates.begin()->second, nullptr);
}

// Three environments with a spacing of 50 give delays 0, 50 and 100 in some order. None of the
// servers are known, so nothing is merged, and the log reports servers=0 and requests=0.
TEST_F(HubTest, EveryKnownEnvironmentIsHandedOverAtEveryTickWithSpacedDelays) {
  Orchestrator hub(shortTick(), fakes());
  // Three environments over two applications; "" is a name like any other.
  ASSERT_TRUE(process(hub, task("key-a", "x", metadata("s1", "a", 1))));
  ASSERT_TRUE(process(hub, task("key-a", "x", metadata("s1", "", 1))));
  ASSERT_TRUE(process(hub, task("key-b", "x", metadata("s2", "a", 1))));
  // The second pass shows that an environment with no new payloads is still submitted at the next
  // tick.
  for (int tick = 0; tick < 2; ++tick) {  // the second tick: nothing arrived, still submitted
    {
      std::lock_guard lock(mu);
      aggregations.clear();
      log.clear();
    }
    hub.Tick(50);
    ASSERT_TRUE(hub.WaitForSubmissions(std::chrono::steady_clock::now() + 5s));
    std::multiset<int64_t> delays;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& c : aggregations) {
      delays.insert(c.delayMs);
      ASSERT_EQ(c.aggregates.size(), 1u);
      seen.emplace(c.aggregates.begin()->first, c.environment);
    }
    EXPECT_EQ(delays, (std::multiset<int64_t>{0, 50, 100}));
    EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{
                        {"key-a", "a"}, {"key-a", ""}, {"key-b", "a"}}));
    EXPECT_THAT(logLines("submit-aggregations"),
                ::testing::ElementsAre(HasSubstr(fmt::format(
                    "submit-aggregations applications=2 environments=3 servers=0 requests=0 "
                    "measurements-startup={} traces-startup={}",
                    debugInfo.MonitoringPayloads.load(), debugInfo.TracingPayloads.load()))));
  }
}

TEST_F(HubTest, PayloadsOfKnownServersAreMergedAndTheLatestRecordCounts) {
  known = {"s1", "s2"};
  Orchestrator hub(shortTick(), fakes());
  ASSERT_TRUE(process(hub, task("key-a", measurementField("key-a", 3), metadata("s1", "a", 5))));
  ASSERT_TRUE(process(hub, task("key-a", measurementField("key-a", 4), metadata("s2", "a", 7))));
  // Undecodable: dropped, the merged state stays as it was, and the debug
  // log names the application.
  platform::SetDebugLogging(true);
  // Both rejected payloads target s2 in "a"; their requests=100 must leave no trace in the merged
  // count (3 + 4 = 7).
  EXPECT_FALSE(process(hub, task("key-a", "!!not base64", metadata("s2", "a", 100))));
  EXPECT_FALSE(process(hub, task("key-a", measurementField("other-key", 50), metadata("s2", "a", 100))));
  platform::SetDebugLogging(false);
  EXPECT_EQ(defaultRequests(*hub.Applications[ApiKey("key-a")].Environments["a"].Measurements), 7);
  EXPECT_EQ(logLines("Failed to decode measurements of application " + ApiKey("key-a").Anonymized())
                .size(),
            2u);
  // Same server again: merged too, its later record replaces the earlier one.
  ASSERT_TRUE(process(hub, task("key-a", measurementField("key-a", 2), metadata("s1", "a", 11))));
  ASSERT_TRUE(process(hub, task("key-a", measurementField("key-a", 1), metadata("s2", "b", 13))));
  // Each payload is logged as it arrives, so the first s1 record (requests=5) stays in the log
  // even though its record was replaced.
  EXPECT_THAT(logLines("incoming-measurements application="),
              ::testing::Contains(HasSubstr("incoming-measurements application=" +
                                            ApiKey("key-a").Anonymized() +
                                            " server=s1 env=a requests=5")));

  hub.Tick(50);
  ASSERT_TRUE(hub.WaitForSubmissions(std::chrono::steady_clock::now() + 5s));
  ASSERT_EQ(aggregations.size(), 2u);
  std::multiset<int64_t> delays;
  for (const auto& c : aggregations) {
    delays.insert(c.delayMs);
    const auto& merged = *c.aggregates.at(ApiKey("key-a"));
    if (c.environment == "a") {
      EXPECT_EQ(defaultRequests(merged), 9);
      ASSERT_EQ(c.metadatas.size(), 2u);
      EXPECT_EQ(c.metadatas.at("s1")->Requests, 11);
      EXPECT_EQ(c.metadatas.at("s2")->Requests, 7);
    } else {
      EXPECT_EQ(c.environment, "b");
      EXPECT_EQ(defaultRequests(merged), 1);
    }
  }
  EXPECT_EQ(delays, (std::multiset<int64_t>{0, 50}));
  // servers=3 counts s1 and s2 in "a" plus s2 in "b"; requests=31 is the sum of the kept records,
  // 11 + 7 + 13.
  EXPECT_THAT(logLines("submit-aggregations"),
              ::testing::ElementsAre(HasSubstr(
                  "submit-aggregations applications=1 environments=2 servers=3 requests=31 ")));
  // The environments start afresh.
  EXPECT_EQ(defaultRequests(*hub.Applications[ApiKey("key-a")].Environments["a"].Measurements), 0);
  EXPECT_TRUE(hub.Applications[ApiKey("key-a")].Environments["a"].Servers.empty());
}

TEST_F(HubTest, KeptTracesAreAppendedInOrderAndHandedOverAtTheTick) {
  Orchestrator hub(shortTick(), fakes());
  auto md = std::make_shared<TraceMetadata>();
  md->Environment = "prod";
  md->Server = "web-1";
  std::string field;
  Encode(field, R"([{"op":"first","server":"web-1"},{"op":"second","server":"web-1"}])");
  ASSERT_TRUE(process(hub, TracesOrchestrationTask(ApiKey("key-t"), field, md)));
  std::string notAnArray;
  Encode(notAnArray, R"({"op":"x"})");
  // A field that decodes to a JSON object instead of an array is rejected and appends nothing, so
  // the next task's trace becomes the third.
  EXPECT_FALSE(process(hub, TracesOrchestrationTask(ApiKey("key-t"), notAnArray, md)));
  Encode(field = "", R"([{"op":"third"}])");
  ASSERT_TRUE(process(hub, TracesOrchestrationTask(ApiKey("key-t"), field, md)));

  hub.Tick(50);
  ASSERT_TRUE(hub.WaitForSubmissions(std::chrono::steady_clock::now() + 5s));
  ASSERT_EQ(aggregations.size(), 1u);
  const auto& traces = aggregations[0].aggregates.at(ApiKey("key-t"))->traces;
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[0].Operation, "first");
  EXPECT_EQ(traces[2].Operation, "third");
}

TEST_F(HubTest, TracesTaskForUnseenApplicationCreatesItsEnvironment) {
  Orchestrator hub(shortTick(), fakes());
  auto md = std::make_shared<TraceMetadata>();
  md->Environment = "stage";
  md->Server = "web-9";
  // Not decodable: the entries are created first all the same, nothing appended.
  EXPECT_FALSE(process(hub, 
      TracesOrchestrationTask(ApiKey("key-t"), "%%%not base64", md)));
  ASSERT_EQ(hub.Applications[ApiKey("key-t")].Environments.count("stage"), 1u);
  EXPECT_TRUE(hub.Applications[ApiKey("key-t")].Environments["stage"].Measurements->traces.empty());
  EXPECT_THAT(logLines("incoming-traces"),
              ::testing::ElementsAre(HasSubstr("incoming-traces application=" +
                                               ApiKey("key-t").Anonymized() +
                                               " server=web-9 env=stage")));
}

// Without Start() nothing drains the queue, so the 101st Put can only finish after TryTake frees a
// slot. The 50 ms sleep gives the producer time to block.
TEST_F(HubTest, QueuesHoldOneHundredTasksAndThenBlockTheProducer) {
  Orchestrator hub(shortTick(), fakes());  // not started: nothing takes tasks
  auto md = metadata("s", "e", 1);
  for (int i = 0; i < 100; ++i)
    hub.measurementsIn.Put(std::make_unique<MeasurementsOrchestrationTask>(task("k", "x", md)));
  std::atomic<bool> queued{false};
  std::thread producer([&] {
    hub.measurementsIn.Put(std::make_unique<MeasurementsOrchestrationTask>(task("k", "x", md)));
    queued = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queued.load());
  hub.measurementsIn.TryTake();
  producer.join();
  EXPECT_TRUE(queued.load());
}

// With a 200 ms tick the hub submits on its own. The single environment is the first one handed
// over, so its delay is 0.
TEST_F(HubTest, RunningHubTicksOnItsOwnAndHandsOverQueuedWork) {
  Orchestrator hub(shortTick(200ms), fakes());
  hub.Start();
  hub.measurementsIn.Put(std::make_unique<MeasurementsOrchestrationTask>(
      task("key-a", "x", metadata("new-host", "prod", 2))));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!aggregations.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no tick came";
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(newServers.size(), 1u);
  EXPECT_EQ(aggregations[0].environment, "prod");
  EXPECT_EQ(aggregations[0].delayMs, 0);
}

// Each task names a different environment of an unknown server, giving three new-server calls and
// three aggregations. A flush spaces nothing (every delay is 0) yet waits for all three 150 ms
// fake submissions, so at least 150 ms pass.
TEST_F(HubTest, ShutdownFlushTakesQueuedTasksAndWaitsForSubmissionsWithoutSpacing) {
  submissionTime = 150;
  Orchestrator hub(shortTick(), fakes());
  hub.Start();
  for (const char* env : {"a", "b", "c"})
    hub.measurementsIn.Put(std::make_unique<MeasurementsOrchestrationTask>(
        task("key-a", "x", metadata("host", env, 1))));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(hub.FlushForShutdown(before + 10s));
  std::lock_guard lock(mu);
  ASSERT_EQ(aggregations.size(), 3u) << "flush returned before its submissions finished";
  for (const auto& c : aggregations) EXPECT_EQ(c.delayMs, 0);
  EXPECT_EQ(newServers.size(), 3u);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
}

TEST_F(HubTest, ShutdownFlushGivesUpAtTheDeadline) {
  submissionTime = 500;
  Orchestrator hub(shortTick(), fakes());
  hub.Start();
  // As shown above, a traces task creates its environment even when the field does not decode. The
  // flush therefore has a 500 ms submission to wait for, which outlasts the 100 ms deadline.
  hub.tracesIn.Put(std::make_unique<TracesOrchestrationTask>(ApiKey("k"), "x",
                                                             std::make_shared<TraceMetadata>()));
  EXPECT_FALSE(hub.FlushForShutdown(std::chrono::steady_clock::now() + 100ms));
}

}  // namespace
}  // namespace quarvel
