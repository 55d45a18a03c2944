/*
 * Runs tasks from a FIFO queue on worker threads that Spawn starts on demand; workers count
 * themselves idle while they wait, end after idleTimeout without work, and park their own thread
 * objects in finished_ for the next Spawn or the destructor to join, since a thread cannot join
 * itself.
 */
#include "platform/task_spawner.h"

#include <algorithm>

namespace quarvel::platform {

TaskSpawner::TaskSpawner(size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleTimeout_(idleTimeout) {}

TaskSpawner::~TaskSpawner() {
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
    stopping_ = true;
    all = std::move(workers_);
    for (auto& t : finished_) all.push_back(std::move(t));
    finished_.clear();
  }
  work_.notify_all();
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

void TaskSpawner::Spawn(std::move_only_function<void()> task) {
  std::vector<std::thread> reap;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    reap.swap(finished_);
    // A thread is added only while queued tasks outnumber waiting workers: with two idle and three
    // queued, one more starts, up to the cap.
    if (idleThreads_ < queue_.size() && threads_ < maxThreads_) {
      ++threads_;
      // mu_ is held here, so the new worker cannot enter its loop before its thread object is in
      // workers_, where it looks itself up on exit.
      workers_.emplace_back([this] { WorkerLoop(); });
    }
  }
  work_.notify_one();
  for (auto& t : reap) t.join();
}

void TaskSpawner::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idleThreads_;
    const bool got = work_.wait_for(lock, idleTimeout_, [&] { return stopping_ || !queue_.empty(); });
    --idleThreads_;
    // A timeout or stopping_ ends the worker only when no task is queued; otherwise it takes the
    // next one.
    if (queue_.empty() && (stopping_ || !got)) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // release captures outside the lock
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
  // Hand our own thread object over for joining by a later caller.
  --threads_;
  if (!stopping_) {
    const auto self = std::this_thread::get_id();
    auto it = std::find_if(workers_.begin(), workers_.end(),
                           [&](const std::thread& t) { return t.get_id() == self; });
    if (it != workers_.end()) {
      finished_.push_back(std::move(*it));
      workers_.erase(it);
    }
  }
}

bool TaskSpawner::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [&] { return queue_.empty() && running_ == 0; });
}

size_t TaskSpawner::Pending() {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

}  // namespace quarvel::platform
