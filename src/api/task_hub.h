// Where the daemon-facing handlers queue their hub tasks: the process-wide
// hub, created on first use, or one a test installs in its place.
#pragma once

#include "hub/orchestrator.h"

namespace quarvel {

// The hub for the next put. Calls getOrchestrator() unless a test installed
// its own hub.
Orchestrator& handlerHub();

// Tests only: routes tasks to `hub` (not started, so the test takes them off
// its queues itself); nullptr restores the process-wide hub.
void SetHandlerHubForTesting(Orchestrator* hub);

}  // namespace quarvel
