// Captures a logger's entries for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logger.h"

namespace quarvel::testing {

class LogCapture {
 public:
  // The capture callback can run on any thread that logs, so every append takes mu_. The callback
  // holds `this`, which is why the destructor must clear it before the members go away.
  explicit LogCapture(platform::Logger& logger) : logger_(logger) {
    logger_.SetCapture([this](std::string_view e) {
      std::lock_guard lock(mu_);
      entries_.emplace_back(e);
    });
  }
  ~LogCapture() { logger_.SetCapture(nullptr); }

  // Returns a copy taken under the lock, so Matching and All work on a snapshot while other
  // threads keep logging.
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Entries containing `needle`.
  std::vector<std::string> Matching(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& e : Entries())
      if (e.find(needle) != std::string::npos) out.push_back(e);
    return out;
  }
  std::string All() {
    std::string out;
    for (auto& e : Entries()) out += e;
    return out;
  }

 private:
  platform::Logger& logger_;
  std::mutex mu_;
  std::vector<std::string> entries_;
};

}  // namespace quarvel::testing
