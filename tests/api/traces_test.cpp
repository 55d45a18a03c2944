/*
 * Tests both trace routes, multipartProfileController and profileController, in the two modes set
 * by conf.ResampleTraces. When it is false ("forward"), the multipart body is rebuilt under a new
 * random boundary and sent through the global sender, and the sender's reply goes back to the
 * daemon. When it is true ("keep"), each listed key that has a field is queued as a
 * TracesOrchestrationTask on the fixture hub, and the daemon gets {"ok":true}. The fixture swaps
 * in a FakeSender that records calls, installs the hub and captures the log, and TearDown restores
 * all of it. Both routes first check the daemon version from the User-Agent.
 */
#include "api/traces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/raw_sender.h"

#include <mutex>

#include "api/task_hub.h"
#include "delivery/sender.h"
#include "platform/logger.h"
#include "support/fake_http.h"
#include "support/multipart_body.h"
#include "wire/api_key.h"
#include "wire/config.h"
#include "wire/proxy_debug_info.h"

namespace quarvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::BodyPart;
using testing::BuildMultipart;
using testing::FakeBody;
using testing::FakeResponseWriter;

// Answers like a backend that accepted the trace.
class FakeSender : public testing::RawSender {
 public:
  // Success is the default outcome; tests assign std::unexpected to it to make a send fail.
  FakeSender() { outcome = std::string("{\"backend\":\"reply\"}"); }
};

const std::string kJson = "application/json; charset=UTF-8";
// Passes the version gate, which 1.2.9 and 1.3.0-beta1 fail.
const std::string kDaemonUA = "Quarvel Profiler Daemon (Go) 1.3.0";

std::string Err(int status, const std::string& msg) {
  return "{\"msg\":\"" + msg + "\",\"status\":" + std::to_string(status) + "}\n";
}

class TracesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous global sender is saved so TearDown can put it back after the fake is swapped
    // in.
    previousSender = sender;
    sender = fake;
    SetHandlerHubForTesting(&hub);
    // False selects forward mode by default; TearDown resets it so a keep-mode test cannot leak
    // into the next.
    conf.ResampleTraces = false;
    platform::SetDebugLogging(true);
    platform::ProcessLogger().SetCapture([this](std::string_view e) {
      std::lock_guard lock(logMu);
      log += e;
    });
  }
  void TearDown() override {
    platform::ProcessLogger().SetCapture(nullptr);
    platform::SetDebugLogging(false);
    SetHandlerHubForTesting(nullptr);
    conf.ResampleTraces = false;
    sender = previousSender;
  }

  // No path is set on the request; the handlers are called directly, so routing plays no part.
  FakeResponseWriter Call(void (*handler)(platform::ResponseWriter&, platform::Request&),
                          std::string body, platform::Headers headers) {
    FakeBody reader(std::move(body), 777);
    platform::Request r;
    r.method = "POST";
    r.headers = std::move(headers);
    r.body = &reader;
    FakeResponseWriter w;
    handler(w, r);
    return w;
  }

  // Unlike the measurements fixture, this always sends a Content-Type; an empty argument means
  // form-data with the fixture's boundary.
  FakeResponseWriter PostMultipart(std::string body, std::string contentType = "",
                                   std::string userAgent = kDaemonUA) {
    platform::Headers h;
    h.Set("Content-Type",
          contentType.empty() ? "multipart/form-data; boundary=" + boundary : contentType);
    if (!userAgent.empty()) h.Set("User-Agent", userAgent);
    return Call(multipartProfileController, std::move(body), std::move(h));
  }

  // Drains tracesIn without blocking, returning only tasks already queued.
  std::vector<std::unique_ptr<TracesOrchestrationTask>> Queued() {
    std::vector<std::unique_ptr<TracesOrchestrationTask>> out;
    while (auto t = hub.tracesIn.TryTake()) out.push_back(std::move(*t));
    return out;
  }

  std::string Log() {
    std::lock_guard lock(logMu);
    return log;
  }

  const std::string boundary = "DaemonBoundary42";
  std::shared_ptr<FakeSender> fake = std::make_shared<FakeSender>();
  std::shared_ptr<Sender> previousSender;
  Orchestrator hub{OrchestratorSettings{}, HubSubmitters::Default()};
  std::mutex logMu;
  std::string log;
};

