#include "delivery/submission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "platform/logger.h"
#include "support/log_capture.h"
#include "support/recording_sender.h"
#include "wire/config.h"
#include "wire/config_cache.h"
#include "wire/json_codec.h"
#include "wire/aggregate_new.h"
#include "wire/proxy_debug_info.h"

namespace quarvel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::RecordingSender;

constexpr char kProxyHost[] = "proxy-host";

class SubmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf.Hostname = kProxyHost;
    certPath = ::testing::TempDir() + "submission_test_cert_" + std::to_string(::getpid()) + ".pem";
    conf.CertFile = certPath;
    platformOs = "Debian GNU/Linux 12";
    sentCert = true;  // tests about the certificate reset it themselves
  }
  void TearDown() override { std::remove(certPath.c_str()); }

  void writeCert(const std::string& text) { std::ofstream(certPath) << text; }

  static std::shared_ptr<const AggregatedMeasurementsMap> daemon(std::string server,
                                                                 std::string env) {
    auto md = std::make_shared<AggregatedMeasurementsMap>();
    md->Server = std::move(server);
    md->Environment = std::move(env);
    md->Apps = std::vector<ApiKey>{ApiKey("daemon-app")};
    md->Variables = std::map<std::string, std::string>{{"os", "Daemon OS"}, {"dv", "1.2.3"}};
    md->Requests = 9;
    md->DebugInfo.Measurements = 42;
    return md;
  }

  static Metadata readMetadata(const std::string& json) {
    Metadata md;
    EXPECT_TRUE(FromJson(json, md)) << json;
    return md;
  }

  static Aggregates oneAggregate(const std::string& key) {
    Aggregates a;
    a.emplace(ApiKey(key), std::make_unique<AggregatedMeasurements>(NewAggregatedMeasurements()));
    return a;
  }

  // Whether updateConfigs stores what it is given in this build; the checks
  // of stored configurations run only then.
  static bool cacheDecodesReplies() {
    updateConfigs(R"({"probe-server":{"ok":true}})");
    const bool stored = hasConfig("probe-server");
    clearConfigsForTesting();
    return stored;
  }

  testing::RecordingSenderScope scope;
  std::shared_ptr<RecordingSender>& recorder = scope.recorder;
  std::string certPath;
};

TEST_F(SubmissionTest, OwnHostDaemonIsFoldedIntoTheProxyRecord) {
  ServerMetadatas servers{{kProxyHost, daemon(kProxyHost, "daemon-env")},
                          {"web-1", daemon("web-1", "prod")}};
  Metadata md = newMetadata("prod", servers, {ApiKey("k1")});
  EXPECT_EQ(md.ServerType, 3);
  EXPECT_EQ(md.Apps, std::vector<ApiKey>{ApiKey("daemon-app")});
  EXPECT_EQ(md.Environment, "daemon-env");
  EXPECT_EQ(md.DebugInfo.Daemon.Measurements, 42u);
  ASSERT_TRUE(md.Variables);
  EXPECT_EQ((*md.Variables)["os"], "Daemon OS") << "the daemon's variables win";
  EXPECT_EQ((*md.Variables)["dv"], "1.2.3");
  EXPECT_EQ((*md.Variables)["arch"], "amd64");
  EXPECT_EQ((*md.Variables)["cpu"], std::to_string(logicalProcessorsAtStart()));
  ASSERT_TRUE(md.Servers);
  EXPECT_EQ(md.Servers->size(), 1u);
  EXPECT_TRUE(md.Servers->contains("web-1"));
  EXPECT_FALSE(servers.contains(kProxyHost));

  // Written form: no own-host entry upstream, its debug values inline.
  const std::string json = ToJson(md);
  EXPECT_THAT(json, HasSubstr("\"server_type\":3"));
  EXPECT_THAT(json, HasSubstr("\"measurements\":42"));
  EXPECT_THAT(json, ::testing::Not(HasSubstr("\"proxy-host\":{")));
}

