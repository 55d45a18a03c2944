// Reading and writing wire records as JSON. Every function here is defined
// by the field tables (json_tables.h) and the generic codec (json_fields.h).
//
// FromJson reads one whole document into `out` (fields not in the document
// keep the value `out` had, so pass a fresh record); any error leaves `out`
// partly filled and must be treated as "unreadable". ToJson appends compact
// JSON to `out`.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "wire/aggregate.h"
#include "wire/config_reply.h"
#include "wire/crash.h"
#include "wire/hdr_snapshot.h"
#include "wire/metadata.h"
#include "wire/server_metadata.h"
#include "wire/trace.h"

namespace quarvel {

// One measurement field: {"<api key>": aggregate}. A null member is kept as a
// null Box (decodePayload treats it as missing).
using MeasurementsByApp = std::map<ApiKey, Box<AggregatedMeasurements>>;
// A trace field: a JSON array of traces.
using ProfileList = std::vector<Profile>;
// A backend reply to a measurement submission: server name -> configuration.
// A null member is kept as a null Box.
using ConfigsByServer = std::map<std::string, Box<ConfigResponse>>;

#define QUARVEL_JSON_RECORDS(X)                                                            \
  X(AggregatedMeasurements)                                                                \
  X(AggregatedService)                                                                     \
  X(AggregatedOperation)                                                                   \
  X(AggregatedDownstream)                                                                  \
  X(AggregatedError)                                                                       \
  X(ErrorData)                                                                             \
  X(HdrSnapshot)                                                                           \
  X(Profile)                                                                               \
  X(Span)                                                                                  \
  X(TraceMetadata)                                                                         \
  X(AggregatedMeasurementsMap)                                                             \
  X(DaemonDebugInfo)                                                                       \
  X(PhpProcessGroupInfo)                                                                   \
  X(PhpProcessGroup)                                                                       \
  X(CallgraphEntry)                                                                \
  X(ConfigResponse)                                                                        \
  X(ApplicationConfig)                                                                     \
  X(OperationConfig)                                                                       \
  X(Metadata)                                                                              \
  X(MixedDebugInfo)                                                                        \
  X(ProxyDebugInfo)                                                                        \
  X(Crash)                                                                                 \
  X(MeasurementsByApp)                                                                     \
  X(ProfileList)                                                                           \
  X(ConfigsByServer)

#define QUARVEL_JSON_DECLARE(T)                                    \
  platform::Status FromJson(std::string_view text, T& out);        \
  void ToJson(const T& value, std::string& out);
QUARVEL_JSON_RECORDS(QUARVEL_JSON_DECLARE)
#undef QUARVEL_JSON_DECLARE

template <class T>
std::string ToJson(const T& value) {
  std::string out;
  ToJson(value, out);
  return out;
}

// Writes {"<key>":<aggregate>} without building a map: the form of one
// application's measurement part.
void WriteMeasurementField(const ApiKey& key, const AggregatedMeasurements& m, std::string& out);

}  // namespace quarvel