// The raw key text must never appear in the log, only its Anonymized form.
const std::string kKeyA = "qvAbCdEfGhIjKlMnOpQrStUvWxYz012345";
const std::string kKeyB = "qvZyXwVuTsRqPoNmLkJiHgFeDcBa987654";
// Two apps with 3 and 2 traces, so forward-mode log lines report traces=5.
const std::string kMeta = "{\"apps\":[{\"apiKey\":\"" + kKeyA + "\",\"traces\":3},{\"apiKey\":\"" +
                          kKeyB + "\",\"traces\":2}],\"env\":\"prod\",\"server\":\"web-1\"," +
                          "\"mid\":\"m-9\"}";

// Parts of a rebuilt body, read back with the new boundary.
std::vector<std::pair<std::string, std::string>> ReadBack(const std::string& body,
                                                          const std::string& contentType) {
  FakeBody reader(body);
  // Opened with the Content-Type the sender received, so parsing uses the rebuilt boundary rather
  // than the daemon's.
  auto mr = platform::OpenMultipart(contentType, reader, false);
  EXPECT_TRUE(mr.has_value());
  std::vector<std::pair<std::string, std::string>> out;
  if (!mr) return out;
  for (;;) {
    auto p = (*mr)->NextPart();
    EXPECT_TRUE(p.has_value());
    // An empty optional is a read error; a null part means the last part has been read.
    if (!p || !*p) break;
    // Each rebuilt part carries only Content-Disposition, whatever extra headers the daemon sent.
    EXPECT_EQ((*p)->header().entries().size(), 1u);  // Content-Disposition only
    std::string content;
    EXPECT_TRUE((*mr)->ReadPartInto(content).has_value());
    out.emplace_back((*p)->FormName(), content);
  }
  return out;
}

TEST_F(TracesTest, VersionGateOnBothRoutes) {
  // Empty, too old, pre-release and non-daemon agents are refused in both modes by both routes.
  // They get 400 without the JSON content type the other errors carry, and nothing is sent or
  // queued.
  for (std::string ua : {"", "Quarvel Profiler Daemon (Go) 1.2.9",
                         "Quarvel Profiler Daemon (Go) 1.3.0-beta1", "curl/8.0"}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(ua);
      conf.ResampleTraces = keep;
      auto w = PostMultipart(BuildMultipart(boundary, {{"metadata", kMeta}}), "", ua);
      EXPECT_EQ(w.Status(), 400);
      EXPECT_EQ(w.body, Err(400, "Daemon version is not supported for profiling."));
      EXPECT_NE(w.headers.Value("Content-Type"), kJson);

      platform::Headers h;
      if (!ua.empty()) h.Set("User-Agent", ua);
      auto single = Call(profileController, "{}", h);
      EXPECT_EQ(single.Status(), 400);
      EXPECT_EQ(single.body, Err(400, "Daemon version is not supported for profiling."));
      EXPECT_NE(single.headers.Value("Content-Type"), kJson);
    }
  }
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_TRUE(Queued().empty());
}

