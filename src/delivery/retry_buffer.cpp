/*
 * Implements the retry buffer's parts: a one-shot result slot that a blocked sender waits on,
 * request records with random IDs, default retry settings, log formatting, and a FIFO queue
 * bounded in bytes. Every queue change adjusts sizeBytes_ under one mutex using RequestSizeBytes,
 * so the level stays equal to the summed weight of the parked requests. Requests that leave the
 * queue without being sent, because they were dropped for room or expired, are settled with an
 * error outside the lock, which lets their waiting callers return.
 */
#include "delivery/retry_buffer.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "platform/logger.h"

namespace quarvel {

using platform::ErrorKind;
using platform::Fail;
using platform::debugLogMsg;

// The first outcome wins. The notify happens after the lock is released, so a woken waiter does
// not immediately block on mu_.
bool ResultSlot::Give(SendResult result) {
  {
    std::lock_guard lock(mu_);
    if (result_) return false;
    result_ = std::move(result);
  }
  cv_.notify_all();
  return true;
}

SendResult ResultSlot::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value(); });
  // Returns a copy of the stored outcome, so the slot keeps it after Wait returns.
  return *result_;
}

std::shared_ptr<RequestData> NewRequestData(std::string_view payload, std::string_view path,
                                            const SendHeaders& headers,
                                            std::shared_ptr<ResultSlot> resultOut) {
  auto r = std::make_shared<RequestData>();
  RAND_bytes(r->Id.data(), static_cast<int>(r->Id.size()));
  r->Id[6] = static_cast<uint8_t>((r->Id[6] & 0x0f) | 0x40);  // version 4
  r->Id[8] = static_cast<uint8_t>((r->Id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  r->CreatedAt = Clock::now();
  r->Path = std::string(path);
  // Payload and Headers are borrowed, not copied, so the caller's storage must outlive every use
  // of the request.
  r->Payload = payload;
  r->Headers = &headers;
  r->ResultOut = std::move(resultOut);
  return r;
}

// A proxy setup retries every 10 s, at most 3 times, expiring after 30 s. The direct backend gets
// 5 retries every 60 s and a 10-minute lifetime. Buffer and per-cycle limits are the same for
// both.
HttpRetryConfig BuildHttpRetryConfig(bool isQuarvelProxySetup) {
  HttpRetryConfig c;
  c.BufferCapacityMB = 50;
  c.RetryCyclePayloadLimitBytes = 5 * 1048576;
  if (isQuarvelProxySetup) {
    c.MaxRetries = 3;
    c.RetryInterval = std::chrono::seconds(10);
    c.RequestTtl = std::chrono::seconds(30);
  } else {
    c.MaxRetries = 5;
    c.RetryInterval = std::chrono::seconds(60);
    c.RequestTtl = std::chrono::seconds(600);
  }
  return c;
}

namespace {

// Go's duration text for whole milliseconds: "1m0s", "10s", "1.5s", "250ms".
std::string FormatDuration(std::chrono::milliseconds d) {
  // Seconds are always printed above one second: 60000 gives "1m0s", 90500 gives "1m30.5s" after
  // trailing zeros of "500" are trimmed, and 3600000 gives "1h0m0s".
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string secs = std::to_string(s);
  if (frac != 0) {
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, secs);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, secs);
  return fmt::format("{}{}s", sign, secs);
}

}  // namespace

std::string FormatRetryConfig(const HttpRetryConfig& c) {
  return fmt::format(
      "{{BufferCapacityMB:{} RetryCyclePayloadLimitBytes:{} MaxRetries:{} RetryInterval:{} "
      "RequestTtl:{}}}",
      c.BufferCapacityMB, c.RetryCyclePayloadLimitBytes, c.MaxRetries,
      FormatDuration(c.RetryInterval), FormatDuration(c.RequestTtl));
}

std::string FormatBytes(uint64_t bytes) {
  // Values under 10 are printed as bytes; the general path would render 5 as "5.0 B".
  if (bytes < 10) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  int e = 0;
  uint64_t base = 1;
  // Picks the largest power of 1000, up to EB, that leaves fewer than 1000 units: 5242880 uses
  // base 1000000.
  while (e < 6 && bytes / base >= 1000) {
    base *= 1000;
    ++e;
  }
  // Round half up in integers, so 9960 gives 10 and not 9.9 or 9.96.
  using u128 = unsigned __int128;
  // The 128-bit product avoids overflowing bytes * 10 near the uint64 maximum. 5242880 gives 52
  // tenths, printed "5.2 MB"; 999 bytes gives 9990 tenths, so the whole branch prints "999 B".
  const u128 tenths = (u128(bytes) * 10 + base / 2) / base;
  if (tenths >= 100) {
    const uint64_t whole = static_cast<uint64_t>((u128(bytes) * 2 + base) / (u128(base) * 2));
    return fmt::format("{} {}", whole, kUnits[e]);
  }
  const auto t = static_cast<unsigned>(tenths);
  return fmt::format("{}.{} {}", t / 10, t % 10, kUnits[e]);
}

// The weight is sizeof(RequestData) plus path, method and payload, plus 32 per header on top of
// name and value. A 1000-byte payload on path "/x" with one header "A: b" weighs
// sizeof(RequestData) + 1036.
int64_t RequestSizeBytes(const RequestData& r) {
  int64_t size = static_cast<int64_t>(sizeof(RequestData) + r.Path.size() + r.Method.size() +
                                      r.Payload.size());
  if (r.Headers != nullptr)
    for (const auto& [k, v] : *r.Headers) size += static_cast<int64_t>(k.size() + v.size() + 32);
  return size;
}

int64_t PayloadFootprintBytes(const RequestData& r) {
  return static_cast<int64_t>(r.Payload.size()) + 24;
}

void SettleWithError(RequestData& r, platform::Error err) {
  if (r.ResultOut) r.ResultOut->Give(SendResult{{}, std::move(err)});
}

// Capacity is counted in units of 1048576, so 50 gives 52428800 bytes.
RequestQueue::RequestQueue(int64_t capacityMB) : capacityBytes_(capacityMB * 1048576) {}

platform::Status RequestQueue::EnqueueRequest(std::shared_ptr<RequestData> request) {
  const int64_t requestSizeBytes = RequestSizeBytes(*request);
  debugLogMsg("[HTTP retry] Enqueue payload with size of {}",
              FormatBytes(static_cast<uint64_t>(requestSizeBytes)));
  // A request heavier than the whole buffer is refused before anything is dropped.
  if (requestSizeBytes > capacityBytes_)
    return Fail("Payload size exceeds buffer capacity.");

  std::vector<std::shared_ptr<RequestData>> dropped;
  platform::Status status;
  int64_t level = 0;
  {
    std::lock_guard lock(mu_);
    // Only the overflow is freed. With capacity 100, level 90 and a 30-byte request, dropBytes
    // must free 20 and removes whole oldest requests until their weights reach at least that.
    if (requestSizeBytes + sizeBytes_ > capacityBytes_)
      status = dropBytes(requestSizeBytes + sizeBytes_ - capacityBytes_, dropped);
    if (status) {
      queue_.push_back(std::move(request));
      sizeBytes_ += requestSizeBytes;
      level = sizeBytes_;
    }
  }
  // Hand-overs happen outside the lock: a waiting caller may take its time.
  for (auto& r : dropped)
    SettleWithError(*r, platform::Error{ErrorKind::kGeneric,
                                        "[HTTP retry] Request dropped from full retry buffer",
                                        0, r->Path});
  if (!status) return status;
  debugLogMsg("[HTTP retry] Buffer size {}", FormatBytes(static_cast<uint64_t>(level)));
  return {};
}

platform::Status RequestQueue::dropBytes(int64_t bytesToDrop,
                                         std::vector<std::shared_ptr<RequestData>>& dropped) {
  int64_t freed = 0;
  while (freed < bytesToDrop) {
    auto r = dequeueLocked();
    if (!r) return Fail(r.error());
    freed += RequestSizeBytes(**r);
    dropped.push_back(std::move(*r));
  }
  return {};
}

// The caller must hold mu_, because sizeBytes_ is lowered by the same weight that was added on
// enqueue.
platform::Result<std::shared_ptr<RequestData>> RequestQueue::dequeueLocked() {
  if (queue_.empty()) return Fail("queue is empty");
  auto r = std::move(queue_.front());
  queue_.pop_front();
  sizeBytes_ -= RequestSizeBytes(*r);
  return r;
}

platform::Result<std::shared_ptr<RequestData>> RequestQueue::DequeueRequest() {
  std::lock_guard lock(mu_);
  return dequeueLocked();
}

std::vector<std::shared_ptr<RequestData>> RequestQueue::DequeueUpToBytes(
    int64_t dequeueLimitBytes, Clock::duration maxAge) {
  std::vector<std::shared_ptr<RequestData>> out, expired;
  int64_t collectedBytes = 0;
  // The limit is checked before each take, so the last request taken can overshoot it. Expired
  // requests do not count toward it.
  while (collectedBytes < dequeueLimitBytes) {
    auto r = DequeueRequest();
    if (!r) {
      // An empty queue ends the loop; a message is logged only if the queue is non-empty again by
      // the time it is checked.
      if (GetLength() > 0) debugLogMsg("Failed to dequeue request from retry buffer: {}", r.error().message);
      break;
    }
    // A request exactly maxAge old still counts as fresh.
    if (Clock::now() - (*r)->CreatedAt <= maxAge) {
      collectedBytes += PayloadFootprintBytes(**r);
      out.push_back(std::move(*r));
    } else {
      expired.push_back(std::move(*r));
    }
  }
  for (auto& r : expired)
    SettleWithError(*r, platform::Error{ErrorKind::kGeneric,
                                        "[HTTP retry] Request expired in retry buffer", 0,
                                        r->Path});
  return out;
}

size_t RequestQueue::GetLength() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

int64_t RequestQueue::SizeBytes() {
  std::lock_guard lock(mu_);
  return sizeBytes_;
}

}  // namespace quarvel
