#include "delivery/retry_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "delivery/http_sender.h"
#include "support/standin_backend.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using platform::ErrorKind;

TEST(FormatBytes, TwoSignificantDigitsInDecimalUnits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},          {9, "9 B"},          {10, "10 B"},        {999, "999 B"},
      {1000, "1.0 kB"},    {1234, "1.2 kB"},    {1250, "1.3 kB"},    {9949, "9.9 kB"},
      {9960, "10 kB"},     {12345, "12 kB"},    {12500, "13 kB"},    {123456, "123 kB"},
      {5242880, "5.2 MB"}, {52428800, "52 MB"}, {999999999, "1000 MB"},
      {UINT64_MAX, "18 EB"},
  };
  for (auto [n, text] : cases) EXPECT_EQ(FormatBytes(n), text) << n;
}

TEST(RetryConfig, PrintsFieldNamesAndDurations) {
  EXPECT_EQ(FormatRetryConfig(BuildHttpRetryConfig(false)),
            "{BufferCapacityMB:50 RetryCyclePayloadLimitBytes:5242880 MaxRetries:5 "
            "RetryInterval:1m0s RequestTtl:10m0s}");
  EXPECT_EQ(FormatRetryConfig(BuildHttpRetryConfig(true)),
            "{BufferCapacityMB:50 RetryCyclePayloadLimitBytes:5242880 MaxRetries:3 "
            "RetryInterval:10s RequestTtl:30s}");
}

// A parked request with its own payload and hand-over point.
struct Parked {
  std::string payload;
  SendHeaders headers{{"Content-Type", "application/json"}};
  std::shared_ptr<ResultSlot> slot = std::make_shared<ResultSlot>();
  std::shared_ptr<RequestData> request;
  explicit Parked(size_t bytes) : payload(bytes, 'p') {
    request = NewRequestData(payload, "/api/performance/proxy", headers, slot);
  }
};

std::optional<SendResult> Outcome(ResultSlot& slot) {
  // Give a dummy: if it is taken, no outcome had been given before.
  if (slot.Give(SendResult{"probe", std::nullopt})) return std::nullopt;
  return slot.Wait();
}

