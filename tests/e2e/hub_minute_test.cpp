// The real binary against the stand-in backend at its real 60 s tick:
// payloads of servers the proxy does not know yet are forwarded unmerged,
// those of known servers are merged and submitted at the tick, a payload
// merged after the last tick is still submitted when the proxy is stopped
// with SIGTERM, and kept traces go out in batches before the measurements.
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "support/multipart_body.h"
#include "support/standin_backend.h"
#include "support/subprocess.h"
#include "wire/api_key.h"
#include "wire/envelope.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ScratchDir;

constexpr char kKey[] = "ab_Kq3Zx9Lm2Np5Rt7Vw1Yb4Dc6Fg8Hj0@@";
constexpr char kRoute[] = "/api/performance/proxy";

// The shared test data sits beside the project (or beside its worktree).
std::string testdata(const std::string& name) {
  for (const char* base : {"../shared/testdata/", "../../shared/testdata/"}) {
    if (std::filesystem::exists(base + name)) return base + name;
  }
  return "../shared/testdata/" + name;
}

// service name -> "requests" of an aggregate JSON object.
std::map<std::string, int64_t> serviceRequests(simdjson::dom::element aggregate) {
  std::map<std::string, int64_t> out;
  simdjson::dom::object services;
  if (aggregate["services"].get(services)) return out;
  for (auto [name, service] : services) {
    int64_t n = 0;
    if (!service["requests"].get(n)) out[std::string(name)] = n;
  }
  return out;
}

std::set<std::string> upstreamServers(simdjson::dom::element envelope) {
  std::set<std::string> out;
  simdjson::dom::object servers;
  if (envelope["metadata"]["upstream_servers"].get(servers)) return out;
  for (auto [name, _] : servers) out.emplace(name);
  return out;
}

class HubMinuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend.ok());
    ASSERT_NO_FATAL_FAILURE(loadField());
  }

  void loadField() {
    field = testing::ReadFile(testdata("payloads/measurement-field.b64"));
    ASSERT_FALSE(field.empty());
    auto json = decodeDaemonPayloadPart(field);
    ASSERT_TRUE(json);
    simdjson::dom::element doc;
    ASSERT_FALSE(parser.parse(*json).get(doc));
    original = serviceRequests(doc[kKey]);
    ASSERT_FALSE(original.empty());
  }

  void start(std::vector<std::string> extraFlags = {}) {
    port = testing::FreePort();
    std::vector<std::string> argv = {testing::ProxyBinary(),
                                     "-cert",
                                     dir / "proxy.crt",
                                     "-private-key",
                                     dir / "proxy.key",
                                     "-hostname",
                                     "proxy-e2e",
                                     "-listen",
                                     address(),
                                     "-server",
                                     backend.url(),
                                     "-insecure"};
    argv.insert(argv.end(), extraFlags.begin(), extraFlags.end());
    proxy = std::make_unique<Child>(argv);
    ASSERT_TRUE(proxy->WaitForStderr(
        [&](const std::string& s) { return s.find("Starting HTTP server") != std::string::npos; },
        30s));
    ASSERT_TRUE(testing::WaitForPort(port, 20s));
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  // One daemon payload for `server`, posted with curl; returns the status.
  std::string post(const std::string& server) {
    return postForm("/api/performance/multipart",
                    {{"metadata", R"({"apps":[")" + std::string(kKey) + R"("],"server":")" +
                                      server + R"(","env":"prod","req":10})"},
                     {kKey, field}});
  }

  std::string postForm(const std::string& route, const std::vector<testing::BodyPart>& parts) {
    const std::string file = dir / ("body-" + std::to_string(++posted));
    testing::WriteFile(file, testing::BuildMultipart("daemonboundary", parts));
    auto r = testing::RunProcess(
        {"/usr/bin/curl", "-sS", "-k", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
         "-H", "Content-Type: multipart/form-data; boundary=daemonboundary", "-H",
         "User-Agent: Quarvel Profiler Daemon (Go) 1.5.0", "--data-binary", "@" + file,
         "https://" + address() + route},
        30s);
    return r.out;
  }

  // The decoded envelope of the first submission after the first `skip`
  // whose upstream servers are exactly `servers`, waiting up to `limit`;
  // "" when none came.
  std::string submissionFor(const std::set<std::string>& servers, std::chrono::seconds limit,
                            size_t skip = 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = backend.Requests(kRoute);
      for (size_t i = skip; i < got.size(); ++i) {
        const auto& r = got[i];
        simdjson::dom::parser p;
        simdjson::dom::element env;
        if (r.decoded.empty() || p.parse(r.decoded).get(env)) continue;
        if (upstreamServers(env) == servers) return r.decoded;
      }
      std::this_thread::sleep_for(200ms);
    }
    return "";
  }

  // "requests" per service of the submitted aggregate.
  std::map<std::string, int64_t> submittedRequests(const std::string& decoded) {
    simdjson::dom::parser p;
    simdjson::dom::element env;
    if (p.parse(decoded).get(env)) return {};
    return serviceRequests(env["fields"][kKey]["json"][kKey]);
  }

  testing::StandinBackend backend;
  ScratchDir dir;
  int port = 0;
  std::unique_ptr<Child> proxy;
  std::string field;
  simdjson::dom::parser parser;
  std::map<std::string, int64_t> original;
  int posted = 0;
};

