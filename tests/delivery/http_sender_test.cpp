#include "delivery/http_sender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/standin_backend.h"

namespace quarvel {
namespace {

using platform::ErrorKind;
using testing::LogCapture;
using testing::StandinBackend;

constexpr char kUserAgent[] = "Quarvel Proxy (Go) 0.7.8";

SenderOptions Fast() {
  SenderOptions o;
  o.ConnectTimeout = std::chrono::milliseconds(1000);
  o.StallTimeout = std::chrono::seconds(1);
  o.RetryWaitBase = std::chrono::milliseconds(20);
  return o;
}

class SenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new StandinBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(backend_->ok()) << "stand-in backend did not start";
    backend_->Reset();
  }

  std::shared_ptr<HttpSender> Make(HttpRetryMechanism mechanism = HTTP_RETRY_SIMPLE,
                                   SenderOptions options = Fast(), std::string base = "",
                                   std::string proxy = "", bool debug = false) {
    auto s = NewHttpSenderWithOptions(base.empty() ? backend_->url() : base, kUserAgent, proxy, "",
                                      false, debug, true, &senderLog_, mechanism, options);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s ? *s : nullptr;
  }

  static StandinBackend* backend_;
  platform::Logger senderLog_{"sender: "};
};
StandinBackend* SenderTest::backend_ = nullptr;

TEST_F(SenderTest, PostsBodyWithFixedHeadersInOrder) {
  auto s = Make();
  LogCapture log(senderLog_);
  const std::string payload = std::string("{\"a\":1}\r\n") + std::string(1, '\0') + "tail";
  auto r = s->Send(payload, "/api/crash", {{"content-type", "application/json"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "{}");

  auto got = backend_->Requests("/api/crash");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body.size(), payload.size());
  EXPECT_EQ(got[0].body, payload);
  std::vector<std::string> names;
  for (auto& [k, v] : got[0].headers) names.push_back(k);
  // Host and Content-Length come from the transport; ours follow in the order they were set.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept-Encoding", "User-Agent",
                                             "Content-Type", "Quarvel-Request-Delay",
                                             "Content-Length"}));
  EXPECT_EQ(got[0].Header("User-Agent"), kUserAgent);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Quarvel-Request-Delay"), "0");
  EXPECT_EQ(got[0].Header("Accept-Encoding"), "gzip");
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(SenderTest, CallerHeadersReplaceTheSendersOwn) {
  struct Case {
    SendHeaders headers;
    bool hasUserAgent;
    std::string userAgent, delay, contentType;
    bool hasContentType;
  };
  const Case cases[] = {
      // The daemon's user agent replaces the proxy's.
      {{{"User-Agent", "Quarvel Profiler Daemon (Go) 1.4.0"}, {"Content-Type", ""}},
       true, "Quarvel Profiler Daemon (Go) 1.4.0", "0", "", true},
      // An empty user agent means no User-Agent header at all.
      {{{"User-Agent", ""}, {"X-Profiler-PartnerClaimKey", "k"}}, false, "", "0", "", false},
      // A caller's delay header is overwritten by the computed one.
      {{{"quarvel-request-delay", "99"}, {"Content-Type", "text/plain"}},
       true, kUserAgent, "0", "text/plain", true},
  };
  auto s = Make();
  for (const auto& c : cases) {
    backend_->Reset();
    ASSERT_TRUE(s->Send("x", "/api/daemon-partner-claims", c.headers));
    auto got = backend_->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].HasHeader("User-Agent"), c.hasUserAgent);
    EXPECT_EQ(got[0].Header("User-Agent"), c.userAgent);
    EXPECT_EQ(got[0].Header("Quarvel-Request-Delay"), c.delay);
    EXPECT_EQ(got[0].HasHeader("Content-Type"), c.hasContentType);
    EXPECT_EQ(got[0].Header("Content-Type"), c.contentType);
    int delays = 0;
    for (auto& [k, v] : got[0].headers) delays += platform::EqualFoldAscii(k, "Quarvel-Request-Delay");
    EXPECT_EQ(delays, 1);
  }
  // A header sent with an empty value (the claim key of a daemon that sent none).
  backend_->Reset();
  ASSERT_TRUE(s->Send("x", "/api/daemon-partner-claims", {{"X-Profiler-PartnerClaimKey", ""}}));
  auto got = backend_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].HasHeader("X-Profiler-PartnerClaimKey"));

  // An empty payload without storage behind it is an empty body.
  backend_->Reset();
  ASSERT_TRUE(s->Send(std::string_view(), "/api/crash", {}));
  got = backend_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Content-Length"), "0");
}