TEST(RequestQueue, KeepsExactByteLevelAndDropsFromTheHead) {
  RequestQueue q(1);  // 1048576 bytes
  std::vector<std::unique_ptr<Parked>> parked;
  for (int i = 0; i < 3; ++i) parked.push_back(std::make_unique<Parked>(300000));
  int64_t sum = 0;
  for (auto& p : parked) {
    ASSERT_TRUE(q.EnqueueRequest(p->request));
    sum += RequestSizeBytes(*p->request);
    EXPECT_EQ(q.SizeBytes(), sum);
  }
  EXPECT_GT(RequestSizeBytes(*parked[0]->request), 300000);

  // Larger than the whole buffer: refused, nothing dropped.
  Parked huge(1048576);
  auto refused = q.EnqueueRequest(huge.request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Payload size exceeds buffer capacity.");
  EXPECT_EQ(q.GetLength(), 3u);
  EXPECT_EQ(q.SizeBytes(), sum);

  // 600000 more do not fit: the two oldest go (one would free too little),
  // and their callers are told at once.
  Parked next(600000);
  ASSERT_TRUE(q.EnqueueRequest(next.request));
  EXPECT_EQ(q.GetLength(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto o = Outcome(*parked[i]->slot);
    ASSERT_TRUE(o.has_value()) << i;
    ASSERT_TRUE(o->err.has_value());
  }
  EXPECT_FALSE(Outcome(*parked[2]->slot).has_value());

  while (q.DequeueRequest()) {
  }
  EXPECT_EQ(q.SizeBytes(), 0);
  EXPECT_FALSE(q.DequeueRequest());
}

TEST(RequestQueue, CycleTakesPayloadUpToTheLimitAndSettlesExpired) {
  RequestQueue q(50);
  const int64_t limit = 5 * 1048576;
  {
    std::vector<std::unique_ptr<Parked>> p;
    for (int i = 0; i < 3; ++i) {
      p.push_back(std::make_unique<Parked>(3 * 1048576));
      ASSERT_TRUE(q.EnqueueRequest(p.back()->request));
    }
    auto taken = q.DequeueUpToBytes(limit, 1h);
    ASSERT_EQ(taken.size(), 2u);  // 3 MiB, then 6 MiB >= 5 MiB
    EXPECT_EQ(taken[0], p[0]->request);
    EXPECT_EQ(q.GetLength(), 1u);
    EXPECT_EQ(q.DequeueUpToBytes(limit, 1h).size(), 1u);
  }
  {
    Parked big(8 * 1048576), after(10);
    ASSERT_TRUE(q.EnqueueRequest(big.request));
    ASSERT_TRUE(q.EnqueueRequest(after.request));
    EXPECT_EQ(q.DequeueUpToBytes(limit, 1h).size(), 1u);  // taken alone
    EXPECT_EQ(q.DequeueUpToBytes(limit, 1h).size(), 1u);
  }
  {
    Parked old1(4 * 1048576), old2(4 * 1048576), fresh1(100), fresh2(100);
    old1.request->CreatedAt -= 2h;
    old2.request->CreatedAt -= 2h;
    for (auto* p : {&old1, &old2, &fresh1, &fresh2}) ASSERT_TRUE(q.EnqueueRequest(p->request));
    auto taken = q.DequeueUpToBytes(limit, 1h);
    // Expired ones do not count towards the limit: both fresh ones come along.
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], fresh1.request);
    for (auto* p : {&old1, &old2}) {
      auto o = Outcome(*p->slot);
      ASSERT_TRUE(o && o->err);
    }
    EXPECT_FALSE(Outcome(*fresh1.slot).has_value());
    EXPECT_EQ(q.SizeBytes(), 0);
  }
}

// The managed buffer against the stand-in backend, with short periods.
class ManagedBufferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new testing::StandinBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(backend_->ok());
    backend_->Reset();
  }
  std::shared_ptr<HttpSender> Make(HttpRetryConfig c, std::string base = "") {
    SenderOptions o;
    o.ConnectTimeout = 1s;
    o.StallTimeout = 1s;
    o.RetryConfig = c;
    auto s = NewHttpSenderWithOptions(base.empty() ? backend_->url() : base, "Quarvel Proxy (Go) t",
                                      "", "", false, false, true, &log_, HTTP_RETRY_MANAGED_BUFFER,
                                      o);
    EXPECT_TRUE(s);
    return *s;
  }
  static HttpRetryConfig Config(uint32_t maxRetries, std::chrono::milliseconds interval,
                                std::chrono::milliseconds ttl, int64_t capacityMB = 50) {
    HttpRetryConfig c;
    c.BufferCapacityMB = capacityMB;
    c.MaxRetries = maxRetries;
    c.RetryInterval = interval;
    c.RequestTtl = ttl;
    return c;
  }
  static void FailNext(int n) {
    backend_->Behave(R"({"path":"/api/performance/proxy","close":"before_reply","times":)" +
                     std::to_string(n) + "}");
  }
  static testing::StandinBackend* backend_;
  platform::Logger log_{"sender: "};
};
testing::StandinBackend* ManagedBufferTest::backend_ = nullptr;

TEST_F(ManagedBufferTest, ParkedRequestSucceedsOnRetryWithItsDelay) {
  auto s = Make(Config(3, 1100ms, 1h));
  FailNext(1);
  auto r = s->Send("body", "/api/performance/proxy", {{"Content-Type", "text/plain"}});
  ASSERT_TRUE(r) << r.error().message;
  auto got = backend_->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("Quarvel-Request-Delay"), "0");
  EXPECT_EQ(got[1].Header("Quarvel-Request-Delay"), "1");  // sent again at the first tick
  EXPECT_EQ(got[1].body, "body");
  EXPECT_EQ(s->requestQueue->SizeBytes(), 0);
  EXPECT_EQ(s->backendFails, 0u);
}