TEST_F(HubMinuteTest, MergesKnownServersAtTheMinuteAndFlushesOnShutdown) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Unknown servers: each payload goes out at once, unmerged, and the reply
  // makes the server known.
  ASSERT_EQ(post("web-1"), "200");
  ASSERT_EQ(post("web-2"), "200");
  auto announced = backend.WaitForRequests(2, kRoute, 20s);
  ASSERT_EQ(announced.size(), 2u);
  // The daemon's field goes out byte for byte, not re-encoded.
  for (const auto& r : announced)
    EXPECT_NE(r.body.find("\r\n\r\n" + field + "\r\n"), std::string::npos);

  // Known now: both payloads are merged into one aggregate for the tick.
  ASSERT_EQ(post("web-1"), "200");
  ASSERT_EQ(post("web-2"), "200");
  auto minute = submissionFor({"web-1", "web-2"}, 90s);
  ASSERT_FALSE(minute.empty()) << "no minute submission with both servers:\n" << proxy->Stderr();
  // Each minute starts from a fresh aggregate, which holds an empty
  // "__default" service.
  std::map<std::string, int64_t> twice = {{"__default", 0}};
  for (const auto& [service, n] : original) twice[service] = 2 * n;
  EXPECT_EQ(submittedRequests(minute), twice);
  EXPECT_NE(proxy->Stderr().find("submit-aggregations applications=1 environments=1 servers=2 "
                                 "requests=20"),
            std::string::npos)
      << proxy->Stderr();

  // A payload merged after the tick is submitted at shutdown, before exit.
  ASSERT_EQ(post("web-1"), "200");
  ASSERT_TRUE(proxy->WaitForStderr(
      [](const std::string& s) {
        size_t n = 0;
        for (size_t at = 0;
             (at = s.find("incoming-measurements application=", at)) != std::string::npos; ++at)
          ++n;
        return n >= 3;
      },
      20s));
  const size_t before = backend.Requests(kRoute).size();
  proxy->Signal(SIGTERM);
  EXPECT_EQ(proxy->Wait(20s), 0);
  auto flushed = submissionFor({"web-1"}, 5s, before);
  ASSERT_FALSE(flushed.empty()) << proxy->Stderr();
  auto once = original;
  once["__default"] = 0;
  EXPECT_EQ(submittedRequests(flushed), once);
  EXPECT_NE(proxy->Stderr().find("Server gracefully stopped."), std::string::npos);
}

// Kept traces: twelve for an application configured with "traces_batch" 5
// go out as 5, 5 and 2 before that environment's measurements; the first
// batch is refused with 413, so at the next minute an application configured
// with 10 gets batches of 5.
TEST_F(HubMinuteTest, KeptTracesGoOutInBatchesBeforeTheMeasurements) {
  const std::string keyA = kKey;
  const std::string keyB = "qvSecondApplicationKey000000000000";
  backend.Behave(R"({"path":"/api/performance/proxy","body":"{\"web-1\":{\"ok\":true,)"
                 R"(\"rateLimit\":0,\"submit_interval\":60,\"config\":{\")" +
                 keyA + R"(\":{\"traces_batch\":5},\")" + keyB +
                 R"(\":{\"traces_batch\":10}}}}"})");
  backend.Behave(R"({"path":"/api/profile/create/multipart","times":1,"status":413})");
  ASSERT_NO_FATAL_FAILURE(start({"-resample-traces"}));

  // Every reply configures web-1 the same way.
  ASSERT_EQ(post("web-1"), "200");
  ASSERT_EQ(backend.WaitForRequests(1, kRoute, 20s).size(), 1u);

  auto postTraces = [&](const std::string& key, int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) {
      if (i) list += ",";
      list += R"({"apiKey":")" + key + R"(","op":"GET /item/)" + std::to_string(i) +
              R"(","server":"web-1","env":"prod","wt":1500,"traceId":"t)" + std::to_string(i) +
              R"("})";
    }
    list += "]";
    std::string encoded;
    Encode(encoded, list);
    return postForm(
        "/api/profile/create/multipart",
        {{"metadata", R"({"apps":[{"apiKey":")" + key + R"(","traces":)" + std::to_string(count) +
                          R"(}],"env":"prod","server":"web-1"})"},
         {key, encoded}});
  };
  // "key:traces" per posted batch, with the number of measurement
  // submissions carrying that key that the backend had received before it.
  auto batches = [&] {
    std::vector<std::pair<std::string, int>> out;
    std::map<std::string, int> submitted;
    for (const auto& r : backend.Requests()) {
      simdjson::dom::parser p;
      simdjson::dom::element env;
      simdjson::dom::object fields;
      if (r.decoded.empty() || p.parse(r.decoded).get(env) || env["fields"].get(fields)) continue;
      for (auto [key, value] : fields) {
        if (r.path == kRoute) {
          ++submitted[std::string(key)];
        } else if (r.path == "/api/profile/create/multipart") {
          simdjson::dom::array list;
          size_t n = value["json"].get(list) ? 0 : list.size();
          out.emplace_back(std::string(key) + ":" + std::to_string(n), submitted[std::string(key)]);
        }
      }
    }
    return out;
  };

  ASSERT_EQ(postTraces(keyA, 12), "200");
  ASSERT_EQ(backend.WaitForRequests(2, kRoute, 90s).size(), 2u) << proxy->Stderr();
  // Only the announcement carried keyA before its batches.
  using Batches = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(batches(), (Batches{{keyA + ":5", 1}, {keyA + ":5", 1}, {keyA + ":2", 1}}));
  EXPECT_NE(proxy->Stderr().find("Failed to submit multipart traces: "), std::string::npos);

  ASSERT_EQ(postTraces(keyB, 10), "200");
  ASSERT_EQ(backend.WaitForRequests(4, kRoute, 90s).size(), 4u) << proxy->Stderr();
  EXPECT_EQ(batches(), (Batches{{keyA + ":5", 1},
                                {keyA + ":5", 1},
                                {keyA + ":2", 1},
                                {keyB + ":5", 0},
                                {keyB + ":5", 0}}));
}

}  // namespace
}  // namespace quarvel