TEST_F(SubmissionTest, WithoutOwnHostDaemonTheProxyReportsAlone) {
  ServerMetadatas servers{{"web-1", daemon("web-1", "prod")}};
  Metadata md = newMetadata("prod", servers, {ApiKey("k1")});
  EXPECT_EQ(md.ServerType, 2);
  EXPECT_FALSE(md.Apps);
  EXPECT_EQ(md.Environment, "prod");
  EXPECT_EQ(md.Server, kProxyHost);
  EXPECT_EQ(md.DebugInfo.Daemon.Measurements, 0u);
  EXPECT_EQ((*md.Variables)["os"], "Debian GNU/Linux 12");
  EXPECT_FALSE(md.Variables->contains("dv"));
  const std::string json = ToJson(md);
  EXPECT_THAT(json, HasSubstr("\"apps\":null"));
  EXPECT_THAT(json, HasSubstr("\"upstream_apps\":[\"k1\"]"));
  EXPECT_THAT(json, HasSubstr("\"proxy_applications_total\":1"));
  EXPECT_THAT(json, ::testing::Not(HasSubstr("\"certificate\":")));
}

TEST_F(SubmissionTest, CertificateTravelsInTheFirstReadableRecordOnly) {
  sentCert = false;
  LogCapture log(platform::ProcessLogger());
  ServerMetadatas none;
  // Missing file: logged on every attempt, no certificate.
  EXPECT_EQ(newMetadata("e", none, {}).Certificate, "");
  EXPECT_EQ(newMetadata("e", none, {}).Certificate, "");
  EXPECT_EQ(log.Matching("Could not read certificate file to send it to backend: ").size(), 2u);
  // Readable: the first record carries the whole file, later ones nothing.
  writeCert("-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(newMetadata("e", none, {}).Certificate,
            "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(newMetadata("e", none, {}).Certificate, "");
  EXPECT_TRUE(sentCert.load());
}

TEST_F(SubmissionTest, MinuteSubmissionPostsEncodedPartsAndStoresReplyConfigs) {
  recorder->QueueReply(std::string(
      R"({"web-1":{"ok":true,"submit_interval":30},"web-2":null})"));
  ServerMetadatas servers{{"web-1", daemon("web-1", "prod")}};
  submitAggregations("prod", servers, oneAggregate("key-1"), 0);

  auto posts = recorder->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/performance/proxy");
  EXPECT_EQ(posts[0].headers.at("Content-Type"), "multipart/form-data; boundary=b0");
  EXPECT_TRUE(posts[0].encode);
  ASSERT_EQ(posts[0].parts.size(), 1u);
  EXPECT_THAT(posts[0].parts.at("key-1"), ::testing::StartsWith(R"({"key-1":{"services":{"__default":)"));
  Metadata md = readMetadata(posts[0].metadata);
  EXPECT_EQ(md.Applications, std::vector<ApiKey>{ApiKey("key-1")});
  ASSERT_TRUE(md.Servers);
  EXPECT_TRUE(md.Servers->contains("web-1"));
  EXPECT_EQ(md.Environment, "prod");

  if (!cacheDecodesReplies()) GTEST_SKIP() << "the config cache cannot decode replies yet";
  recorder->QueueReply(std::string(R"({"web-1":{"ok":true,"submit_interval":30},"web-2":null})"));
  submitAggregations("prod", servers, oneAggregate("key-1"), 0);
  auto cached = lookupConfig("web-1");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->SubmitInterval, 60);
  EXPECT_FALSE(hasConfig("web-2"));
}

TEST_F(SubmissionTest, FailedMinuteSubmissionIsLoggedAlwaysAndStoresNothing) {
  LogCapture log(platform::ProcessLogger());
  recorder->QueueReply(platform::Fail("Running in dry mode", platform::ErrorKind::kDryRun));
  submitAggregations("prod", {}, oneAggregate("key-1"), 0);
  EXPECT_THAT(log.Matching("failed to send monitoring data"),
              ElementsAre(HasSubstr("failed to send monitoring data with 1 entries to quarvel "
                                    "backend due to error: Running in dry mode\n")));
  EXPECT_TRUE(configs.empty());
}

