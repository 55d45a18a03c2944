// The measurements and trace routes through the real binary, the real HTTPS
// server and the stand-in backend.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/multipart_reader.h"
#include "support/fake_http.h"
#include "support/multipart_body.h"
#include "support/standin_backend.h"
#include "support/subprocess.h"

namespace quarvel {
namespace {

using testing::BodyPart;
using testing::BuildMultipart;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kDaemonUA = "Quarvel Profiler Daemon (Go) 1.5.0";
const std::string kKeyA = "qvAbCdEfGhIjKlMnOpQrStUvWxYz012345";
const std::string kKeyB = "qvZyXwVuTsRqPoNmLkJiHgFeDcBa987654";

struct Reply {
  long status = 0;  // 0: the request failed, see `error`
  std::string body;
  std::string contentType;
  std::string error;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One POST to the proxy over HTTPS (its self-signed certificate accepted).
Reply Post(int port, const std::string& path, const std::string& body,
           const std::vector<std::string>& headers) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");
  std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  if (CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) {
    reply.error = std::string(curl_easy_strerror(rc)) + ": " + detail;
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* ct = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) reply.contentType = ct;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// The proxy binary against a fresh stand-in backend.
class ProxyUnderTest {
 public:
  explicit ProxyUnderTest(std::vector<std::string> extraFlags = {}) {
    if (!backend.ok()) return;
    port = testing::FreePort();
    std::vector<std::string> argv = {testing::ProxyBinary(),
                                     "-server",
                                     backend.url(),
                                     "-insecure",
                                     "-debug",
                                     "-hostname",
                                     "proxy-host",
                                     "-listen",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-cert",
                                     dir / "proxy.crt",
                                     "-private-key",
                                     dir / "proxy.key"};
    argv.insert(argv.end(), extraFlags.begin(), extraFlags.end());
    proxy = std::make_unique<testing::Child>(argv);
    ready = testing::WaitForPort(port, std::chrono::seconds(20));
  }
  ~ProxyUnderTest() {
    if (proxy) {
      proxy->Signal(SIGTERM);
      if (proxy->Wait(std::chrono::seconds(12)) < 0) proxy->Signal(SIGKILL);
    }
  }
  bool ok() const { return ready; }
  std::string Log() const { return proxy ? proxy->Stderr() + proxy->Stdout() : ""; }

  testing::StandinBackend backend;
  testing::ScratchDir dir;
  int port = 0;
  std::unique_ptr<testing::Child> proxy;
  bool ready = false;
};

std::vector<std::pair<std::string, std::string>> ReadParts(const std::string& body,
                                                           const std::string& contentType) {
  testing::FakeBody reader(body);
  std::vector<std::pair<std::string, std::string>> out;
  auto mr = platform::OpenMultipart(contentType, reader, false);
  if (!mr) return out;
  for (;;) {
    auto p = (*mr)->NextPart();
    if (!p || !*p) break;
    std::string content;
    if (!(*mr)->ReadPartInto(content)) break;
    out.emplace_back((*p)->FormName(), content);
  }
  return out;
}

std::string TraceMetadata() {
  return "{\"apps\":[{\"apiKey\":\"" + kKeyA + "\",\"traces\":3},{\"apiKey\":\"" + kKeyB +
         "\",\"traces\":2}],\"env\":\"prod\",\"server\":\"web-1\"}";
}

TEST(DaemonDataRoutesE2E, ForwardModeRelaysBothTraceRoutes) {
  ProxyUnderTest p;
  ASSERT_TRUE(p.ok()) << p.Log();
  p.backend.Behave(
      R"({"path":"/api/profile/create/multipart","body":"{\"relayed\":1}","times":1})");

  std::string binary = std::string("H4sI\x00\xff\r\n--daemon-c\r\n", 20) + std::string(300000, 'z');
  std::vector<BodyPart> parts = {
      {"metadata", TraceMetadata()}, {kKeyB, "second app"}, {kKeyA, binary}};
  auto reply =
      Post(p.port, "/api/profile/create/multipart", BuildMultipart("daemon-b", parts),
           {"Content-Type: multipart/form-data; boundary=daemon-b", "User-Agent: " + kDaemonUA});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"relayed\":1}");
  EXPECT_EQ(reply.contentType, "application/json; charset=UTF-8");

  auto got = p.backend.Requests("/api/profile/create/multipart");
  ASSERT_EQ(got.size(), 1u);
  std::string ct = got[0].Header("Content-Type");
  EXPECT_THAT(ct, MatchesRegex("multipart/form-data; boundary=[0-9a-f]{60}"));
  EXPECT_EQ(got[0].Header("User-Agent"), kDaemonUA);
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& part : parts) expected.emplace_back(part.name, part.content);
  EXPECT_EQ(ReadParts(got[0].body, ct), expected);
  EXPECT_THAT(p.Log(), HasSubstr(" traces=5 environment=prod server=web-1"));