TEST_F(SenderTest, GzipRepliesAreDecodedAndConnectionsReused) {
  auto s = Make();
  const std::string big(20000, 'z');
  backend_->Behave(R"({"path":"/api/performance/proxy","gzip":true,"body":")" + big + R"(","times":2})");
  auto a = s->Send("1", "/api/performance/proxy", {{"Content-Type", "x"}});
  auto b = s->Send("2", "/api/performance/proxy", {{"Content-Type", "x"}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, big);
  EXPECT_EQ(*b, big);
  auto got = backend_->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].peer, got[1].peer) << "the second request should reuse the connection";
  EXPECT_LE(s->transport->IdleHandles(), 2u);
}

TEST_F(SenderTest, RepliesAreClassifiedCountedAndNeverRetried) {
  struct Case {
    int status;
    std::string contentType;
    bool ok;
    uint32_t server, client;
    std::string jsonLine;   // logged on its own line
    std::string errorTail;  // after "calling '<path>': "
  };
  const Case cases[] = {
      {200, "application/json", true, 0, 0, "", ""},
      {204, "", true, 0, 0, "", ""},
      {413, "text/plain", false, 0, 1, "", "too big"},
      {404, "application/json", false, 0, 1, "too big", ""},
      {404, "application/json; charset=utf-8", false, 0, 1, "", "too big"},
      {500, "text/html", false, 1, 0, "", "too big"},
      {503, "text/plain", false, 1, 0, "", "too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto s = Make();
    s->backendFails = 5;
    backend_->Reset();
    backend_->Behave(fmt::format(R"({{"path":"/api/performance/proxy","status":{},"body":"{}",
                                    "content_type":"{}"}})",
                                 c.status, c.status == 204 ? "" : "too big", c.contentType));
    LogCapture log(platform::ProcessLogger());
    auto r = s->Send("p", "/api/performance/proxy", {{"Content-Type", "x"}});
    EXPECT_EQ(backend_->Requests().size(), 1u) << "replies are never retried";
    EXPECT_EQ(s->backendErrors.ServerErrors, c.server);
    EXPECT_EQ(s->recentBackendErrors.ServerErrors, c.server);
    EXPECT_EQ(s->backendErrors.ClientErrors, c.client);
    EXPECT_EQ(s->recentBackendErrors.ClientErrors, c.client);
    EXPECT_EQ(s->backendErrors.ConnectionErrors + s->backendErrors.Timeouts, 0u);
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(s->backendFails, 0u);
      EXPECT_TRUE(log.Entries().empty());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::kHttp);
    EXPECT_EQ(r.error().code, c.status);
    EXPECT_EQ(r.error().path, "/api/performance/proxy");
    EXPECT_EQ(r.error().message,
              fmt::format("HTTP Error Status Code {} at path /api/performance/proxy", c.status));
    EXPECT_EQ(s->backendFails, 6u);
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), c.jsonLine.empty() ? 1u : 2u) << log.All();
    if (!c.jsonLine.empty()) {
      EXPECT_TRUE(entries[0].ends_with(" " + c.jsonLine + "\n"));
    }
    EXPECT_TRUE(entries.back().ends_with(fmt::format(
        " HTTP-Error [{}] calling '/api/performance/proxy': {}\n", c.status, c.errorTail)))
        << entries.back();
  }
}

