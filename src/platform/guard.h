// A named guard around handlers and background tasks: an exception passing
// through it is handed to the installed hook (which logs and reports it once
// per name) and then rethrown unchanged.
#pragma once

#include <exception>
#include <functional>
#include <string_view>
#include <utility>

namespace quarvel::platform {

using PanicHook = std::function<void(std::string_view routine, std::exception_ptr failure)>;

// Installed once by start-up; without a hook failures just pass through.
void SetPanicHook(PanicHook hook);
void RunPanicHook(std::string_view routine, std::exception_ptr failure);

template <class F>
decltype(auto) Guard(std::string_view routine, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    RunPanicHook(routine, std::current_exception());
    throw;
  }
}

}  // namespace quarvel::platform
