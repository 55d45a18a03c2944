// The libcurl implementation of Sender: fixed headers, failure counters and
// log lines, dry-run, in-client retries or the retry buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "delivery/curl_client.h"
#include "delivery/retry_buffer.h"
#include "delivery/sender.h"
#include "wire/server_metadata.h"  // BackendErrors

namespace quarvel {

// First two labels of the vendor's ingest host (the default backend
// "https://ingest.quarvel.io"), each followed by a dot.
inline constexpr std::string_view INGEST_HOST_PREFIX = "ingest.quarvel.";
// Where the documentation link of the certificate-name hint points.
inline constexpr std::string_view DOCUMENTATION_HOST = "https://docs.quarvel.io";

// Periods and limits the binary takes at their real values and tests shorten.
struct SenderOptions {
  std::chrono::milliseconds ConnectTimeout{30000};
  std::chrono::seconds StallTimeout{60};
  std::chrono::milliseconds RetryWaitBase{1000};  // HTTP_RETRY_SIMPLE: waits 1, 2, 4 x this
  std::optional<HttpRetryConfig> RetryConfig;     // replaces the buffer settings when set
};

// Whether `baseUrl` points at a proxy rather than the vendor's ingest host.
bool isQuarvelProxySetup(std::string_view baseUrl);

class HttpSender final : public Sender {
 public:
  ~HttpSender() override;

  bool BackendDown() override;
  std::shared_ptr<HttpClient> Client() override { return client; }
  void Encode(std::string& out, std::string_view data) override;
  MultipartBody GenerateMultipartBody(std::string_view metadata, const MultipartParts& parts,
                                      bool encode) override;
  bool HasRecentBackendErrors() override;
  void ResetRecentErrors() override;
  platform::Result<std::string> Send(std::string_view payload, std::string_view path,
                                     const SendHeaders& headers) override;

  // One attempt for one request.
  platform::Result<std::string> doSend(RequestData& requestData);
  // One retry cycle of the buffer.
  void retryPreviousRequests();

  // Fields are public for tests and diagnostics; all set before first use.
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<CurlClient> transport;  // the pool under `client`
  BackendErrors backendErrors;            // since construction
  BackendErrors recentBackendErrors;      // incremented together with backendErrors
  std::string baseAddr;
  std::string userAgent;
  std::atomic<uint32_t> backendFails{0};  // failed requests since the last success
  bool debug = false;
  bool dryRun = false;
  platform::Logger* logger = nullptr;  // the "sender: " logger; not owned
  std::atomic<uint32_t> retriesLastSend{0};
  HttpRetryMechanism retryMechanism = HTTP_RETRY_NONE;
  HttpRetryConfig retryConfig;                 // managed buffer only
  std::unique_ptr<RequestQueue> requestQueue;  // managed buffer only

 private:
  friend platform::Result<std::shared_ptr<HttpSender>> NewHttpSenderWithOptions(
      std::string, std::string, std::string, std::string, bool, bool, bool, platform::Logger*,
      HttpRetryMechanism, SenderOptions);

  platform::Result<std::string> trySendOrQueueForRetry(std::string_view payload,
                                                       std::string_view path,
                                                       const SendHeaders& headers);
  void startRetryTask();

  // The retry ticker starts one cycle thread per tick; cycles may overlap.
  std::thread ticker_;
  std::mutex tickMu_;  // guards stopping_ and activeCycles_
  std::condition_variable tickCv_;
  bool stopping_ = false;
  int activeCycles_ = 0;
};

platform::Result<std::shared_ptr<HttpSender>> NewHttpSenderWithOptions(
    std::string baseAddr, std::string userAgent, std::string proxy, std::string serverCertFile,
    bool dryRun, bool debug, bool insecure, platform::Logger* logger,
    HttpRetryMechanism retryMechanism, SenderOptions options);

}  // namespace quarvel