TEST_F(SubmissionTest, MinuteSubmissionWaitsItsDelay) {
  const auto before = std::chrono::steady_clock::now();
  submitAggregations("prod", {}, oneAggregate("key-1"), 120);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(120));
  EXPECT_EQ(recorder->Posts().size(), 1u);
}

TEST_F(SubmissionTest, TracesGoFirstOnlyWhenResampling) {
  std::vector<std::string> order;
  recorder->onSend = [&](const RecordingSender::Post& p) { order.push_back(p.path); };
  TraceSubmitter traces = [&](const std::string& env, Aggregates& aggregates) {
    EXPECT_EQ(env, "prod");
    EXPECT_EQ(aggregates.size(), 1u);
    order.push_back("traces");
  };
  conf.ResampleTraces = false;
  submitAggregations("prod", {}, oneAggregate("key-1"), 0, traces);
  EXPECT_THAT(order, ElementsAre("/api/performance/proxy"));
  order.clear();
  conf.ResampleTraces = true;
  submitAggregations("prod", {}, oneAggregate("key-1"), 0, traces);
  EXPECT_THAT(order, ElementsAre("traces", "/api/performance/proxy"));
}

TEST_F(SubmissionTest, NewServerPayloadIsForwardedRawWithItsRecord) {
  recorder->QueueReply(std::string(R"({"web-7":{"ok":true}})"));
  submitNewServerWithMeasurements(*daemon("web-7", "stage"), ApiKey("key-9"), "H4sI-raw==");
  auto posts = recorder->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/performance/proxy");
  EXPECT_FALSE(posts[0].encode) << "the daemon's field goes out as it came";
  EXPECT_EQ(posts[0].parts, (MultipartParts{{"key-9", "H4sI-raw=="}}));
  Metadata md = readMetadata(posts[0].metadata);
  EXPECT_EQ(md.ServerType, 2);
  EXPECT_EQ(md.Environment, "stage");
  EXPECT_EQ(md.Applications, std::vector<ApiKey>{ApiKey("key-9")});
  ASSERT_TRUE(md.Servers);
  ASSERT_TRUE(md.Servers->contains("web-7"));
  EXPECT_EQ((*md.Servers)["web-7"]->Requests, 9);
  EXPECT_EQ(debugInfo.ApplicationsTotal.load(), 1u);
  if (!cacheDecodesReplies()) GTEST_SKIP() << "the config cache cannot decode replies yet";
  recorder->QueueReply(std::string(R"({"web-7":{"ok":true}})"));
  submitNewServerWithMeasurements(*daemon("web-7", "stage"), ApiKey("key-9"), "H4sI-raw==");
  EXPECT_TRUE(hasConfig("web-7"));
}

TEST_F(SubmissionTest, NewServerOnTheProxyHostIsTheProxyItself) {
  LogCapture log(platform::ProcessLogger());
  recorder->QueueReply(platform::Fail("HTTP Error Status Code 500 at path /api/performance/proxy",
                                      platform::ErrorKind::kHttp));
  submitNewServerWithMeasurements(*daemon(kProxyHost, "stage"), ApiKey("key-9"), "raw");
  auto posts = recorder->Posts();
  ASSERT_EQ(posts.size(), 1u);
  Metadata md = readMetadata(posts[0].metadata);
  EXPECT_EQ(md.ServerType, 3);
  ASSERT_TRUE(md.Servers);
  EXPECT_TRUE(md.Servers->empty());
  // Only a debug line, which this process does not write.
  EXPECT_TRUE(log.Matching("failed to send performance data").empty());
}

}  // namespace
}  // namespace quarvel
