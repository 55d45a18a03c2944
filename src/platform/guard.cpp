/*
 * Keeps one process-wide panic hook behind a mutex; while no hook is set, RunPanicHook does
 * nothing.
 */
#include "platform/guard.h"

#include <mutex>

namespace quarvel::platform {
namespace {
std::mutex hook_mu;  // guards hook
PanicHook hook;
}  // namespace

void SetPanicHook(PanicHook h) {
  std::lock_guard lock(hook_mu);
  hook = std::move(h);
}

void RunPanicHook(std::string_view routine, std::exception_ptr failure) {
  PanicHook h;
  {
    std::lock_guard lock(hook_mu);
    // Copied under the lock and called outside it, so a running hook never holds hook_mu.
    h = hook;
  }
  if (h) h(routine, failure);
}

}  // namespace quarvel::platform
