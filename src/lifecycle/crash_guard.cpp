#include "lifecycle/crash_guard.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "delivery/sender.h"
#include "platform/guard.h"
#include "platform/guarded_task.h"
#include "platform/logger.h"
#include "platform/timestamp.h"
#include "wire/config.h"
#include "wire/crash.h"
#include "wire/json_codec.h"

namespace quarvel {
namespace {

// Serialises the check-and-insert on panics, the log line and the report.
std::mutex panicMutex;
// Names whose failure was reported; guarded by panicMutex, only grows.
std::map<std::string, bool, std::less<>> panics;

}  // namespace

void RecoverPanic(std::string_view routine, std::exception_ptr failure) {
  if (!failure) return;
  std::lock_guard lock(panicMutex);
  if (panics.contains(routine)) return;
  panics.emplace(std::string(routine), true);

  // C++ exceptions carry no throw site; the stack is the failing task's own.
  const std::string file;
  const int64_t line = 0;
  const std::string message = fmt::format("Proxy panic in {} ({}:{}): {}: {}", routine, file, line,
                                          platform::FailureText(failure), platform::CurrentStackText());
  platform::ProcessLogger().Print(message);

  std::shared_ptr<Sender> s = sender;
  if (!s) return;  // before start-up created the sender: logged only
  Crash crash;
  crash.Time = platform::Timestamp::Now();
  crash.Msg = message;
  crash.Server = conf.Hostname;
  crash.File = file;
  crash.Line = line;
  const std::string body = ToJson(crash);
  auto sent = s->Send(body, "/api/crash", {{"Content-Type", "application/json"}});
  if (!sent) platform::ProcessLogger().Printf("Could not submit crash: {}", sent.error().message);
}

void InstallCrashGuard() { platform::SetPanicHook(RecoverPanic); }

void ForgetReportedPanics() {
  std::lock_guard lock(panicMutex);
  panics.clear();
}

}  // namespace quarvel