TEST_F(TracesTest, ForwardModeRelaysFieldsByteForByteUnderANewBoundary) {
  uint32_t before = debugInfo.TracingPayloads.load();
  // The explicit length keeps embedded NUL bytes that a plain C string would cut short. The line
  // starting like the daemon's boundary continues with x, so it is content, not a delimiter.
  const std::string traceA = std::string("H4sI\x00\x01\r\n--DaemonBoundary42x\r\n", 30) + "end";
  // A repeated key, an empty unlisted field and metadata in the middle must all be relayed in
  // their original order.
  std::vector<BodyPart> parts = {{kKeyB, "bbbb"}, {"metadata", kMeta}, {kKeyA, traceA},
                                 {"note", ""},    {kKeyB, "again"}};
  std::string body = BuildMultipart(boundary, parts);
  // Extra part headers are not carried over.
  body.insert(body.find("\r\n\r\n"), "\r\nContent-Type: application/octet-stream");

  // multipart/mixed is accepted on this route, while the measurements endpoint rejects it.
  auto w = PostMultipart(body, "multipart/mixed; boundary=" + boundary);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, "{\"backend\":\"reply\"}");
  EXPECT_EQ(w.headers.Value("Content-Type"), kJson);
  // Forward mode adds 1 per request; keep mode leaves the counter alone.
  EXPECT_EQ(debugInfo.TracingPayloads.load(), before + 1);

  ASSERT_EQ(fake->calls.size(), 1u);
  const auto& call = fake->calls[0];
  EXPECT_EQ(call.path, "/api/profile/create/multipart");
  // Only User-Agent and the new Content-Type reach the sender.
  ASSERT_EQ(call.headers.size(), 2u);
  EXPECT_EQ(call.headers.at("User-Agent"), kDaemonUA);
  const std::string& ct = call.headers.at("Content-Type");
  // The new boundary is 60 lowercase hex characters.
  ASSERT_THAT(ct, ::testing::MatchesRegex("multipart/form-data; boundary=[0-9a-f]{60}"));
  // The daemon's boundary never appears as a delimiter line in the rebuilt payload.
  EXPECT_THAT(call.payload, Not(HasSubstr(boundary + "\r\n")));
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& p : parts) expected.emplace_back(p.name, p.content);
  EXPECT_EQ(ReadBack(call.payload, ct), expected);
  // The payload starts with the first delimiter, with no preamble.
  EXPECT_TRUE(call.payload.starts_with("--" + ct.substr(ct.find('=') + 1) + "\r\n"));

  // Keys appear anonymized in metadata order, with traces 3 + 2 = 5.
  EXPECT_THAT(Log(), HasSubstr("incoming-traces applications=" + ApiKey(kKeyA).Anonymized() +
                               "," + ApiKey(kKeyB).Anonymized() +
                               " traces=5 environment=prod server=web-1\n"));
  EXPECT_THAT(Log(), Not(HasSubstr(kKeyA)));
  EXPECT_TRUE(Queued().empty());
}

TEST_F(TracesTest, ForwardModeServerFallsBackToMachineIdAndMetadataPartsMerge) {
  // A later metadata part is read into the same record: its members win,
  // the others stay.
  auto w = PostMultipart(BuildMultipart(
      boundary, {{"metadata", "{\"apps\":[],\"env\":\"staging\",\"server\":\"old\"}"},
                 {"metadata", "{\"server\":\"\",\"mid\":\"machine-7\"}"}}));
  // With the server emptied by the later part, the log falls back to mid "machine-7"; env stays
  // staging. An empty apps list gives "applications=" and traces=0, yet the body is still relayed
  // once.
  EXPECT_EQ(w.Status(), 200);
  EXPECT_THAT(Log(), HasSubstr("incoming-traces applications= traces=0 environment=staging "
                               "server=machine-7\n"));
  ASSERT_EQ(fake->calls.size(), 1u);
}

