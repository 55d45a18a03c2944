/*
 * Builds fresh aggregates whose maps are already present and whose default service holds a live
 * response histogram, and appends to or reads the trace list kept beside the measurements.
 */
#include "wire/aggregate_new.h"

#include <memory>
#include <stdexcept>

#include "platform/hdr_histogram.h"
#include "platform/secure_random.h"

namespace quarvel {

AggregatedMeasurements NewAggregatedMeasurements() {
  AggregatedMeasurements m;
  m.Services.emplace();
  m.Services->emplace("__default", Box<AggregatedService>(NewAggregatedService()));
  m.Errors.emplace();
  m.Variables.emplace();
  m.Deprecations.emplace();
  m.traces.reserve(5);
  return m;
}

AggregatedService NewAggregatedService() {
  AggregatedService s;
  s.Id = platform::NewUuidV4();
  s.Operations.emplace();
  s.ErrorMap.emplace();
  s.Downstream.emplace();
  s.StatusCodes.emplace();
  s.PhpProcessGroups.emplace();
  s.IgnoredTransactionsActivity.emplace();
  auto hist = platform::HdrHistogram::Create(1, 60000, 2);
  // The layout is fixed, so a refused layout is a program error rather than a service without a
  // histogram.
  if (!hist) throw std::logic_error("the (1, 60000, 2) histogram layout must exist");
  // Held shared so a later merge can take the histogram over without copying it.
  s.responseHistogram = std::make_shared<platform::HdrHistogram>(std::move(*hist));
  return s;
}

void AddTraces(AggregatedMeasurements& aggregate, std::vector<Profile> profiles) {
  aggregate.traces.insert(aggregate.traces.end(), std::make_move_iterator(profiles.begin()),
                          std::make_move_iterator(profiles.end()));
}

const std::vector<Profile>& Traces(const AggregatedMeasurements& aggregate) {
  return aggregate.traces;
}

}  // namespace quarvel
