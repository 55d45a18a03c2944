#include "hub/orchestrator.h"
#include "wire/aggregate.h"
#include "wire/server_metadata.h"

namespace quarvel {

HubSubmitters HubSubmitters::Default() {
  HubSubmitters s;
  s.submitAggregations = [](std::string, ServerMetadatas, Aggregates, int64_t) {};
  s.submitNewServerWithMeasurements = [](AggregatedMeasurementsMap, ApiKey, std::string) {};
  s.isKnownServer = [](const std::string&) { return false; };
  return s;
}

}  // namespace quarvel