TEST_F(TracesTest, UnreadableBodiesInBothModes) {
  struct Case {
    std::string label;
    std::string body;
    std::string contentType;
    int status;
    std::string message;
    bool partLine;  // the "Error while parsing parts" debug line
  };
  std::string good = BuildMultipart(boundary, {{"metadata", kMeta}, {kKeyA, "t"}});
  // A missing multipart type or boundary gives "Request is not multipart."; everything after the
  // reader opens gives "Request data is malformed." That includes a broken metadata part after a
  // valid one and apps given as an object. Cutting 24 bytes from the end logs a part-parsing
  // error, while cutting 4 does not.
  const std::vector<Case> cases = {
      {"json body", "{}", "application/json", 400, "Request is not multipart.", false},
      {"no boundary", good, "multipart/form-data", 400, "Request is not multipart.", false},
      {"metadata not JSON", BuildMultipart(boundary, {{"metadata", "{\"apps\":"}, {kKeyA, "t"}}),
       "", 400, "Request data is malformed.", false},
      {"metadata apps not a list", BuildMultipart(boundary, {{"metadata", "{\"apps\":{}}"}}), "",
       400, "Request data is malformed.", false},
      {"duplicate metadata, second broken",
       BuildMultipart(boundary, {{"metadata", kMeta}, {kKeyA, "t"}, {"metadata", "[1]"}}), "", 400,
       "Request data is malformed.", false},
      {"part without a name",
       BuildMultipart(boundary, {{"metadata", kMeta}, {"attachment; name=\"x\"", "t", "", true}}),
       "", 400, "Request data is malformed.", true},
      {"part with an empty name", BuildMultipart(boundary, {{"metadata", kMeta}, {"", "t"}}), "",
       400, "Request data is malformed.", true},
      {"truncated", good.substr(0, good.size() - 24), "", 400, "Request data is malformed.", true},
      {"boundary never closes", good.substr(0, good.size() - 4), "", 400,
       "Request data is malformed.", false},
  };
  for (bool keep : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (keep ? " keep" : " forward"));
      conf.ResampleTraces = keep;
      {
        std::lock_guard lock(logMu);
        log.clear();
      }
      auto w = PostMultipart(c.body, c.contentType);
      EXPECT_EQ(w.Status(), c.status);
      EXPECT_EQ(w.body, Err(c.status, c.message));
      EXPECT_EQ(w.headers.Value("Content-Type"), kJson);
      if (c.message == "Request data is malformed.") {
        // The malformed-data log prefix differs between keep and forward mode.
        EXPECT_THAT(Log(), HasSubstr(keep ? "Error unpacking trace data: " : "profile error "));
      }
      if (c.partLine) {
        EXPECT_THAT(Log(), HasSubstr("Error while parsing parts: "));
      }
    }
  }
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_TRUE(Queued().empty());
}

TEST_F(TracesTest, ForwardModeBackendFailureIsA500WithItsText) {
  fake->outcome = std::unexpected(platform::Error{
      platform::ErrorKind::kHttp, "HTTP Error Status Code 413 at path /api/profile/create/multipart",
      413, "/api/profile/create/multipart"});
  auto w = PostMultipart(BuildMultipart(boundary, {{"metadata", kMeta}, {kKeyA, "t"}}));
  // A sender error becomes 500 with its text; the backend's 413 status is not passed through.
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.body, Err(500, "HTTP Error Status Code 413 at path /api/profile/create/multipart"));
  EXPECT_EQ(fake->calls.size(), 1u);
}

