/*
 * Writes the JSON texts submissions send. The aggregate's histograms are exported into the
 * caller's object first, which is why it is taken by non-const reference.
 */
#include "delivery/submission_codec.h"

#include "wire/histogram_snapshot.h"
#include "wire/json_codec.h"

namespace quarvel::submission_codec {

platform::Result<std::string> aggregatePartJson(const ApiKey& key,
                                                AggregatedMeasurements& measurements) {
  ExportHistograms(measurements);
  std::string out;
  WriteMeasurementField(key, measurements, out);
  return out;
}

// Returns whatever ToJson gives, failures included.
platform::Result<std::string> metadataJson(const Metadata& md) { return ToJson(md); }

}  // namespace quarvel::submission_codec
