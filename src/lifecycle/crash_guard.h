// The crash guard: what happens to an exception that escapes a guarded
// handler or task (platform::Guard). It is logged and reported to the
// backend once per guarded name, then passed on.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quarvel {

// Installs RecoverPanic as the process's panic hook. Start-up calls it once,
// before the first guarded code runs.
void InstallCrashGuard();

// The hook: for the first failure under `routine` logs "Proxy panic in ..."
// and posts a Crash record to "/api/crash" through `sender`, all under
// panicMutex. Later failures under the same name pass silently.
void RecoverPanic(std::string_view routine, std::exception_ptr failure);

// Background tasks use platform::RunGuardedTask (platform/guarded_task.h):
// the same hook, then the process ends with status 2.

// Tests only: forgets which names were reported.
void ForgetReportedPanics();

}  // namespace quarvel
