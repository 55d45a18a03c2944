#include "hub/wire_calls.h"
#include "hub/trace_batching.h"

namespace quarvel::hubwire {

std::unique_ptr<AggregatedMeasurements> freshAggregate() {
  return std::make_unique<AggregatedMeasurements>();
}

void merge(AggregatedMeasurements&, AggregatedMeasurements&&) {}

platform::Result<std::unique_ptr<AggregatedMeasurements>> decodeMeasurements(const ApiKey&,
                                                                             std::string_view) {
  return platform::Fail("payload decoding is not available in this build");
}

platform::Result<std::string> decodePart(std::string_view) {
  return platform::Fail("payload decoding is not available in this build");
}

platform::Result<std::vector<Profile>> readProfiles(std::string_view) {
  return platform::Fail("trace reading is not available in this build");
}

void addTraces(AggregatedMeasurements& aggregate, std::vector<Profile> profiles) {
  for (auto& p : profiles) aggregate.traces.push_back(std::move(p));
}

}  // namespace quarvel::hubwire

namespace quarvel::hubwire {
platform::Result<std::string> profilesJson(std::span<const Profile>) { return platform::Fail("not yet"); }
}  // namespace quarvel::hubwire
namespace quarvel::outgoing {
std::string traceMetadataJson(const TraceMetadata&) { return {}; }
}  // namespace quarvel::outgoing