TEST_F(SenderTest, ClosedPortIsRetriedWithGrowingWaitsThenGivenUp) {
  const int port = testing::FreePort();
  SenderOptions o = Fast();
  o.RetryWaitBase = std::chrono::milliseconds(100);
  auto s = Make(HTTP_RETRY_SIMPLE, o, "https://127.0.0.1:" + std::to_string(port));
  LogCapture senderLines(senderLog_);
  LogCapture processLines(platform::ProcessLogger());
  auto start = std::chrono::steady_clock::now();
  auto r = s->Send("p", "/api/crash", {{"Content-Type", "application/json"}});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kNetwork);
  EXPECT_TRUE(IsRequestError(r.error()));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/crash";
  EXPECT_TRUE(r.error().message.starts_with("POST " + url + " giving up after 4 attempt(s): "))
      << r.error().message;
  // Waits of 1, 2 and 4 times the base.
  EXPECT_GE(elapsed, std::chrono::milliseconds(700));
  auto retries = senderLines.Entries();
  ASSERT_EQ(retries.size(), 3u);
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(retries[n - 1].ends_with(
        fmt::format(" [retry {}] requesting {} method POST\n", n, url)))
        << retries[n - 1];
  EXPECT_EQ(s->retriesLastSend, 3u);
  EXPECT_EQ(s->backendErrors.ConnectionErrors, 1u);
  EXPECT_EQ(s->backendErrors.Timeouts, 0u);
  EXPECT_EQ(s->backendFails, 1u);
  auto errors = processLines.Matching("HTTP-Error: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("giving up after 4 attempt(s)"), std::string::npos);
}

TEST_F(SenderTest, NetworkFailuresWithoutRetriesAreCountedByKind) {
  // A listener that completes TCP handshakes but never speaks TLS.
  testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string mute = "https://127.0.0.1:" + std::to_string(listener.port());
  const std::string closed = "https://127.0.0.1:" + std::to_string(testing::FreePort());

  struct Case {
    std::string base, behaviour;
    ErrorKind kind;
  };
  const Case cases[] = {
      {closed, "", ErrorKind::kNetwork},
      {mute, "", ErrorKind::kTimeout},  // the handshake never ends: connect time-out
      {"", R"({"path":"/api/crash","close":"silent","silent_for":5,"times":1})",
       ErrorKind::kTimeout},  // accepted, then no reply: stall time-out
      {"", R"({"path":"/api/crash","close":"before_reply","times":1})", ErrorKind::kNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + c.behaviour);
    backend_->Reset();
    if (!c.behaviour.empty()) backend_->Behave(c.behaviour);
    SenderOptions o = Fast();
    o.ConnectTimeout = std::chrono::milliseconds(500);
    auto s = Make(HTTP_RETRY_NONE, o, c.base);
    LogCapture processLines(platform::ProcessLogger());
    auto start = std::chrono::steady_clock::now();
    auto r = s->Send("p", "/api/crash", {});
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_EQ(s->backendErrors.Timeouts, c.kind == ErrorKind::kTimeout ? 1u : 0u);
    EXPECT_EQ(s->backendErrors.ConnectionErrors, c.kind == ErrorKind::kNetwork ? 1u : 0u);
    EXPECT_EQ(s->recentBackendErrors.Timeouts, s->backendErrors.Timeouts.load());
    EXPECT_EQ(s->backendFails, 1u);
    EXPECT_EQ(processLines.Matching("HTTP-Error: " + r.error().message).size(), 1u)
        << processLines.All();
  }
}

