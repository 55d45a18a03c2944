// JSON texts of what submissions send, written with the records' field
// tables.
#pragma once

#include <string>

#include "platform/result.h"
#include "wire/aggregate.h"
#include "wire/api_key.h"
#include "wire/metadata.h"

namespace quarvel::submission_codec {

// {"<key>": <aggregate>} after exporting the aggregate's histograms.
platform::Result<std::string> aggregatePartJson(const ApiKey& key, AggregatedMeasurements& measurements);
platform::Result<std::string> metadataJson(const Metadata& md);

}  // namespace quarvel::submission_codec
