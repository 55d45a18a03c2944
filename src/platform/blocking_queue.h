// Hand-over primitives for a single consumer thread fed by many producers:
// a bounded blocking FIFO, a ticker whose missed ticks do not pile up, and a
// WaitSet that lets the consumer sleep until any of several sources is ready
// and then pick one of the ready ones uniformly at random.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace quarvel::platform {

using SteadyClock = std::chrono::steady_clock;

// A wake-up signal shared by the sources of one consumer. Sources call
// Notify() after their state changed (never while holding their own lock, so
// the lock order is always WaitSet -> nothing). Owned by the consumer.
class WaitSet {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }

  uint64_t Generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }

  // Sleeps until Notify() was called after `seen` was read, or until
  // `deadline` (if any) has passed.
  void WaitChange(uint64_t seen, std::optional<SteadyClock::time_point> deadline) {
    std::unique_lock lock(mu_);
    if (deadline) {
      cv_.wait_until(lock, *deadline, [&] { return generation_ != seen; });
    } else {
      cv_.wait(lock, [&] { return generation_ != seen; });
    }
  }

 private:
  std::mutex mu_;  // guards generation_
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

// Something a consumer can wait on.
class Selectable {
 public:
  virtual ~Selectable() = default;
  // True when taking from the source would not block.
  virtual bool Ready() = 0;
  // When the source becomes ready by itself with time passing (tickers).
  virtual std::optional<SteadyClock::time_point> ReadyAt() { return std::nullopt; }
  // Registers the consumer's signal; called once before the first wait.
  virtual void Attach(WaitSet* waitSet) = 0;
};

// Bounded FIFO. Put blocks while `capacity` items wait; nothing is ever
// dropped. Many producers, one or more consumers; all members are guarded by
// mu_.
template <class T>
class BlockingQueue : public Selectable {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void Put(T item) {
    WaitSet* ws;
    {
      std::unique_lock lock(mu_);
      notFull_.wait(lock, [&] { return items_.size() < capacity_; });
      items_.push_back(std::move(item));
      ws = waitSet_;
    }
    notEmpty_.notify_one();
    if (ws) ws->Notify();
  }

  // Takes the oldest item, waiting for one.
  T Take() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    return PopLocked(lock);
  }

  std::optional<T> TryTake() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked(lock);
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

  bool Ready() override { return Size() > 0; }
  void Attach(WaitSet* waitSet) override {
    std::lock_guard lock(mu_);
    waitSet_ = waitSet;
  }

 private:
  T PopLocked(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  WaitSet* waitSet_ = nullptr;
};

// Periodic ticks on the phase start + k * period. A tick that falls due while
// the consumer is busy waits for it; ticks missed meanwhile are not made up:
// taking a late tick moves the next one to the first instant of the phase
// after now. Used by one consumer thread; not locked.
class Ticker : public Selectable {
 public:
  explicit Ticker(SteadyClock::duration period, SteadyClock::time_point start = SteadyClock::now())
      : period_(period.count() > 0 ? period : SteadyClock::duration(1)),
        start_(start),
        next_(start + period_) {}

  bool Ready() override { return SteadyClock::now() >= next_; }
  std::optional<SteadyClock::time_point> ReadyAt() override { return next_; }
  void Attach(WaitSet*) override {}

  // Consumes the pending tick (if any) and schedules the next one.
  void Take() {
    const auto now = SteadyClock::now();
    if (now < next_) return;
    const auto elapsed = now - start_;
    next_ = start_ + (elapsed / period_ + 1) * period_;
  }

  SteadyClock::duration Period() const { return period_; }

 private:
  const SteadyClock::duration period_;
  const SteadyClock::time_point start_;
  SteadyClock::time_point next_;
};

// Waits until at least one source is ready and returns the index (in the
// order given) of one ready source, chosen uniformly at random. All sources
// must have been attached to `waitSet`; one consumer per WaitSet.
class Selector {
 public:
  Selector(WaitSet& waitSet, std::vector<Selectable*> sources)
      : waitSet_(waitSet), sources_(std::move(sources)), rng_(std::random_device{}()) {
    for (auto* s : sources_) s->Attach(&waitSet_);
  }

  size_t Wait() {
    std::vector<size_t> ready;
    for (;;) {
      const uint64_t seen = waitSet_.Generation();
      ready.clear();
      std::optional<SteadyClock::time_point> earliest;
      for (size_t i = 0; i < sources_.size(); ++i) {
        if (sources_[i]->Ready()) ready.push_back(i);
        if (auto at = sources_[i]->ReadyAt(); at && (!earliest || *at < *earliest)) earliest = at;
      }
      if (ready.size() == 1) return ready[0];
      if (!ready.empty()) {
        std::uniform_int_distribution<size_t> pick(0, ready.size() - 1);
        return ready[pick(rng_)];
      }
      waitSet_.WaitChange(seen, earliest);
    }
  }

 private:
  WaitSet& waitSet_;
  std::vector<Selectable*> sources_;
  std::mt19937_64 rng_;
};

}  // namespace quarvel::platform