  // The single-trace route relays the body and its six headers.
  auto single = Post(p.port, "/api/profile/create", "raw trace body",
                     {"User-Agent: " + kDaemonUA, "Content-Type: application/json",
                      "X-Profiler-Key: " + kKeyA, "X-Profiler-Op: GET /x"});
  EXPECT_EQ(single.status, 200);
  EXPECT_EQ(single.body, "{}");
  auto one = p.backend.Requests("/api/profile/create");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].body, "raw trace body");
  EXPECT_EQ(one[0].Header("X-Profiler-Op"), "GET /x");
  EXPECT_EQ(one[0].Header("X-Profiler-Key"), kKeyA);
  EXPECT_TRUE(one[0].HasHeader("X-Profiler-Env"));
  EXPECT_EQ(one[0].Header("User-Agent"), kDaemonUA);

  // A refused relay ends in a 500 naming the status and the route.
  p.backend.Behave(R"({"path":"/api/profile/create/multipart","status":413,"body":"too big"})");
  auto refused =
      Post(p.port, "/api/profile/create/multipart", BuildMultipart("daemon-b", parts),
           {"Content-Type: multipart/form-data; boundary=daemon-b", "User-Agent: " + kDaemonUA});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            "{\"msg\":\"HTTP Error Status Code 413 at path /api/profile/create/multipart\","
            "\"status\":500}\n");

  // Unreadable bodies are refused and relay nothing.
  auto malformed =
      Post(p.port, "/api/profile/create/multipart",
           BuildMultipart("daemon-b", {{"metadata", "{not json"}}),
           {"Content-Type: multipart/form-data; boundary=daemon-b", "User-Agent: " + kDaemonUA});
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, "{\"msg\":\"Request data is malformed.\",\"status\":400}\n");
  EXPECT_EQ(p.backend.Requests("/api/profile/create/multipart").size(), 2u);
}

TEST(DaemonDataRoutesE2E, KeepModeAndTheVersionGate) {
  ProxyUnderTest p({"-resample-traces"});
  ASSERT_TRUE(p.ok()) << p.Log();
  for (const std::string path : {"/api/profile/create/multipart", "/api/profile/create"}) {
    auto refused = Post(p.port, path, BuildMultipart("b", {{"metadata", TraceMetadata()}}),
                        {"Content-Type: multipart/form-data; boundary=b",
                         "User-Agent: Quarvel Profiler Daemon (Go) 1.2.9"});
    EXPECT_EQ(refused.status, 400) << path << " " << refused.error << "\n" << p.Log();
    EXPECT_EQ(refused.body,
              "{\"msg\":\"Daemon version is not supported for profiling.\",\"status\":400}\n");
  }
  auto kept = Post(p.port, "/api/profile/create/multipart",
                   BuildMultipart("b", {{"metadata", TraceMetadata()}, {kKeyA, "x"}}),
                   {"Content-Type: multipart/mixed; boundary=b", "User-Agent: " + kDaemonUA});
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "{\"ok\":true}");
  // The single-trace route relays in keep mode too; it answers only once the
  // backend has the trace, so by then a forwarded multipart body would show.
  auto single = Post(p.port, "/api/profile/create", "t", {"User-Agent: " + kDaemonUA});
  EXPECT_EQ(single.status, 200);
  EXPECT_EQ(p.backend.Requests("/api/profile/create").size(), 1u);
  EXPECT_TRUE(p.backend.Requests("/api/profile/create/multipart").empty());
}

TEST(DaemonDataRoutesE2E, MeasurementsLearnTheirConfiguration) {
  ProxyUnderTest p;
  ASSERT_TRUE(p.ok()) << p.Log();
  std::string meta = "{\"apps\":[\"" + kKeyA + "\"],\"server\":\"'web-1'\",\"env\":\"prod\"}";
  std::string field = "not decoded by the endpoint";
  std::string body = BuildMultipart("m", {{"metadata", meta}, {kKeyA, field}});
  std::vector<std::string> headers = {"Content-Type: multipart/form-data; boundary=m",
                                      "User-Agent: " + kDaemonUA};

  auto first = Post(p.port, "/api/performance/multipart", body, headers);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body,
            "{\"ok\":false,\"rateLimit\":0,\"config\":null,\"lowest_maintained_php_version\":\"\","
            "\"submit_interval\":10}");
  EXPECT_EQ(first.contentType, "application/json; charset=UTF-8");

  // An unknown server's payload goes to the backend at once, its field
  // unchanged; the reply's configuration is cached for the server.
  auto announced = p.backend.WaitForRequests(1, "/api/performance/proxy");
  ASSERT_EQ(announced.size(), 1u) << p.Log();
  EXPECT_THAT(announced[0].body, HasSubstr("\r\n\r\n" + field + "\r\n"));

  std::string cached;
  for (int i = 0; i < 100 && cached.find("\"submit_interval\":60") == std::string::npos; ++i) {
    cached = Post(p.port, "/api/performance/multipart", body, headers).body;
    if (cached.find("\"submit_interval\":60") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(cached, HasSubstr("\"ok\":true"));
  EXPECT_THAT(cached, HasSubstr("\"submit_interval\":60"));

  auto notMultipart =
      Post(p.port, "/api/performance/multipart", meta, {"Content-Type: application/json"});
  EXPECT_EQ(notMultipart.status, 400);
  EXPECT_EQ(notMultipart.body, "{\"msg\":\"Request is not multipart.\",\"status\":400}\n");
}

}  // namespace
}  // namespace quarvel
