// The real binary between a daemon (this test) and the stand-in backend:
// relays with their headers, the outgoing proxy and in-client retries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "delivery/curl_client.h"
#include "support/standin_backend.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::StandinBackend;
using testing::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct DaemonReply {
  int status = 0;
  std::string body, error;
  platform::Headers headers;
};

// One proxy process on a free port; stopped when the test ends.
class ProxyProcess {
 public:
  explicit ProxyProcess(const std::vector<std::string>& extra) {
    const char* dir = std::getenv("QUARVEL_BINARY_DIR");
    port_ = testing::FreePort();
    std::vector<std::string> argv = {std::string(dir ? dir : "build") + "/quarvel-proxy",
                                     "-listen",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "-cert",
                                     dir_.path() + "/proxy.crt",
                                     "-private-key",
                                     dir_.path() + "/proxy.key",
                                     "-hostname",
                                     "localhost"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (process_.Start(argv, dir_.path() + "/proxy.log"))
      ready_ = testing::WaitForPort(port_, 20s);
  }
  ~ProxyProcess() { process_.Stop(); }
  bool ready() const { return ready_; }
  std::string Log() const { return ReadFile(dir_.path() + "/proxy.log"); }

  DaemonReply Call(const std::string& method, const std::string& path, const std::string& body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.Method = method;
    r.Url = "https://127.0.0.1:" + std::to_string(port_) + path;
    r.Body = body;
    r.Headers = std::move(headers);
    auto reply = client_.Do(r);
    if (!reply) return {0, "", reply.error().message, {}};
    return {reply->StatusCode, reply->Body, "", reply->Header};
  }

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
  bool ready_ = false;
  CurlClient client_{[] {
    TransportOptions o;
    o.Insecure = true;
    o.StallTimeout = std::chrono::seconds(30);
    return o;
  }()};
};

class DeliveryE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.ok()); }
  StandinBackend backend_;
};

TEST_F(DeliveryE2E, RelaysReachTheBackendWithTheirHeaders) {
  ProxyProcess proxy({"-server", backend_.url(), "-insecure"});
  ASSERT_TRUE(proxy.ready()) << proxy.Log();
  const std::string daemonUa = "Quarvel Profiler Daemon (Go) 1.4.0";

  auto crash = proxy.Call("POST", "/api/crash", R"({"msg":"daemon fault"})",
                          {{"User-Agent", daemonUa}, {"Content-Type", "application/json"}});
  EXPECT_EQ(crash.status, 200) << crash.error;
  EXPECT_EQ(crash.body, "{}");
  EXPECT_EQ(crash.headers.Value("Content-Type"), "application/json; charset=UTF-8");

  auto claim = proxy.Call("POST", "/api/daemon-partner-claims", "claim",
                          {{"X-Profiler-PartnerClaimKey", "pk"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(claim.status, 200) << claim.error;
  EXPECT_EQ(claim.body, "{}");

  backend_.Behave(R"({"path":"/api/config","status":401,"body":"{\"error\":\"key\"}"})");
  auto config = proxy.Call("POST", "/api/config?x=1", "ignored", {{"User-Agent", daemonUa}});
  EXPECT_EQ(config.status, 401);
  EXPECT_EQ(config.body, "{\"error\":\"key\"}");
  EXPECT_EQ(config.headers.Value("Content-Type"), "application/json; charset=UTF-8");

  auto got = backend_.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/api/crash");
  EXPECT_EQ(got[0].body, R"({"msg":"daemon fault"})");
  EXPECT_EQ(got[0].Header("User-Agent"), daemonUa);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Quarvel-Request-Delay"), "0");
  EXPECT_EQ(got[1].path, "/api/daemon-partner-claims");
  EXPECT_FALSE(got[1].HasHeader("User-Agent"));
  EXPECT_FALSE(got[1].HasHeader("Content-Type"));
  EXPECT_EQ(got[1].Header("X-Profiler-PartnerClaimKey"), "pk");
  EXPECT_EQ(got[2].method, "GET");
  EXPECT_EQ(got[2].target, "/api/config");
}

TEST_F(DeliveryE2E, UnreachableBackendIsRetriedThenReported) {
  const std::string dead = "https://127.0.0.1:" + std::to_string(testing::FreePort());
  ProxyProcess proxy({"-server", dead, "-insecure"});
  ASSERT_TRUE(proxy.ready()) << proxy.Log();

  // The config relay answers 502 with the error; the in-client retries wait 1, 2 and 4 s.
  auto start = std::chrono::steady_clock::now();
  auto config = proxy.Call("GET", "/api/config", "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7s);
  EXPECT_EQ(config.status, 502) << config.error;
  EXPECT_TRUE(config.body.starts_with("{\"msg\":\"GET " + dead + "/api/config giving up after 4 "
                                      "attempt(s): "))
      << config.body;
  const std::string log = proxy.Log();
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(log.find(fmt::format("[retry {}] requesting {}/api/config method GET", n, dead)),
              std::string::npos)
        << log;
  EXPECT_NE(log.find("Could not send data: GET " + dead), std::string::npos) << log;
}

TEST_F(DeliveryE2E, OutgoingProxyCarriesTheRelaysThroughATunnel) {
  testing::TinyProxy tiny("daemon-relay", "pa55");
  ASSERT_TRUE(tiny.ok()) << tiny.Log();
  const std::string proxyUrl = "http://daemon-relay:pa55@127.0.0.1:" + std::to_string(tiny.port());
  ProxyProcess proxy({"-server", backend_.url(), "-insecure", "-proxy", proxyUrl});
  ASSERT_TRUE(proxy.ready()) << proxy.Log();

  auto crash = proxy.Call("POST", "/api/crash", "tunnelled", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(crash.status, 200);
  auto config = proxy.Call("GET", "/api/config", "");
  EXPECT_EQ(config.status, 200);
  auto got = backend_.WaitForRequests(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "tunnelled");
  EXPECT_NE(tiny.Log().find("CONNECT"), std::string::npos) << tiny.Log();
  const std::string log = proxy.Log();
  EXPECT_NE(log.find("Using HTTP Proxy: http://daemon-relay:xxxxx@127.0.0.1:"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("pa55"), std::string::npos) << "the password is never logged";
}

}  // namespace
}  // namespace quarvel
