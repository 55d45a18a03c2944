/*
 * Tests for guarded tasks. RunGuardedTask runs a routine under a name. When it throws, the hook
 * set with SetPanicHook is called first, then a panic line is logged, and the process exits with
 * status 2. FailureText turns an exception_ptr into text, and CurrentStackText gives a stack dump.
 */
#include "platform/guarded_task.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/guard.h"
#include "platform/logger.h"

namespace quarvel::platform {
namespace {

TEST(GuardedTaskDeathTest, FailureIsReportedThenEndsTheProcessWithStatus2) {
  // Runs in a forked child, so the exit and the global hook do not touch the test process.
  EXPECT_EXIT(
      {
        SetPanicHook([](std::string_view routine, std::exception_ptr) {
          ProcessLogger().Printf("hook saw {}", routine);
        });
        RunGuardedTask("orchestrator", [] { throw std::runtime_error("hub broke"); });
      },
      ::testing::ExitedWithCode(2), "hook saw orchestrator(.|\n)*panic in orchestrator: hub broke");
}

TEST(GuardedTask, NormalEndIsQuiet) {
  int ran = 0;
  RunGuardedTask("submitAggregations", [&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(FailureText(std::make_exception_ptr(std::out_of_range("idx 3"))), "idx 3");
  // A thrown value that is not a std::exception gets a fixed text instead of a message.
  EXPECT_EQ(FailureText(std::make_exception_ptr(42)), "unknown failure (not a std::exception)");
  EXPECT_FALSE(CurrentStackText().empty());
}

}  // namespace
}  // namespace quarvel::platform
