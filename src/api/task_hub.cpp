#include "api/task_hub.h"

#include <atomic>

namespace quarvel {

namespace {
// Set by tests before requests run; read by handler threads.
std::atomic<Orchestrator*> testHub{nullptr};
}  // namespace

Orchestrator& handlerHub() {
  if (auto* hub = testHub.load()) return *hub;
  return getOrchestrator();
}

void SetHandlerHubForTesting(Orchestrator* hub) { testHub.store(hub); }

}  // namespace quarvel
