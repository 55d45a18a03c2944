#include "lifecycle/crash_guard.h"

#include <gtest/gtest.h>

#include "support/raw_sender.h"

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "delivery/sender.h"
#include "platform/guard.h"
#include "delivery/http_sender.h"
#include "support/log_capture.h"
#include "support/standin_backend.h"
#include "wire/config.h"

namespace quarvel {
namespace {

using RecordingSender = testing::RawSender;

class CrashGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetReportedPanics();
    InstallCrashGuard();
    recorder = std::make_shared<RecordingSender>();
    sender = recorder;
    conf.Hostname = "proxy-host";
  }
  void TearDown() override {
    sender.reset();
    platform::SetPanicHook(nullptr);
  }
  static void Fail(std::string_view name, const char* what) {
    EXPECT_THROW(platform::Guard(name, [&] { throw std::out_of_range(what); }), std::out_of_range);
  }
  std::shared_ptr<RecordingSender> recorder;
};

TEST_F(CrashGuardTest, ReportsOncePerNameAndPassesTheFailureOn) {
  testing::LogCapture log(platform::ProcessLogger());
  Fail("configController", "index 5 out of range [0, 3)");
  Fail("configController", "again");
  Fail("crashController", "other");
  EXPECT_NO_THROW(platform::Guard("configController", [] {}));

  auto panics = log.Matching("Proxy panic in ");
  ASSERT_EQ(panics.size(), 2u) << log.All();
  EXPECT_NE(panics[0].find(" Proxy panic in configController (:0): index 5 out of range [0, 3): "),
            std::string::npos)
      << panics[0];
  EXPECT_NE(panics[1].find("Proxy panic in crashController (:0): other: "), std::string::npos);

  ASSERT_EQ(recorder->calls.size(), 2u);
  const auto& post = recorder->calls[0];
  EXPECT_EQ(post.path, "/api/crash");
  EXPECT_EQ(post.headers, (SendHeaders{{"Content-Type", "application/json"}}));
  // {"time":"...","msg":"Proxy panic in ...","apps":null,"server":"proxy-host","file":"","line":0}
  EXPECT_TRUE(post.payload.starts_with("{\"time\":\"")) << post.payload;
  EXPECT_NE(post.payload.find(",\"msg\":\"Proxy panic in configController (:0): index 5"),
            std::string::npos);
  EXPECT_TRUE(post.payload.ends_with(",\"apps\":null,\"server\":\"proxy-host\",\"file\":\"\",\"line\":0}"))
      << post.payload;
}

TEST_F(CrashGuardTest, ConcurrentFailuresAreReportedOneAfterTheOther) {
  recorder->outcome = platform::Fail("HTTP Error Status Code 503 at path /api/crash",
                                      platform::ErrorKind::kHttp);
  testing::LogCapture log(platform::ProcessLogger());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] { Fail(i % 2 ? "orchestrator" : "submitAggregations", "boom"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(recorder->calls.size(), 2u);
  EXPECT_EQ(log.Matching("Proxy panic in ").size(), 2u);
  EXPECT_EQ(log.Matching("Could not submit crash: HTTP Error Status Code 503 at path /api/crash")
                .size(),
            2u);
}

TEST_F(CrashGuardTest, WithoutASenderTheFailureIsOnlyLogged) {
  sender.reset();
  testing::LogCapture log(platform::ProcessLogger());
  Fail("proxy", "early");
  EXPECT_EQ(log.Matching("Proxy panic in proxy (:0): early: ").size(), 1u);
}

TEST_F(CrashGuardTest, ReportReachesTheBackendAsJson) {
  testing::StandinBackend backend;
  ASSERT_TRUE(backend.ok());
  platform::Logger senderLog("sender: ");
  auto s = NewHttpSender(backend.url(), "Quarvel Proxy (Go) 0.7.8", "", "", false, false, true,
                         &senderLog, HTTP_RETRY_SIMPLE);
  ASSERT_TRUE(s);
  sender = *s;
  testing::LogCapture log(platform::ProcessLogger());
  Fail("multipartMeasurementsController", "null record");
  Fail("multipartMeasurementsController", "null record");
  auto got = backend.Requests("/api/crash");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("User-Agent"), "Quarvel Proxy (Go) 0.7.8");
  EXPECT_TRUE(got[0].body.starts_with("{\"time\":\"")) << got[0].body;
  EXPECT_NE(got[0].body.find("\"msg\":\"Proxy panic in multipartMeasurementsController (:0): null record: "),
            std::string::npos);
  EXPECT_NE(got[0].body.find(",\"apps\":null,\"server\":\"proxy-host\",\"file\":\"\",\"line\":0}"),
            std::string::npos);
}

}  // namespace
}  // namespace quarvel
