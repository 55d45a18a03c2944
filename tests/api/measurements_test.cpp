/*
 * Tests the multipart measurements endpoint by calling multipartMeasurementsController directly
 * with a fake body and response writer, then checking the reply, the tasks left on the fixture's
 * Orchestrator, the MonitoringPayloads counter and the captured log. Every test builds its request
 * through Post and reads the queue through Queued. SetUp clears stored configs, installs the
 * fixture hub as the handler hub and routes the process logger into a mutex-guarded string.
 * TearDown undoes the same steps in reverse, so no hub, config or capture carries over into the
 * next test.
 */
#include "api/measurements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "api/task_hub.h"
#include "platform/logger.h"
#include "support/fake_http.h"
#include "support/multipart_body.h"
#include "wire/config_cache.h"
#include "wire/proxy_debug_info.h"
#include "wire/server_metadata.h"

namespace quarvel {
namespace {

using ::testing::HasSubstr;
using testing::BodyPart;
using testing::BuildMultipart;
using testing::FakeBody;
using testing::FakeResponseWriter;

// Reply expected when no config is stored for the request's server name; its submit_interval of 10
// differs from the 60 returned with a stored config, which RepliesWithCachedConfig relies on.
const std::string kDefaultReply =
    "{\"ok\":false,\"rateLimit\":0,\"config\":null,\"lowest_maintained_php_version\":\"\","
    "\"submit_interval\":10}";
const std::string kJson = "application/json; charset=UTF-8";
// Default daemon User-Agent; the version after its last space, 1.4.2, is what the handler puts
// into vars["dv"].
const std::string kDaemonUA = "Quarvel Profiler Daemon (Go) 1.4.2";

class MeasurementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared first so a config stored by an earlier test cannot change this test's reply body.
    clearConfigsForTesting();
    // The controller queues onto whatever hub is set here, so tasks land where Queued can drain
    // them.
    SetHandlerHubForTesting(&hub);
    platform::SetDebugLogging(true);
    // Every log entry is appended under logMu because the controller can run on another thread, as
    // in the full-queue test.
    platform::ProcessLogger().SetCapture([this](std::string_view e) {
      std::lock_guard lock(logMu);
      log += e;
    });
  }
  void TearDown() override {
    // The capture is removed before anything else, so the lambda holding this is never called once
    // the fixture is gone.
    platform::ProcessLogger().SetCapture(nullptr);
    platform::SetDebugLogging(false);
    SetHandlerHubForTesting(nullptr);
    clearConfigsForTesting();
  }

  // An empty contentType means form-data with the fixture's boundary, "-" sends no Content-Type at
  // all, and an empty userAgent omits that header.
  FakeResponseWriter Post(std::string body, std::string contentType = "",
                          std::string userAgent = kDaemonUA) {
    FakeBody reader(std::move(body), 1000);
    platform::Request r;
    r.method = "POST";
    r.path = "/api/performance/multipart";
    if (contentType.empty()) contentType = "multipart/form-data; boundary=" + boundary;
    if (contentType != "-") r.headers.Set("Content-Type", contentType);
    if (!userAgent.empty()) r.headers.Set("User-Agent", userAgent);
    // r.body points at the local reader, so the controller must finish before Post returns; it
    // runs synchronously here.
    r.body = &reader;
    FakeResponseWriter w;
    multipartMeasurementsController(w, r);
    return w;
  }

  // TryTake never blocks, so this returns only tasks already queued and leaves the queue empty for
  // the next call.
  std::vector<std::unique_ptr<MeasurementsOrchestrationTask>> Queued() {
    std::vector<std::unique_ptr<MeasurementsOrchestrationTask>> out;
    while (auto t = hub.measurementsIn.TryTake()) out.push_back(std::move(*t));
    return out;
  }

  std::string Log() {
    std::lock_guard lock(logMu);
    return log;
  }

  const std::string boundary = "0123abcd";
  Orchestrator hub{OrchestratorSettings{}, HubSubmitters::Default()};
  std::mutex logMu;
  std::string log;
};

// Exact error body, trailing newline included, so one comparison checks both message and status.
std::string Err(int status, const std::string& msg) {
  return "{\"msg\":\"" + msg + "\",\"status\":" + std::to_string(status) + "}\n";
}

