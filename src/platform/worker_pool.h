// A pool of threads for work that may block (request handlers): it starts a
// new thread whenever no idle one is waiting, so blocked tasks never hold up
// new ones, and threads idle for longer than `idle_exit` end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quarvel::platform {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_exit = std::chrono::seconds(60));
  // Waits for every task in progress (see Join).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread. After Join it is dropped.
  void Submit(std::function<void()> task);
  // Finishes queued and running tasks, then ends every thread.
  void Join();

  size_t threads() const;

 private:
  void Loop();
  void ReapLocked(std::vector<std::thread>& out);

  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;  // guards every member below
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;  // threads that left Loop and wait to be joined
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quarvel::platform
