// Line loggers: "<prefix><YYYY/MM/DD hh:mm:ss> <message>\n", each entry written
// whole with a single write() under a lock, so threads never interleave.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel::platform {

class Logger {
 public:
  explicit Logger(std::string prefix = "", int fd = 2) : prefix_(std::move(prefix)), fd_(fd) {}

  // Changes the destination. Not meant to race with logging: start-up sets it
  // before other threads exist.
  void SetFd(int fd);
  int fd() const { return fd_; }
  // Tests capture entries instead of writing them to a descriptor.
  void SetCapture(std::function<void(std::string_view entry)> capture);

  // Writes one entry; a message ending in a line break gets no second one.
  void Print(std::string_view message);

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

  // Logs and ends the process with status 1 at once, running no clean-up.
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
    ExitNow(1);
  }

  [[noreturn]] static void ExitNow(int status);

  // Local date and time as 2024/03/05 07:04:09.
  static std::string Timestamp();

 private:
  std::string prefix_;
  int fd_;
  std::mutex mu_;  // guards capture_ and serialises writes
  std::function<void(std::string_view)> capture_;
};

// The process logger: standard error until start-up opens the log file.
Logger& ProcessLogger();

// Debug mode (-debug); fixed after start-up.
void SetDebugLogging(bool on);
bool DebugLoggingEnabled();

// The process-wide verbosity level; nothing in the proxy raises it above 0.
inline constexpr int VERBOSITY_HIGH = 3;
int Verbosity();

template <class... Args>
void debugLog(fmt::format_string<Args...> format, Args&&... args) {
  if (DebugLoggingEnabled()) ProcessLogger().Printf(format, std::forward<Args>(args)...);
}

template <class... Args>
void logMsg(int atVerbosity, fmt::format_string<Args...> format, Args&&... args) {
  if (atVerbosity <= Verbosity()) ProcessLogger().Printf(format, std::forward<Args>(args)...);
}

template <class... Args>
void debugLogMsg(fmt::format_string<Args...> format, Args&&... args) {
  logMsg(VERBOSITY_HIGH, format, std::forward<Args>(args)...);
}

}  // namespace quarvel::platform