TEST_F(SenderTest, CertificatesAreVerifiedUnlessInsecure) {
  // The stand-in's certificate is self-signed: refused against the system store...
  auto strict = NewHttpSenderWithOptions(backend_->url(), kUserAgent, "", "", false, false, false,
                                         &senderLog_, HTTP_RETRY_NONE, Fast());
  ASSERT_TRUE(strict);
  auto r = (*strict)->Send("p", "/api/crash", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kNetwork);
  // ...trusted when given as an extra certificate file...
  auto trusting = NewHttpSenderWithOptions(backend_->url(), kUserAgent, "", backend_->cert(),
                                           false, false, false, &senderLog_, HTTP_RETRY_NONE,
                                           Fast());
  ASSERT_TRUE(trusting);
  EXPECT_TRUE((*trusting)->Send("p", "/api/crash", {}));
  // ...and a trusted certificate made for another name gives the documentation hint.
  testing::TempDir dir;
  const std::string crt = dir.path() + "/other.crt", key = dir.path() + "/other.key";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other.example "
                         "-addext subjectAltName=DNS:other.example -keyout " + key + " -out " + crt +
                         " >/dev/null 2>&1").c_str()), 0);
  StandinBackend other({"--cert", crt, "--key", key});
  ASSERT_TRUE(other.ok());
  auto wrongName = NewHttpSenderWithOptions(other.url(), kUserAgent, "", crt, false, false, false,
                                            &senderLog_, HTTP_RETRY_NONE, Fast());
  ASSERT_TRUE(wrongName);
  LogCapture processLines(platform::ProcessLogger());
  auto w = (*wrongName)->Send("p", "/api/crash", {});
  ASSERT_FALSE(w);
  auto entries = processLines.Entries();
  ASSERT_EQ(entries.size(), 2u) << processLines.All();
  EXPECT_NE(entries[0].find(" HTTP-Error: "), std::string::npos);
  EXPECT_TRUE(entries[1].ends_with(
      " See https://docs.quarvel.io/documentation/reference/proxy/tls-troubleshooting.html\n"))
      << entries[1];
  // An unreadable certificate file fails construction.
  EXPECT_FALSE(NewHttpSenderWithOptions(backend_->url(), kUserAgent, "", "/nonexistent/ca.pem",
                                        false, false, false, &senderLog_, HTTP_RETRY_NONE, Fast()));
}

TEST_F(SenderTest, DryRunSendsNothing) {
  for (bool debug : {false, true}) {
    auto s = NewHttpSenderWithOptions(backend_->url(), kUserAgent, "", "", true, debug, true,
                                      &senderLog_, HTTP_RETRY_MANAGED_BUFFER, Fast());
    ASSERT_TRUE(s);
    LogCapture lines(senderLog_);
    auto r = (*s)->Send("payload text", "/api/performance/proxy", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::kDryRun);
    EXPECT_EQ(r.error().message, "Running in dry mode");
    auto entries = lines.Entries();
    ASSERT_EQ(entries.size(), debug ? 1u : 0u);
    if (debug) {
      EXPECT_TRUE(entries[0].ends_with(" payload text\n"));
    }
    EXPECT_EQ((*s)->backendFails, 0u);
    EXPECT_EQ((*s)->requestQueue->GetLength(), 0u);
  }
  EXPECT_TRUE(backend_->Requests().empty());
}

TEST_F(SenderTest, BaseAddressIsJoinedByPlainConcatenation) {
  auto s = Make(HTTP_RETRY_SIMPLE, Fast(), backend_->url() + "/");
  ASSERT_TRUE(s->Send("p", "/api/crash", {}));
  auto got = backend_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "//api/crash");

  // An unusable address: under the simple client each request fails to be built
  // (not counted); the managed buffer refuses it at construction.
  auto bad = Make(HTTP_RETRY_SIMPLE, Fast(), "https://bad host");
  auto r = bad->Send("p", "/api/crash", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kGeneric);
  EXPECT_EQ(bad->backendFails, 0u);
  EXPECT_EQ(bad->backendErrors.ConnectionErrors, 0u);
  auto refused = NewHttpSenderWithOptions("https://bad host", kUserAgent, "", "", false, false,
                                          true, &senderLog_, HTTP_RETRY_MANAGED_BUFFER, Fast());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Invalid profiler url given: https://bad host");
}