TEST_F(MeasurementsTest, FailureTable) {
  const std::string ok = "{\"apps\":[\"k1\"],\"server\":\"web-1\"}";
  struct Case {
    std::string label;
    std::string body;
    std::string contentType;  // empty: form-data with the fixture's boundary; "-": none
    int status;
    std::string message;
  };
  // Anything the multipart reader rejects (wrong type, no boundary, truncated, an 11 MiB field,
  // 1001 parts) gives the first message. A missing, empty or file-typed metadata part gives the
  // second; the empty first part fails even though a valid one follows. Metadata that does not
  // unmarshal gives the third; 4294967296 is one past the largest uint32.
  const std::vector<Case> cases = {
      {"json body", ok, "application/json", 400, "Request is not multipart."},
      {"multipart/mixed", BuildMultipart(boundary, {{"metadata", ok}, {"k1", "x"}}),
       "multipart/mixed; boundary=" + boundary, 400, "Request is not multipart."},
      {"no boundary", BuildMultipart(boundary, {{"metadata", ok}}), "multipart/form-data", 400,
       "Request is not multipart."},
      {"no content type", BuildMultipart(boundary, {{"metadata", ok}}), "-", 400,
       "Request is not multipart."},
      {"truncated", BuildMultipart(boundary, {{"metadata", ok}, {"k1", "abc"}}).substr(0, 90), "",
       400, "Request is not multipart."},
      {"field beyond the limits",
       BuildMultipart(boundary, {{"metadata", ok}, {"k1", std::string(11 << 20, 'A')}}), "", 400,
       "Request is not multipart."},
      {"too many parts",
       BuildMultipart(boundary, std::vector<BodyPart>(1001, BodyPart{"metadata", ok})), "", 400,
       "Request is not multipart."},
      {"no metadata", BuildMultipart(boundary, {{"k1", "x"}}), "", 400, "Metadata not provided."},
      {"empty metadata", BuildMultipart(boundary, {{"metadata", ""}, {"metadata", ok}}), "", 400,
       "Metadata not provided."},
      {"metadata as a file", BuildMultipart(boundary, {{"metadata", ok, "m.json"}}), "", 400,
       "Metadata not provided."},
      {"metadata not JSON", BuildMultipart(boundary, {{"metadata", "{\"apps\":"}}), "", 400,
       "Metadata is not valid."},
      {"metadata of wrong type", BuildMultipart(boundary, {{"metadata", "{\"server\":5}"}}), "",
       400, "Metadata is not valid."},
      {"counter out of range",
       BuildMultipart(boundary, {{"metadata", "{\"debug\":{\"traces\":4294967296}}"}}), "", 400,
       "Metadata is not valid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Snapshot taken per case because the counter must only move for accepted payloads.
    uint32_t before = debugInfo.MonitoringPayloads.load();
    auto w = Post(c.body, c.contentType);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body, Err(c.status, c.message));
    EXPECT_EQ(w.headers.Value("Content-Type"), kJson);
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(debugInfo.MonitoringPayloads.load(), before);
  }
  // Checked once after the loop since the log accumulates over every case; only the unmarshal
  // failures write this line.
  EXPECT_THAT(Log(), HasSubstr("failed to unmarshal metadata: "));
}

TEST_F(MeasurementsTest, QueuesListedApplicationsInListOrder) {
  uint32_t before = debugInfo.MonitoringPayloads.load();
  // Apps lists k2 twice, a key with no field ("missing") and one whose field is empty ("empty").
  // The server is wrapped in single quotes, vars already holds a "dv", and an unknown member is
  // included. Only k2, k1, k2 are expected to be queued.
  std::string meta =
      "{\"apps\":[\"k2\",\"k1\",\"missing\",\"k2\",\"empty\"],\"server\":\"'web-1'\",\"env\":"
      "\"prod\",\"req\":12,\"vars\":{\"dv\":\"old\",\"x\":\"y\"},\"unknown\":[1,2]}";
  // Mixes CRLF and a non-printable byte to show the field reaches the task byte for byte.
  std::string field1 = "H4sIAAAA+/=\r\nbinary\x01";
  auto w = Post(BuildMultipart(boundary, {{"k1", field1},
                                          {"metadata", meta},
                                          {"k2", "two"},
                                          {"unlisted", "zzz"},
                                          {"empty", ""},
                                          {"metadata", "{}"}}));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, kDefaultReply);
  EXPECT_EQ(w.headers.Value("Content-Type"), kJson);
  // One request with three tasks still adds only 1 to the counter.
  EXPECT_EQ(debugInfo.MonitoringPayloads.load(), before + 1);

  auto tasks = Queued();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]->ApiKey, "k2");
  EXPECT_EQ(tasks[0]->data, "two");
  EXPECT_EQ(tasks[1]->ApiKey, "k1");
  EXPECT_EQ(tasks[1]->data, field1);
  EXPECT_EQ(tasks[2]->ApiKey, "k2");
  EXPECT_EQ(tasks[2]->data, "two");
  // One record shared by every task of the request.
  EXPECT_EQ(tasks[0]->Metadata, tasks[1]->Metadata);
  const auto& m = *tasks[0]->Metadata;
  // The single quotes around 'web-1' are stripped.
  EXPECT_EQ(m.Server, "web-1");
  EXPECT_EQ(m.Environment, "prod");
  EXPECT_EQ(m.Requests, 12);
  ASSERT_TRUE(m.Variables.has_value());
  // The daemon version from the User-Agent replaces the "old" value the metadata carried.
  EXPECT_EQ(m.Variables->at("dv"), "1.4.2");
  EXPECT_EQ(m.Variables->at("x"), "y");
}