TEST_F(TracesTest, KeepModeQueuesListedKeysThatHaveAField) {
  conf.ResampleTraces = true;
  uint32_t before = debugInfo.TracingPayloads.load();
  // kKeyB is listed twice and "listed-no-field" has no field, so the queue should hold kKeyB,
  // kKeyA, kKeyB.
  std::string meta = "{\"apps\":[{\"apiKey\":\"" + kKeyB + "\",\"traces\":1},{\"apiKey\":\"" +
                     kKeyA + "\",\"traces\":1},{\"apiKey\":\"listed-no-field\"},{\"apiKey\":\"" +
                     kKeyB + "\"}],\"env\":\"prod\",\"server\":\"web-1\"}";
  auto w = PostMultipart(BuildMultipart(boundary, {{kKeyA, ""},
                                                   {"metadata", meta},
                                                   {kKeyB, "first"},
                                                   {"unlisted", "ignored"},
                                                   {kKeyB, "second"}}));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, "{\"ok\":true}");
  EXPECT_EQ(w.headers.Value("Content-Type"), kJson);
  EXPECT_EQ(debugInfo.TracingPayloads.load(), before);
  EXPECT_TRUE(fake->calls.empty());

  auto tasks = Queued();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]->ApiKey, kKeyB);
  // Unlike the measurements endpoint, which skips an empty field, here an empty field still queues
  // a task.
  EXPECT_EQ(tasks[0]->data, "second");  // a later field replaces the earlier
  EXPECT_EQ(tasks[1]->ApiKey, kKeyA);
  EXPECT_EQ(tasks[1]->data, "");  // an empty field still counts
  EXPECT_EQ(tasks[2]->ApiKey, kKeyB);
  EXPECT_EQ(tasks[2]->data, "second");
  EXPECT_EQ(tasks[0]->Metadata, tasks[2]->Metadata);
  EXPECT_EQ(tasks[0]->GetEnvironment(), "prod");

  // Nothing listed: still {"ok":true}, nothing queued.
  auto none = PostMultipart(BuildMultipart(boundary, {{"metadata", "{}"}, {kKeyA, "x"}}));
  EXPECT_EQ(none.body, "{\"ok\":true}");
  EXPECT_TRUE(Queued().empty());
}

// In both modes the raw body goes to /api/profile/create with a fixed set of six headers. Headers
// the daemon did not send are passed as empty strings, X-Profiler-Other is dropped, and the log
// line shows the anonymized key, the operation and an empty environment.
TEST_F(TracesTest, SingleTraceRouteRelaysInBothModes) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    conf.ResampleTraces = keep;
    fake->calls.clear();
    platform::Headers h;
    h.Set("User-Agent", kDaemonUA);
    h.Set("Content-Type", "application/json");
    h.Set("X-Profiler-Key", kKeyA);
    h.Set("X-Profiler-Op", "GET /home");
    h.Set("X-Profiler-Other", "dropped");
    // The explicit length keeps the embedded NUL byte.
    std::string body = std::string("raw\0trace\r\n", 11);
    auto w = Call(profileController, body, h);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.body, "{\"backend\":\"reply\"}");
    EXPECT_EQ(w.headers.Value("Content-Type"), kJson);
    ASSERT_EQ(fake->calls.size(), 1u);
    EXPECT_EQ(fake->calls[0].path, "/api/profile/create");
    EXPECT_EQ(fake->calls[0].payload, body);
    EXPECT_EQ(fake->calls[0].headers,
              (SendHeaders{{"User-Agent", kDaemonUA},
                           {"Content-Type", "application/json"},
                           {"Content-Transfer-Encoding", ""},
                           {"X-Profiler-Key", kKeyA},
                           {"X-Profiler-Op", "GET /home"},
                           {"X-Profiler-Env", ""}}));
    EXPECT_THAT(Log(), HasSubstr("incoming-single-trace application=" +
                                 ApiKey(kKeyA).Anonymized() + " transaction=GET /home environment=\n"));
  }
  EXPECT_TRUE(Queued().empty());
}

TEST_F(TracesTest, SingleTraceRouteFailures) {
  platform::Headers h;
  h.Set("User-Agent", kDaemonUA);
  {
    // The reader fails with "client went away", which becomes the 500 message before anything is
    // sent.
    FakeBody reader("part", SIZE_MAX, "client went away");
    platform::Request r;
    r.headers = h;
    r.body = &reader;
    FakeResponseWriter w;
    profileController(w, r);
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.body, Err(500, "client went away"));
    EXPECT_TRUE(fake->calls.empty());
  }
  // A dry-run error from the sender also becomes 500 carrying its text.
  fake->outcome = std::unexpected(
      platform::Error{platform::ErrorKind::kDryRun, "Running in dry mode", 0, {}});
  auto w = Call(profileController, "t", h);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.body, Err(500, "Running in dry mode"));
}

}  // namespace
}  // namespace quarvel
