// The request body between a connection (producer, on its I/O strand) and the
// handler (consumer, on a pool thread). Bounded: the connection stops reading
// (HTTP/1.1) or holds back flow-control credit (HTTP/2) while `buffered()` is
// at capacity, and `on_consumed` tells it when the handler made room.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/http.h"
#include "platform/result.h"

namespace quarvel::platform {

class BodyPipe final : public BodyReader {
 public:
  // Called on the handler's thread, outside the lock, after it took bytes;
  // the first Read also calls `on_first_read` (for "100 Continue").
  using Consumed = std::function<void(size_t bytes)>;
  BodyPipe(size_t capacity, Consumed on_consumed, std::function<void()> on_first_read = nullptr);

  Result<size_t> Read(char* dst, size_t max) override;

  // Producer side.
  // False when the bytes were dropped (the pipe is finished or aborted).
  bool Push(const char* data, size_t n);
  void Finish();
  // No effect once finished or aborted; returns the buffered bytes it dropped.
  size_t Abort(Error error);
  // Throws away what is buffered (the handler is gone); returns the count.
  size_t Discard();

  size_t capacity() const { return capacity_; }
  size_t buffered() const;
  bool full() const { return buffered() >= capacity_; }

 private:
  const size_t capacity_;
  const Consumed on_consumed_;
  std::function<void()> on_first_read_;  // consumer side only
  mutable std::mutex mu_;                // guards the members below
  std::condition_variable cv_;
  std::string data_;
  size_t offset_ = 0;  // bytes of data_ already read
  bool finished_ = false;
  bool aborted_ = false;
  Error error_;
};

}  // namespace quarvel::platform
