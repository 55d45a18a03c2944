// The retry buffer: requests that got no reply wait here, bounded in bytes,
// until a retry cycle sends them again, they expire, or they are dropped to
// make room. Every parked request's caller is told its outcome exactly once.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/sender.h"
#include "platform/result.h"

namespace quarvel {

using Clock = std::chrono::steady_clock;

// The final outcome handed to a waiting caller.
struct SendResult {
  std::string responseBody;
  std::optional<platform::Error> err;
};

// One-shot hand-over point between the task that settles a request and the
// caller waiting for it. Only the first Give counts.
class ResultSlot {
 public:
  // Returns false when an outcome was already given.
  bool Give(SendResult result);
  SendResult Wait();

 private:
  std::mutex mu_;  // guards result_
  std::condition_variable cv_;
  std::optional<SendResult> result_;
};

// One request as handed to Send.
struct RequestData {
  std::array<uint8_t, 16> Id{};  // random (version 4) UUID
  Clock::time_point CreatedAt;
  std::string Method;  // left empty: every request is a POST
  std::string Path;
  std::string_view Payload;       // the caller's bytes, not copied
  const SendHeaders* Headers;     // the caller's map, not copied
  uint32_t Tries = 0;             // failed attempts counted by the buffer
  std::shared_ptr<ResultSlot> ResultOut;  // empty outside the managed buffer
};

std::shared_ptr<RequestData> NewRequestData(std::string_view payload, std::string_view path,
                                            const SendHeaders& headers,
                                            std::shared_ptr<ResultSlot> resultOut);

struct HttpRetryConfig {
  int64_t BufferCapacityMB = 50;
  int64_t RetryCyclePayloadLimitBytes = 5 * 1048576;
  uint32_t MaxRetries = 5;
  std::chrono::milliseconds RetryInterval{60000};
  std::chrono::milliseconds RequestTtl{600000};
};

HttpRetryConfig BuildHttpRetryConfig(bool isQuarvelProxySetup);
// "{BufferCapacityMB:50 ... RetryInterval:1m0s RequestTtl:10m0s}"
std::string FormatRetryConfig(const HttpRetryConfig& c);

// Sizes in decimal units with two significant digits: "999 B", "5.2 MB".
std::string FormatBytes(uint64_t bytes);

// What a request weighs in the buffer: payload, fixed fields, path and
// headers. The same measure on the way in and out keeps SizeBytes exact.
int64_t RequestSizeBytes(const RequestData& r);
// What a request weighs against the per-cycle limit: its payload only.
int64_t PayloadFootprintBytes(const RequestData& r);

class RequestQueue {
 public:
  explicit RequestQueue(int64_t capacityMB);

  // Parks `request` at the tail, dropping the oldest requests first when it
  // would not fit. Dropped requests' callers get their error before this
  // returns, outside the lock.
  platform::Status EnqueueRequest(std::shared_ptr<RequestData> request);
  platform::Result<std::shared_ptr<RequestData>> DequeueRequest();
  // Takes requests from the head until `dequeueLimitBytes` of payload is
  // collected; requests older than `maxAge` are settled with an error instead.
  std::vector<std::shared_ptr<RequestData>> DequeueUpToBytes(int64_t dequeueLimitBytes,
                                                             Clock::duration maxAge);
  size_t GetLength();
  int64_t SizeBytes();
  int64_t CapacityBytes() const { return capacityBytes_; }

 private:
  // Under mu_: takes requests from the head until `bytesToDrop` are freed.
  platform::Status dropBytes(int64_t bytesToDrop,
                             std::vector<std::shared_ptr<RequestData>>& dropped);
  platform::Result<std::shared_ptr<RequestData>> dequeueLocked();

  const int64_t capacityBytes_;
  std::mutex mu_;  // guards queue_ and sizeBytes_ together
  std::deque<std::shared_ptr<RequestData>> queue_;
  int64_t sizeBytes_ = 0;
};

// Settles `r` with an error; a no-op when its caller already has an outcome.
void SettleWithError(RequestData& r, platform::Error err);

}  // namespace quarvel
