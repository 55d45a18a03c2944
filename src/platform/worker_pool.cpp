/*
 * Submit queues a task and then either wakes an idle thread or, when idle threads are fewer than
 * queued tasks, starts a new one that runs Loop. A thread takes tasks until it has waited
 * idle_exit_ with nothing to do or the pool stops, then records its id in exited_. The next Submit
 * moves those threads out of threads_ and joins them. Join sets stopping_, wakes every thread and
 * joins all of them.
 */
#include "platform/worker_pool.h"

#include <utility>

namespace quarvel::platform {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_exit) : idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() { Join(); }

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  // Threads that have left Loop stay in threads_ until reaped, so they are subtracted.
  return threads_.size() - exited_.size();
}

void WorkerPool::ReapLocked(std::vector<std::thread>& out) {
  for (auto id : exited_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  exited_.clear();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ReapLocked(finished);
    tasks_.push_back(std::move(task));
    // Every queued task needs an idle thread of its own, else start one.
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
    } else {
      std::thread t([this] { Loop(); });
      auto id = t.get_id();
      threads_.emplace(id, std::move(t));
    }
  }
  // Joined after mu_ is released, so waiting on an ending thread never keeps the lock from the
  // rest of the pool.
  for (auto& t : finished) t.join();
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release captures outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_exit_, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    // A false result means idle_exit_ passed with no task and no stop, so this thread ends.
    if (!woke) break;
  }
  exited_.push_back(std::this_thread::get_id());
}

void WorkerPool::Join() {
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    all.swap(threads_);
    // Every thread is joined from `all`, so the pending ids are dropped.
    exited_.clear();
  }
  for (auto& [id, t] : all) t.join();
}

}  // namespace quarvel::platform
