/*
 * Hands body bytes from a producer that Pushes and then Finishes or Aborts to a reader whose Read
 * blocks until data, an end or an abort arrives. One mutex guards the buffer and state. Read
 * reports consumed byte counts through on_consumed outside the lock. Once finished or aborted,
 * Push is refused.
 */
#include "platform/body_pipe.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quarvel::platform {

BodyPipe::BodyPipe(size_t capacity, Consumed on_consumed, std::function<void()> on_first_read)
    : capacity_(capacity),
      on_consumed_(std::move(on_consumed)),
      on_first_read_(std::move(on_first_read)) {}

Result<size_t> BodyPipe::Read(char* dst, size_t max) {
  if (on_first_read_) {
    auto first = std::move(on_first_read_);
    // Cleared before it runs, so later reads skip it.
    on_first_read_ = nullptr;
    first();
  }
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return offset_ < data_.size() || finished_ || aborted_; });
    // After Finish, buffered bytes are still delivered before the end (0) is reported; Abort has
    // already emptied the buffer.
    if (offset_ < data_.size()) {
      n = std::min(max, data_.size() - offset_);
      std::memcpy(dst, data_.data() + offset_, n);
      offset_ += n;
      if (offset_ == data_.size()) {
        data_.clear();
        offset_ = 0;
      }
    } else if (aborted_) {
      return std::unexpected(error_);
    } else {
      return 0;
    }
  }
  // Called outside the lock, so the callback may call back into the pipe.
  if (n > 0 && on_consumed_) on_consumed_(n);
  return n;
}

bool BodyPipe::Push(const char* data, size_t n) {
  std::lock_guard lock(mu_);
  if (finished_ || aborted_) return false;
  // Compacts once the consumed prefix is at least half the buffer, e.g. offset 600 of 1000 bytes.
  if (offset_ > 0 && offset_ >= data_.size() / 2) {
    data_.erase(0, offset_);
    offset_ = 0;
  }
  data_.append(data, n);
  cv_.notify_all();
  return true;
}

void BodyPipe::Finish() {
  std::lock_guard lock(mu_);
  // Finish after Abort changes nothing, so readers keep getting the error.
  if (aborted_) return;
  finished_ = true;
  cv_.notify_all();
}

size_t BodyPipe::Abort(Error error) {
  std::lock_guard lock(mu_);
  // Abort after Finish is ignored and returns 0; otherwise it returns how many unread bytes were
  // dropped.
  if (finished_ || aborted_) return 0;
  aborted_ = true;
  error_ = std::move(error);
  size_t dropped = data_.size() - offset_;
  data_.clear();
  offset_ = 0;
  cv_.notify_all();
  return dropped;
}

// Drops unread bytes without finishing or aborting, so Push still works.
size_t BodyPipe::Discard() {
  std::lock_guard lock(mu_);
  size_t n = data_.size() - offset_;
  data_.clear();
  offset_ = 0;
  return n;
}

size_t BodyPipe::buffered() const {
  std::lock_guard lock(mu_);
  return data_.size() - offset_;
}

}  // namespace quarvel::platform
