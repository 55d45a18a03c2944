// Runs short-lived blocking tasks (each may sleep or wait on the network) on
// a pool of threads that grows as needed up to a cap and shrinks when idle,
// and lets a caller wait until every task handed to it has finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarvel::platform {

class TaskSpawner {
 public:
  // Up to `maxThreads` run at once; further tasks wait in FIFO order. A thread
  // that has been idle for `idleTimeout` ends.
  explicit TaskSpawner(size_t maxThreads = 512,
                       std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  // Waits for every task, queued or running, then joins the threads.
  ~TaskSpawner();

  TaskSpawner(const TaskSpawner&) = delete;
  TaskSpawner& operator=(const TaskSpawner&) = delete;

  // Hands over a task; never blocks. The task must not throw: callers wrap it
  // in their failure guard.
  void Spawn(std::move_only_function<void()> task);

  // Waits until no task is queued or running, or until `deadline`. Returns
  // true when all were done.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  // Tasks queued or running now.
  size_t Pending();

 private:
  void WorkerLoop();

  const size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;  // guards every member below
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::move_only_function<void()>> queue_;
  size_t threads_ = 0;     // live worker threads
  size_t idleThreads_ = 0; // of those, waiting for work
  size_t running_ = 0;     // tasks being run
  bool stopping_ = false;
  std::vector<std::thread> finished_;  // ended workers not yet joined
  std::vector<std::thread> workers_;
};

}  // namespace quarvel::platform