TEST(ProxyDetection, ChoosesByIngestHostPrefixAndPort) {
  struct Case {
    std::string url;
    bool proxy;
  };
  const Case cases[] = {
      {"https://ingest.quarvel.io", false},
      {"https://ingest.quarvel.io:443/x", false},
      {"https://ingest.quarvel.io:8137", true},
      {"https://user:pw@ingest.quarvel.io", false},
      {"https://127.0.0.1:8137", true},
      {"https://proxy.internal", true},
      {"https://ingest.quarvel", true},  // shorter than the prefix
      {"https://INGEST.quarvel.io", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isQuarvelProxySetup(c.url), c.proxy) << c.url;
  EXPECT_EQ(BuildHttpRetryConfig(false).MaxRetries, 5u);
  EXPECT_EQ(BuildHttpRetryConfig(true).RetryInterval, std::chrono::seconds(10));
}

TEST(RedactUrl, HidesOnlyThePassword) {
  EXPECT_EQ(RedactUrl("http://u:secret@127.0.0.1:3128"), "http://u:xxxxx@127.0.0.1:3128");
  EXPECT_EQ(RedactUrl("http://u@127.0.0.1:3128"), "http://u@127.0.0.1:3128");
  EXPECT_EQ(RedactUrl("http://127.0.0.1:3128/a@b"), "http://127.0.0.1:3128/a@b");
  EXPECT_EQ(RedactUrl("http://u:p:q@h/"), "http://u:xxxxx@h/");
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// Accepts one connection, keeps the request head it got, answers 407 and closes.
class OneShotProxy {
 public:
  OneShotProxy() {
    thread_ = std::thread([this] {
      int c = accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n;
      while (head_.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0)
        head_.append(buf, size_t(n));
      const char reply[] = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    });
  }
  ~OneShotProxy() {
    shutdown(listener_.fd(), SHUT_RDWR);  // ends a waiting accept
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }
  std::string Head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  testing::LoopbackListener listener_;
  std::string head_;
  std::thread thread_;
};

TEST_F(SenderTest, OutgoingProxyTunnelsWithBasicCredentials) {
  testing::TinyProxy proxy("quarvel", "s3cret");
  ASSERT_TRUE(proxy.ok()) << proxy.Log();
  const std::string hostPort = "127.0.0.1:" + std::to_string(proxy.port());

  LogCapture lines(senderLog_);
  // Credentials in the URL are percent-decoded ("%33" is "3").
  auto s = Make(HTTP_RETRY_SIMPLE, Fast(), "", "http://quarvel:s%33cret@" + hostPort);
  ASSERT_TRUE(s);
  auto r = s->Send("through the tunnel", "/api/crash", {{"Content-Type", "text/plain"}});
  ASSERT_TRUE(r) << r.error().message << "\n" << proxy.Log();
  auto got = backend_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "through the tunnel");
  EXPECT_FALSE(got[0].HasHeader("Proxy-Authorization")) << "credentials stay with the proxy";
  EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
  auto entries = lines.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(entries[0].ends_with(" Using HTTP Proxy: http://quarvel:xxxxx@" + hostPort + "\n"))
      << entries[0];

  // Refused credentials: no reply from the backend, so a RequestError.
  auto refused = Make(HTTP_RETRY_NONE, Fast(), "", "http://quarvel:wrong@" + hostPort);
  auto e = refused->Send("x", "/api/crash", {});
  ASSERT_FALSE(e);
  EXPECT_TRUE(IsRequestError(e.error()));
  EXPECT_NE(e.error().message.find("CONNECT tunnel failed"), std::string::npos) << e.error().message;
  EXPECT_EQ(refused->backendErrors.ConnectionErrors, 1u);
}

TEST_F(SenderTest, ProxyUserWithoutPasswordStillSendsCredentials) {
  OneShotProxy proxy;
  auto s = Make(HTTP_RETRY_NONE, Fast(), "", "http://alice@127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Send("x", "/api/crash", {}));
  const std::string head = proxy.Head();
  EXPECT_TRUE(head.starts_with("CONNECT 127.0.0.1:" + std::to_string(backend_->port()))) << head;
  // base64("alice:")
  EXPECT_NE(head.find("Proxy-Authorization: Basic YWxpY2U6\r\n"), std::string::npos) << head;
}

TEST_F(SenderTest, ProxySettingsComeOnlyFromTheFlag) {
  auto bad = NewHttpSenderWithOptions(backend_->url(), kUserAgent, "http://bad host:1", "", false,
                                      false, true, &senderLog_, HTTP_RETRY_SIMPLE, Fast());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid proxy url given: http://bad host:1");

  // Proxy variables of the environment are never consulted.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  setenv("HTTPS_PROXY", dead.c_str(), 1);
  setenv("https_proxy", dead.c_str(), 1);
  setenv("ALL_PROXY", dead.c_str(), 1);
  auto s = Make(HTTP_RETRY_NONE);
  auto r = s->Send("x", "/api/crash", {});
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  unsetenv("ALL_PROXY");
  EXPECT_TRUE(r) << r.error().message;
}

}  // namespace
}  // namespace quarvel
