/*
 * Gives the outgoing trace metadata its JSON field names and wraps the wire-model decoders and
 * encoders the hub uses, passing their failures through unchanged.
 */
#include "hub/wire_calls.h"

#include "hub/trace_batching.h"
#include "wire/envelope_decode.h"
#include "wire/json_codec.h"
#include "wire/json_fields.h"

namespace quarvel {
namespace json {

// The proxy's own trace metadata of a batch: {"apps":[{"apiKey":...}],"env":...}.
template <>
struct JsonFields<outgoing::TraceMetadataApplication> {
  using S = outgoing::TraceMetadataApplication;
  static constexpr auto kFields = std::tuple{Field<&S::ApiKey>{"apiKey"}};
};

template <>
struct JsonFields<outgoing::TraceMetadata> {
  using S = outgoing::TraceMetadata;
  static constexpr auto kFields =
      std::tuple{Field<&S::Applications>{"apps"}, Field<&S::Environment>{"env"}};
};

}  // namespace json

namespace outgoing {

std::string traceMetadataJson(const TraceMetadata& md) {
  std::string out;
  json::WriteDocument(out, md);
  return out;
}

}  // namespace outgoing

namespace hubwire {

platform::Result<std::unique_ptr<AggregatedMeasurements>> decodeMeasurements(
    const ApiKey& apiKey, std::string_view field) {
  auto decoded = decodePayload(apiKey, field);
  if (!decoded) return platform::Fail(std::move(decoded.error()));
  // The decoded aggregate is moved into a new heap object; on failure nothing is allocated.
  return std::make_unique<AggregatedMeasurements>(std::move(*decoded));
}

platform::Result<std::vector<Profile>> readProfiles(std::string_view json) {
  ProfileList list;
  // A parse failure is passed on with its error; no partial list is returned.
  if (auto read = FromJson(json, list); !read) return platform::Fail(std::move(read.error()));
  return list;
}

platform::Result<std::string> profilesJson(std::span<const Profile> profiles) {
  // Elements are joined by commas with no spaces; an empty span gives "[]", and this function has
  // no failure path of its own.
  std::string out = "[";
  for (size_t i = 0; i < profiles.size(); ++i) {
    if (i > 0) out.push_back(',');
    ToJson(profiles[i], out);
  }
  out.push_back(']');
  return out;
}

}  // namespace hubwire
}  // namespace quarvel
