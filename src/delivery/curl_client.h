// libcurl transport for backend requests, and the retrying client built on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/http_client.h"
#include "platform/logger.h"
#include "platform/result.h"

typedef void CURL;

namespace quarvel {

struct TransportOptions {
  bool Insecure = false;              // no certificate or host-name verification
  std::vector<std::string> ExtraCaPem;  // PEM certificates trusted besides the system store
  std::string ProxyUrl;               // scheme://host:port without credentials; empty: no proxy
  std::string ProxyUser;              // sent as Basic credentials when non-empty
  std::string ProxyPassword;
  bool ProxyHasCredentials = false;
  // A backend that accepts a connection and then stalls must not hold a task
  // for ever: connect (TCP, TLS, proxy CONNECT) and no-progress limits.
  std::chrono::milliseconds ConnectTimeout{30000};
  std::chrono::seconds StallTimeout{60};  // no byte moved for this long
  size_t MaxIdleHandles = 2;              // idle connections kept for reuse
};

// Reads every PEM certificate of `file`; an unreadable file is an error.
platform::Result<std::vector<std::string>> ReadPemCertificates(const std::string& file);

// Initialises libcurl once; called before any thread uses it.
void InitCurlOnce();

// One request per easy handle; handles (each with its kept-alive connection)
// return to a pool that keeps at most MaxIdleHandles of them. Thread-safe.
class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(TransportOptions options);
  ~CurlClient() override;
  platform::Result<HttpResponse> Do(const HttpRequest& request) override;
  // Drops the idle handles and their connections.
  void CloseIdleConnections();
  size_t IdleHandles();

 private:
  CURL* Acquire();
  void Release(CURL* handle);

  const TransportOptions options_;
  std::mutex mu_;             // guards idle_
  std::vector<CURL*> idle_;   // owned; at most MaxIdleHandles
};

// Before each attempt n (0 for the first): stores n, and for n >= 1 logs the
// "[retry n] requesting URL method M" line. Replies are never retried; up to
// MaxRetries failed attempts without a reply are, after waits of
// WaitBase * 2^(n-1) capped at WaitCap.
struct RetryOptions {
  int MaxRetries = 3;
  std::chrono::milliseconds WaitBase{1000};
  std::chrono::milliseconds WaitCap{30000};
};

class RetryingClient final : public HttpClient {
 public:
  RetryingClient(std::shared_ptr<CurlClient> inner, RetryOptions options, platform::Logger* logger,
                 std::atomic<uint32_t>* retriesLastSend);
  platform::Result<HttpResponse> Do(const HttpRequest& request) override;

 private:
  std::shared_ptr<CurlClient> inner_;
  RetryOptions options_;
  platform::Logger* logger_;
  std::atomic<uint32_t>* retriesLastSend_;  // owned by the sender
};

// The URL with any password shown as "xxxxx".
std::string RedactUrl(std::string_view url);

}  // namespace quarvel
