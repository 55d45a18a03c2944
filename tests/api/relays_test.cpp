/*
 * Tests the relay controllers for config, crash and partner-claim requests against a local HTTP
 * backend shared across the suite. Each test scripts the backend through Behave and reads what it
 * received through Requests. SetUp resets the backend and calls UseBackend, which points both
 * conf.ProfilerAddr and the global sender at it. Tests that switch to an unreachable address
 * restore it afterwards. Requests come from MakeRequest and replies are caught by
 * FakeResponseWriter, so each test can compare what the daemon sent, what reached the backend and
 * what the daemon got back.
 */
#include "api/relays.h"

#include <gtest/gtest.h>

#include "delivery/http_sender.h"
#include "platform/json_writer.h"
#include "support/fake_http.h"
#include "support/log_capture.h"
#include "support/standin_backend.h"
#include "wire/config.h"

namespace quarvel {
namespace {

using testing::FakeBody;
using testing::FakeResponseWriter;
using testing::LogCapture;
using testing::StandinBackend;

class RelaysTest : public ::testing::Test {
 protected:
  // Created once for the suite; SetUp calls Reset before each test instead of starting a new
  // backend.
  static void SetUpTestSuite() { backend_ = new StandinBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
    // Releases the global sender that UseBackend built.
    sender.reset();
  }
  void SetUp() override {
    // If the backend failed to start, each test stops here rather than failing on connection
    // errors.
    ASSERT_TRUE(backend_->ok());
    backend_->Reset();
    UseBackend(backend_->url());
  }
  // The 2 s connect and stall timeouts and the 10 ms retry base keep the failing cases below
  // quick.
  void UseBackend(const std::string& base) {
    conf.ProfilerAddr = base;
    SenderOptions o;
    o.ConnectTimeout = std::chrono::seconds(2);
    o.StallTimeout = std::chrono::seconds(2);
    o.RetryWaitBase = std::chrono::milliseconds(10);
    auto s = NewHttpSenderWithOptions(base, "Quarvel Proxy (Go) 0.7.8", "", "", false, false, true,
                                      &senderLog_, HTTP_RETRY_SIMPLE, o);
    ASSERT_TRUE(s);
    sender = *s;
  }
  // Splits the target at its first '?': "/api/config?key=abc" gives path "/api/config" and query
  // "key=abc"; with no '?', substr(0, npos) keeps the whole target as the path.
  static platform::Request MakeRequest(std::string method, std::string target, FakeBody& body) {
    platform::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    r.proto = "HTTP/1.1";
    r.body = &body;
    return r;
  }

  static StandinBackend* backend_;
  platform::Logger senderLog_{"sender: "};
};
StandinBackend* RelaysTest::backend_ = nullptr;

TEST_F(RelaysTest, ConfigRelayIsABareGetAndHandsBackStatusAndBody) {
  // The daemon's POST with a body and headers becomes a bare GET to /api/config with no body,
  // query, User-Agent, X-Api-Key or Quarvel-Request-Delay. The backend's status and body are
  // handed back for 200, 401 and 503 alike, while its text/x-other type is replaced by the JSON
  // type.
  for (int status : {200, 401, 503}) {
    SCOPED_TRACE(status);
    backend_->Reset();
    // Braces are doubled because fmt treats single ones as replacement fields.
    backend_->Behave(fmt::format(R"({{"path":"/api/config","status":{},"body":"cfg {}",
                                     "content_type":"text/x-other"}})",
                                 status, status));
    FakeBody body("{\"daemon\":true}");
    auto r = MakeRequest("POST", "/api/config?key=abc", body);
    r.headers.Set("User-Agent", "Quarvel Profiler Daemon (Go) 1.4.0");
    r.headers.Set("X-Api-Key", "secret");
    FakeResponseWriter w;
    configController(w, r);
    EXPECT_EQ(w.Status(), status);
    EXPECT_EQ(w.body, fmt::format("cfg {}", status));
    EXPECT_EQ(w.headers.Value("Content-Type"), "application/json; charset=UTF-8");

    auto got = backend_->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/api/config");
    EXPECT_TRUE(got[0].body.empty());
    EXPECT_FALSE(got[0].HasHeader("User-Agent"));
    EXPECT_FALSE(got[0].HasHeader("X-Api-Key"));
    EXPECT_FALSE(got[0].HasHeader("Quarvel-Request-Delay"));
  }
}

