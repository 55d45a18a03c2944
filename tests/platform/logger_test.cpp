/*
 * Checks three Logger behaviours. Each captured entry must be the prefix, a date and time stamp,
 * the message and exactly one line break. Entries written from four threads at once into a pipe
 * must arrive unsplit. The process logger must show debug messages only while debug logging is on,
 * and must never write at a verbosity above zero. The capture callback is cleared at the end so
 * the process logger does not keep pointing at a dead local vector.
 */
#include "platform/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "re2/re2.h"

namespace quarvel::platform {
namespace {

TEST(Logger, EntryHasPrefixDateAndOneLineBreak) {
  Logger logger("sender: ");
  std::vector<std::string> entries;
  logger.SetCapture([&](std::string_view e) { entries.emplace_back(e); });
  logger.Print("plain");
  // The message already ends in a newline, yet the pattern below expects a single trailing one, so
  // Printf must not add a second.
  logger.Printf("with {} newline\n", 1);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(entries[0], R"(sender: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d plain\n)"))
      << entries[0];
  EXPECT_TRUE(RE2::FullMatch(entries[1], R"(sender: \S+ \S+ with 1 newline\n)")) << entries[1];
}

TEST(Logger, ConcurrentEntriesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger logger("", fds[1]);
  std::string collected;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, size_t(n));
  });
  std::vector<std::thread> writers;
  const std::string long_msg(3000, 'x');
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) logger.Print(long_msg);
    });
  for (auto& w : writers) w.join();
  // Closing the write end lets the reader's read return 0, so its loop ends and the join below can
  // finish.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0, pos = 0;
  while (pos < collected.size()) {
    size_t nl = collected.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    // With an empty prefix, each entry starts with "YYYY/MM/DD HH:MM:SS " (10 + 1 + 8 + 1 = 20
    // bytes), so the text from byte 20 up to the newline must be the whole 3000-byte message, with
    // no bytes from another thread inside it.
    EXPECT_EQ(collected.substr(pos + 20, nl - pos - 20), long_msg);
    ++lines;
    pos = nl + 1;
  }
  // Four writers times 50 entries each gives 200.
  EXPECT_EQ(lines, 200u);
}

TEST(Logger, VerbosityAboveZeroNeverWrites) {
  std::vector<std::string> entries;
  ProcessLogger().SetCapture([&](std::string_view e) { entries.emplace_back(e); });
  SetDebugLogging(false);
  debugLog("hidden {}", 1);
  logMsg(0, "shown");
  // This and the later call must add nothing, since only two entries are expected in the end.
  debugLogMsg("never");
  SetDebugLogging(true);
  debugLog("now shown");
  debugLogMsg("still never");
  SetDebugLogging(false);
  ProcessLogger().SetCapture(nullptr);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].find("shown"), std::string::npos);
  EXPECT_NE(entries[1].find("now shown"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::platform
