// The wire-model operations the hub calls, gathered in one place so the hub
// loop reads in its own terms.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "wire/aggregate.h"
#include "wire/api_key.h"
#include "wire/trace.h"

namespace quarvel::hubwire {

// decodePayload: the application's aggregate with live histograms.
platform::Result<std::unique_ptr<AggregatedMeasurements>> decodeMeasurements(
    const ApiKey& apiKey, std::string_view field);
// A JSON array of traces.
platform::Result<std::vector<Profile>> readProfiles(std::string_view json);
// A JSON array of traces.
platform::Result<std::string> profilesJson(std::span<const Profile> profiles);

}  // namespace quarvel::hubwire
