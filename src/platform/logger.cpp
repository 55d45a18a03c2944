/*
 * Each entry is built outside the lock. It is then, with the mutex held, either passed to the
 * capture callback or written to the descriptor.
 */
#include "platform/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace quarvel::platform {

void Logger::SetFd(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
}

void Logger::SetCapture(std::function<void(std::string_view)> capture) {
  std::lock_guard lock(mu_);
  capture_ = std::move(capture);
}

std::string Logger::Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void Logger::Print(std::string_view message) {
  std::string entry;
  entry.reserve(prefix_.size() + 20 + message.size() + 1);
  entry += prefix_;
  entry += Timestamp();
  entry += ' ';
  entry += message;
  if (entry.back() != '\n') entry += '\n';

  std::lock_guard lock(mu_);
  if (capture_) {
    capture_(entry);
    return;
  }
  // write() may take fewer bytes than asked. The loop resumes after the bytes already written,
  // retries on EINTR and stops on any other error.
  const char* p = entry.data();
  size_t left = entry.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// _exit skips atexit handlers and does not flush stdio buffers.
void Logger::ExitNow(int status) { ::_exit(status); }

// A function-local static, built once on first use, that writes to descriptor 2.
Logger& ProcessLogger() {
  static Logger logger("", 2);
  return logger;
}

namespace {
std::atomic<bool> debug_logging{false};
}

void SetDebugLogging(bool on) { debug_logging.store(on, std::memory_order_relaxed); }
bool DebugLoggingEnabled() { return debug_logging.load(std::memory_order_relaxed); }
int Verbosity() { return 0; }

}  // namespace quarvel::platform