TEST_F(RelaysTest, ConfigRelayAnswers502WhenTheBackendFails) {
  struct Case {
    std::string behaviour;
    bool unreachable;
    std::string logPrefix;
  };
  // An address with nothing listening fails on send; a backend that closes in the middle of the
  // body fails on read. Each gives 502 and exactly one log line with its own prefix.
  const Case cases[] = {
      {"", true, "Could not send data: "},
      {R"({"path":"/api/config","close":"mid_body","body":"{\"partial\":"})", false,
       "Could not read config response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logPrefix);
    backend_->Reset();
    // A free local port is assumed to have nothing listening, so the connection fails.
    if (c.unreachable) UseBackend("https://127.0.0.1:" + std::to_string(testing::FreePort()));
    if (!c.behaviour.empty()) backend_->Behave(c.behaviour);
    FakeBody body("");
    auto r = MakeRequest("GET", "/api/config", body);
    FakeResponseWriter w;
    LogCapture log(platform::ProcessLogger());
    configController(w, r);
    EXPECT_EQ(w.Status(), 502);
    EXPECT_EQ(w.headers.Value("Content-Type"), "application/json; charset=UTF-8");
    auto lines = log.Matching(c.logPrefix);
    ASSERT_EQ(lines.size(), 1u) << log.All();
    // The reply carries the same error text as the log line.
    std::string text = lines[0].substr(lines[0].find(c.logPrefix) + c.logPrefix.size());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    ASSERT_FALSE(text.empty());
    std::string expected = "{\"msg\":";
    platform::AppendJsonString(expected, text);
    expected += ",\"status\":502}\n";
    EXPECT_EQ(w.body, expected);
    // Restores the sender for the next case, since the unreachable case replaced it.
    UseBackend(backend_->url());
  }
}

TEST_F(RelaysTest, CrashAndClaimBodiesReachTheBackendUnchanged) {
  struct Case {
    void (*handler)(platform::ResponseWriter&, platform::Request&);
    std::string path, body;
    std::vector<std::pair<std::string, std::string>> daemonHeaders;
    std::vector<std::pair<std::string, std::string>> expected;  // name, value ("" = absent)
    std::string replyContentType;
  };
  // The daemon's PUT becomes a POST to the same path with the body unchanged. Crash forwards
  // User-Agent and Content-Type but drops X-Other; the claim forwards User-Agent and the partner
  // key but not Content-Type. Only crash replies with a JSON content type, and both always add
  // Quarvel-Request-Delay.
  const Case cases[] = {
      {crashController, "/api/crash", R"({"msg":"daemon crashed","apps":["k"]})",
       {{"User-Agent", "Quarvel Profiler Daemon (Go) 1.4.0"},
        {"Content-Type", "application/json"},
        {"X-Other", "dropped"}},
       {{"User-Agent", "Quarvel Profiler Daemon (Go) 1.4.0"},
        {"Content-Type", "application/json"},
        {"X-Other", ""}},
       "application/json; charset=UTF-8"},
      {claimPartnerController, "/api/daemon-partner-claims", "claim=1",
       {{"User-Agent", "Quarvel Profiler Daemon (Go) 1.4.0"},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"X-Profiler-PartnerClaimKey", "partner-key"}},
       {{"User-Agent", "Quarvel Profiler Daemon (Go) 1.4.0"},
        {"X-Profiler-PartnerClaimKey", "partner-key"},
        {"Content-Type", ""}},
       ""},
      // No User-Agent from the daemon: none towards the backend; an empty body stays empty.
      {crashController, "/api/crash", "", {}, {{"User-Agent", ""}}, "application/json; charset=UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    backend_->Reset();
    FakeBody body(c.body, 7);
    auto r = MakeRequest("PUT", c.path, body);
    for (auto& [k, v] : c.daemonHeaders) r.headers.Set(k, v);
    FakeResponseWriter w;
    c.handler(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.body, "{}");
    EXPECT_EQ(w.headers.Value("Content-Type"), c.replyContentType);

    auto got = backend_->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, c.path);
    EXPECT_EQ(got[0].body, c.body);
    for (auto& [name, value] : c.expected) {
      // An empty expected value means the header must be absent and read back as an empty string.
      EXPECT_EQ(got[0].HasHeader(name), !value.empty()) << name;
      EXPECT_EQ(got[0].Header(name), value) << name;
    }
    EXPECT_TRUE(got[0].HasHeader("Quarvel-Request-Delay"));
  }
}

TEST_F(RelaysTest, RefusalsAreLoggedWhileTheDaemonGetsItsAcknowledgement) {
  // Path "*" makes the backend refuse every request with 500, yet each controller still answers
  // 200 "{}" and logs the refusal once with its path.
  backend_->Behave(R"({"path":"*","status":500,"body":"down"})");
  struct Case {
    void (*handler)(platform::ResponseWriter&, platform::Request&);
    std::string path, line;
  };
  const Case cases[] = {
      {crashController, "/api/crash",
       "Could not submit daemon crash data: HTTP Error Status Code 500 at path /api/crash"},
      {claimPartnerController, "/api/daemon-partner-claims",
       "Could not submit daemon partner claims data: HTTP Error Status Code 500 at path "
       "/api/daemon-partner-claims"},
  };
  for (const auto& c : cases) {
    FakeBody body("x");
    auto r = MakeRequest("POST", c.path, body);
    FakeResponseWriter w;
    LogCapture log(platform::ProcessLogger());
    c.handler(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.body, "{}");
    EXPECT_EQ(log.Matching(c.line).size(), 1u) << log.All();
  }

  // A body that cannot be read is not relayed.
  backend_->Reset();
  // The reader fails with "connection reset", so the crash relay sends nothing and still
  // acknowledges with 200.
  FakeBody broken("partial", SIZE_MAX, std::string("connection reset"));
  auto r = MakeRequest("POST", "/api/crash", broken);
  FakeResponseWriter w;
  crashController(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_TRUE(backend_->Requests().empty());
}

}  // namespace
}  // namespace quarvel
