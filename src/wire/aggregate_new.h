// Fresh aggregates and the trace list kept beside the measurements.
#pragma once

#include <vector>

#include "wire/aggregate.h"
#include "wire/trace.h"

namespace quarvel {

// Services holding one "__default" service from NewAggregatedService; empty
// Errors, Deprecations and Variables; an empty trace list with room for 5.
AggregatedMeasurements NewAggregatedMeasurements();

// A new random v4 UUID as Id; empty Operations, ErrorMap, Downstream,
// StatusCodes, PhpProcessGroups and IgnoredTransactionsActivity; a live
// (1, 60000, 2) histogram; all counters 0; everything else absent.
AggregatedService NewAggregatedService();

// Appends traces in their order.
void AddTraces(AggregatedMeasurements& aggregate, std::vector<Profile> profiles);
const std::vector<Profile>& Traces(const AggregatedMeasurements& aggregate);

}  // namespace quarvel
