#include "delivery/submission_codec.h"

namespace quarvel::submission_codec {

platform::Result<std::string> aggregatePartJson(const ApiKey&, AggregatedMeasurements&) {
  return platform::Fail("not yet");
}
platform::Result<std::string> metadataJson(const Metadata&) { return platform::Fail("not yet"); }

}  // namespace quarvel::submission_codec
