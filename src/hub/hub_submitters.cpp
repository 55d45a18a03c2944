/*
 * Wires the hub's default submitters to the real submission functions and the config cache.
 */
#include "delivery/submission.h"
#include "hub/orchestrator.h"
#include "hub/trace_batching.h"
#include "wire/config_cache.h"

namespace quarvel {

HubSubmitters HubSubmitters::Default() {
  HubSubmitters s;
  s.submitAggregations = [](std::string environment, ServerMetadatas metadatas,
                            Aggregates aggregates, int64_t delay) {
    // Adds submitAggregatedTraces as the trace sender, which the hub's four-argument call does not
    // carry.
    quarvel::submitAggregations(std::move(environment), std::move(metadatas), std::move(aggregates), delay,
                       submitAggregatedTraces);
  };
  s.submitNewServerWithMeasurements = quarvel::submitNewServerWithMeasurements;
  s.isKnownServer = hasConfig;
  return s;
}

}  // namespace quarvel
