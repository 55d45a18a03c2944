/*
 * Runs a background task so that an escaping exception first reaches the panic hook through Guard.
 * The exception is then written with the stack to standard error by a direct write, and the
 * process exits with status 2.
 */
#include "platform/guarded_task.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <sstream>

#include "platform/guard.h"
#include "platform/logger.h"

namespace quarvel::platform {

std::string FailureText(std::exception_ptr failure) {
  try {
    // A null failure rethrows nothing and falls through to the generic text.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure (not a std::exception)";
}

std::string CurrentStackText() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

void RunGuardedTask(std::string_view name, const std::function<void()>& task) {
  try {
    Guard(name, task);
  } catch (...) {
    const std::string text = fmt::format("panic in {}: {}\n\n{}\n", name,
                                         FailureText(std::current_exception()), CurrentStackText());
    (void)!::write(2, text.data(), text.size());
    Logger::ExitNow(2);
  }
}

}  // namespace quarvel::platform
