// Reading one application's aggregate out of a measurement field.
#pragma once

#include <string_view>

#include "platform/result.h"
#include "wire/aggregate.h"
#include "wire/api_key.h"
#include "wire/envelope.h"

namespace quarvel {

// The application's aggregate from a measurement field, with its live
// histograms imported; fails with the first base64, gzip, JSON or histogram
// error, or "Decoded data doesn't contain application <key>".
platform::Result<AggregatedMeasurements> decodePayload(const ApiKey& key, std::string_view text);

}  // namespace quarvel