TEST_F(ManagedBufferTest, EachWayOutGivesItsOutcome) {
  struct Case {
    const char* name;
    HttpRetryConfig config;
    std::string behaviour;
    size_t attempts;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"give-up", Config(3, 30ms, 1h),
       R"({"path":"/api/performance/proxy","close":"before_reply","times":100})", 4,
       ErrorKind::kGeneric, "[HTTP retry] Failed to send message after max amount of retries"},
      {"error reply on retry", Config(3, 30ms, 1h),
       R"([{"path":"/api/performance/proxy","close":"before_reply","times":1},
           {"path":"/api/performance/proxy","status":500,"times":1}])",
       2, ErrorKind::kHttp, "HTTP Error Status Code 500 at path /api/performance/proxy"},
      {"expired", Config(3, 100ms, 1ms),
       R"({"path":"/api/performance/proxy","close":"before_reply","times":100})", 1,
       ErrorKind::kGeneric, "[HTTP retry] Request expired in retry buffer"},
      {"error reply first", Config(3, 30ms, 1h),
       R"({"path":"/api/performance/proxy","status":413,"times":1})", 1, ErrorKind::kHttp,
       "HTTP Error Status Code 413 at path /api/performance/proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->Reset();
    backend_->Behave(c.behaviour);
    auto s = Make(c.config);
    auto r = s->Send("x", "/api/performance/proxy", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(backend_->Requests().size(), c.attempts);
    EXPECT_EQ(s->requestQueue->GetLength(), 0u);
    EXPECT_EQ(s->requestQueue->SizeBytes(), 0);
  }
}

TEST_F(ManagedBufferTest, OversizedRequestIsRefusedAfterItsFirstAttempt) {
  auto s = Make(Config(3, 1h, 1h, 1), "https://127.0.0.1:" + std::to_string(testing::FreePort()));
  const std::string payload(2 * 1048576, 'x');
  auto r = s->Send(payload, "/api/performance/proxy", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Payload size exceeds buffer capacity.");
  EXPECT_EQ(s->requestQueue->SizeBytes(), 0);
  EXPECT_EQ(s->backendErrors.ConnectionErrors, 1u);
}

TEST_F(ManagedBufferTest, ManyConcurrentCallersEachGetExactlyOneOutcome) {
  // A 1 MiB buffer holds three of these: later ones push earlier ones out.
  // The backend first resets connections, then answers slowly, so cycles
  // (every 100 ms, each sending its requests one after another) overlap.
  constexpr int kCallers = 48;
  constexpr int kFailures = 60;
  FailNext(kFailures);
  backend_->Behave(R"({"path":"/api/performance/proxy","delay":0.15,"times":1000})");
  auto s = Make(Config(10, 100ms, 20s, 1));
  std::vector<std::string> payloads;
  for (int i = 0; i < kCallers; ++i) payloads.push_back(std::string(300000, char('a' + i % 26)));
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::future<void>> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.push_back(std::async(std::launch::async, [&, i] {
      auto r = s->Send(payloads[i], "/api/performance/proxy", {{"Content-Type", "text/plain"}});
      (r ? ok : failed).fetch_add(1);
    }));
  for (auto& f : callers) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ok + failed, kCallers);
  EXPECT_GT(failed.load(), 0) << "the small buffer should have dropped some";
  EXPECT_GT(ok.load(), 0) << "the last parked ones should get through";
  // Every 200 the backend gave went to exactly one caller that reported success.
  const size_t recorded = backend_->Requests().size();
  EXPECT_EQ(size_t(ok.load()), recorded > kFailures ? recorded - kFailures : 0);
  EXPECT_EQ(s->requestQueue->GetLength(), 0u);
  EXPECT_EQ(s->requestQueue->SizeBytes(), 0);
}

}  // namespace
}  // namespace quarvel