TEST_F(MeasurementsTest, ServerNameAndDaemonVersion) {
  struct Case {
    std::string serverJson;
    std::string userAgent;
    std::string vars;  // JSON of "vars", empty: none
    std::string server;
    std::optional<std::string> dv;  // nullopt: no vars map at all
  };
  // Outer quote pairs are stripped, nested ones too, while an inner quote in we'b-1 stays. dv
  // comes from a daemon User-Agent; with no User-Agent an existing dv is kept (0.9); a non-daemon
  // agent adds none; with no User-Agent and no vars no map is created.
  const std::vector<Case> cases = {
      {"\"'web-1'\"", kDaemonUA, "", "web-1", "1.4.2"},
      {"\"\\\"web-1\\\"\"", "", "", "web-1", std::nullopt},
      {"\"'\\\"'web-1\\\"'\"", "", "{\"dv\":\"0.9\"}", "web-1", "0.9"},
      {"\"we'b-1\"", "curl/8.0", "{\"a\":\"b\"}", "we'b-1", std::nullopt},
      {"\"''\"", "Quarvel Profiler Daemon (Go) 2.0.0", "{}", "", "2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverJson + " / " + c.userAgent);
    std::string meta = "{\"apps\":[\"k\"],\"server\":" + c.serverJson;
    if (!c.vars.empty()) meta += ",\"vars\":" + c.vars;
    meta += "}";
    auto w = Post(BuildMultipart(boundary, {{"metadata", meta}, {"k", "d"}}), "", c.userAgent);
    EXPECT_EQ(w.Status(), 200);
    auto tasks = Queued();
    ASSERT_EQ(tasks.size(), 1u);
    const auto& m = *tasks[0]->Metadata;
    EXPECT_EQ(m.Server, c.server);
    if (c.dv) {
      ASSERT_TRUE(m.Variables.has_value());
      EXPECT_EQ(m.Variables->at("dv"), *c.dv);
    } else if (m.Variables) {
      EXPECT_FALSE(m.Variables->contains("dv"));
    }
  }
}

TEST_F(MeasurementsTest, RepliesWithCachedConfig) {
  ConfigResponse cached;
  cached.Ok = true;
  cached.RateLimit = 3;
  cached.Config.emplace();
  // Stored under the name the quoted server "\"web-1\"" reduces to, so the lookup below finds it.
  storeConfig("web-1", cached);
  auto w = Post(BuildMultipart(boundary, {{"metadata", "{\"server\":\"\\\"web-1\\\"\"}"}}));
  EXPECT_EQ(w.Status(), 200);
  // The reply reflects the stored Ok, RateLimit and empty Config object; with no apps listed
  // nothing is queued.
  EXPECT_EQ(w.body,
            "{\"ok\":true,\"rateLimit\":3,\"config\":{},\"lowest_maintained_php_version\":\"\","
            "\"submit_interval\":60}");
  EXPECT_TRUE(Queued().empty());

  // A null metadata is an empty record: the empty server name's entry, if any.
  EXPECT_EQ(Post(BuildMultipart(boundary, {{"metadata", "null"}})).body, kDefaultReply);
  // Once an entry exists for the empty name, the null-metadata request gets the stored reply
  // instead of the default.
  storeConfig("", cached);
  EXPECT_THAT(Post(BuildMultipart(boundary, {{"metadata", "null"}})).body,
              HasSubstr("\"submit_interval\":60"));
}

TEST_F(MeasurementsTest, FullQueueHoldsTheRequestUntilTheHubTakesATask) {
  // Capacity 1 with two listed apps: the first task fills the queue and the second put must wait.
  Orchestrator small{OrchestratorSettings{.queueCapacity = 1}, HubSubmitters::Default()};
  SetHandlerHubForTesting(&small);
  std::string body =
      BuildMultipart(boundary, {{"metadata", "{\"apps\":[\"a\",\"b\"]}"}, {"a", "1"}, {"b", "2"}});
  // Post runs on another thread because it blocks until a task is taken.
  auto reply = std::async(std::launch::async, [&] { return Post(body); });
  // The second put waits: the request cannot finish while the queue is full.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Taking one task frees room, letting the second put and then the reply complete.
  auto first = small.measurementsIn.Take();
  EXPECT_EQ(first->ApiKey, "a");
  EXPECT_EQ(reply.get().Status(), 200);
  EXPECT_EQ(small.measurementsIn.Take()->ApiKey, "b");
  // Points the handler back at the fixture hub before small goes out of scope.
  SetHandlerHubForTesting(&hub);
}

}  // namespace
}  // namespace quarvel
