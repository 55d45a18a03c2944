/*
 * Tests for the platform's concurrency parts. BlockingQueue is a bounded FIFO. Selector waits on a
 * WaitSet over several sources and returns the index of a ready one. Ticker is a periodic source
 * that keeps its phase. TaskSpawner runs callbacks on a limited number of threads. Timing is
 * measured with SteadyClock, and bounds leave room for scheduler jitter.
 */
#include "platform/blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/task_spawner.h"

namespace quarvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueueTest, PutBlocksAtCapacityUntilATakeAndKeepsOrder) {
  // Capacity 2, so the third Put must block until a Take frees a slot.
  BlockingQueue<int> q(2);
  q.Put(1);
  q.Put(2);
  std::atomic<bool> third{false};
  std::thread producer([&] {
    q.Put(3);
    third = true;
  });
  std::this_thread::sleep_for(50ms);
  // 50 ms is long enough for an unblocked Put to finish, so a false value here means it is still
  // waiting.
  EXPECT_FALSE(third.load()) << "a put at capacity must wait, not drop";
  EXPECT_EQ(q.Take(), 1);
  producer.join();
  EXPECT_TRUE(third.load());
  EXPECT_EQ(q.Take(), 2);
  // Order is FIFO across the blocked Put: 1, 2, then 3. TryTake returns nullopt when empty rather
  // than waiting.
  EXPECT_EQ(q.TryTake(), 3);
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

TEST(SelectorTest, WakesOnPutFromAnotherThread) {
  WaitSet ws;
  BlockingQueue<int> a(10), b(10);
  // The source's index in this list is what Wait returns: b is 1.
  Selector sel(ws, {&a, &b});
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    b.Put(7);
  });
  // Wait blocks until the Put from the other thread wakes it.
  EXPECT_EQ(sel.Wait(), 1u);
  EXPECT_EQ(b.TryTake(), 7);
  producer.join();
}

TEST(SelectorTest, PicksAmongReadySourcesWithoutPriority) {
  WaitSet ws;
  BlockingQueue<int> a(1000), b(1000);
  // A one-hour ticker is never ready during the test, so any index of 2 would be a spurious
  // wakeup.
  Ticker idle(1h);
  Selector sel(ws, {&a, &b, &idle});
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 400; ++i) {
    a.Put(i);
    b.Put(i);
  }
  for (int i = 0; i < 400; ++i) {
    const size_t k = sel.Wait();
    ASSERT_LT(k, 2u);
    ++counts[k];
    (k == 0 ? a : b).TryTake();
  }
  // Both queues stay ready for the whole run, so each must be picked often.
  EXPECT_GT(counts[0], 120);
  EXPECT_GT(counts[1], 120);
}

TEST(TickerTest, MissedTicksDoNotPileUp) {
  const auto start = SteadyClock::now();
  // Ticks fall due at start + 20, 40, 60, 80 ms, and so on.
  Ticker t(20ms, start);
  EXPECT_FALSE(t.Ready());
  std::this_thread::sleep_for(75ms);  // three ticks fall due while "busy"
  ASSERT_TRUE(t.Ready());
  // One Take after 75 ms uses up all three due ticks, at 20, 40 and 60 ms, as one.
  t.Take();
  EXPECT_FALSE(t.Ready()) << "ticks missed while busy must not be made up";
  const auto next = *t.ReadyAt();
  EXPECT_GT(next, SteadyClock::now());
  EXPECT_LE(next, SteadyClock::now() + 20ms);
  // The next tick is at start + 80 ms: still on the 20 ms grid, within one period of now.
  EXPECT_EQ((next - start) % 20ms, SteadyClock::duration::zero()) << "the next tick keeps the phase";
}

TEST(SelectorTest, WaitsForTheTicker) {
  WaitSet ws;
  BlockingQueue<int> a(1);
  Ticker t(30ms);
  Selector sel(ws, {&a, &t});
  const auto before = SteadyClock::now();
  EXPECT_EQ(sel.Wait(), 1u);
  // 25 ms, not 30 ms, leaves room for clock granularity below the ticker's period.
  EXPECT_GE(SteadyClock::now() - before, 25ms);
}

TEST(TaskSpawnerTest, RunsTasksConcurrentlyAndWaitsForThem) {
  TaskSpawner spawner(8, 50ms);
  std::atomic<int> done{0};
  const auto before = SteadyClock::now();
  for (int i = 0; i < 6; ++i) {
    spawner.Spawn([&] {
      std::this_thread::sleep_for(100ms);
      ++done;
    });
  }
  // The tasks sleep 100 ms, so a 10 ms deadline must pass with WaitIdle returning false.
  EXPECT_FALSE(spawner.WaitIdle(SteadyClock::now() + 10ms));
  EXPECT_TRUE(spawner.WaitIdle(SteadyClock::now() + 5s));
  EXPECT_EQ(done.load(), 6);
  // Six 100 ms tasks run one after another would take 600 ms, so under 500 ms shows they
  // overlapped.
  EXPECT_LT(SteadyClock::now() - before, 500ms) << "sleeping tasks must not run one after another";
  // Idle threads end and are reaped; later tasks still run.
  std::this_thread::sleep_for(120ms);
  // The 120 ms pause is longer than the spawner's 50 ms setting. This task is added after the
  // threads have been idle that long, and it must still run.
  spawner.Spawn([&] { ++done; });
  EXPECT_TRUE(spawner.WaitIdle(SteadyClock::now() + 5s));
  EXPECT_EQ(done.load(), 7);
}

TEST(TaskSpawnerTest, QueuesBeyondTheCap) {
  TaskSpawner spawner(2);
  std::atomic<int> running{0}, peak{0};
  for (int i = 0; i < 6; ++i) {
    spawner.Spawn([&] {
      // The compare-exchange loop raises peak to now unless another task has already stored a
      // higher value.
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
    });
  }
  EXPECT_TRUE(spawner.WaitIdle(SteadyClock::now() + 5s));
  // With a cap of 2, at most two tasks ever run at once. WaitIdle returning true shows the queued
  // four still ran.
  EXPECT_LE(peak.load(), 2);
}

}  // namespace
}  // namespace quarvel::platform
