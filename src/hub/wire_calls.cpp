#include "hub/wire_calls.h"
#include "hub/trace_batching.h"

namespace quarvel::hubwire {

platform::Result<std::unique_ptr<AggregatedMeasurements>> decodeMeasurements(const ApiKey&,
                                                                             std::string_view) {
  return platform::Fail("payload decoding is not available in this build");
}

platform::Result<std::vector<Profile>> readProfiles(std::string_view) {
  return platform::Fail("trace reading is not available in this build");
}


}  // namespace quarvel::hubwire

namespace quarvel::hubwire {
platform::Result<std::string> profilesJson(std::span<const Profile>) { return platform::Fail("not yet"); }
}  // namespace quarvel::hubwire
namespace quarvel::outgoing {
std::string traceMetadataJson(const TraceMetadata&) { return {}; }
}  // namespace quarvel::outgoing
