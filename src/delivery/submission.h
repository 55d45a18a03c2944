// The minute's measurement submissions and new-server announcements to the
// backend's "/api/performance/proxy", with the proxy's own metadata record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wire/aggregate.h"
#include "wire/api_key.h"
#include "wire/metadata.h"
#include "wire/server_metadata.h"

namespace quarvel {

// Server name -> that server's latest metadata record. Records are immutable
// once a request queued them, so the hub and submission tasks share them
// instead of copying.
using ServerMetadatas = std::map<std::string, std::shared_ptr<const AggregatedMeasurementsMap>>;
// Application -> its merged aggregate, owned by whoever holds the map.
using Aggregates = std::map<ApiKey, std::unique_ptr<AggregatedMeasurements>>;

// Sends the kept traces of `aggregates` before the measurements (resampling
// mode). Trace batching lives in the hub, which depends on this layer, so the
// hub hands it in instead of this layer calling up.
using TraceSubmitter = std::function<void(const std::string& environment, Aggregates& aggregates)>;

inline constexpr int64_t SERVER_TYPE_DAEMON = 1;
inline constexpr int64_t SERVER_TYPE_PROXY = 2;

// Set once a certificate went into a metadata record; never cleared.
extern std::atomic<bool> sentCert;

// One environment's minute: waits `delay` ms, sends the kept traces through
// `traces` when resampling, then posts the measurements and stores the
// configurations of the reply. Guarded as "submitAggregations".
void submitAggregations(std::string environment, ServerMetadatas metadatas, Aggregates aggregates,
                        int64_t delay, const TraceSubmitter& traces = {});

// Forwards one application's field of a server the proxy has no
// configuration for, unchanged. Guarded as "submitNewServerWithMeasurements".
void submitNewServerWithMeasurements(AggregatedMeasurementsMap server, ApiKey application,
                                     std::string rawMeasurements);

// API key -> JSON {"<key>": aggregate}. Exports the histograms in place (the
// caller owns the aggregates and does not merge them afterwards); an
// aggregate that cannot be written is left out.
std::map<ApiKey, std::string> serializeAggregates(Aggregates& aggregates);

// The proxy's metadata record; takes the proxy host's own daemon record (if
// any) out of `servers` and folds it in.
Metadata newMetadata(const std::string& environment, ServerMetadatas& servers,
                     const std::vector<ApiKey>& applications);

// "os", "arch" and "cpu" of the metadata's variables.
std::string processorArchitecture();
int logicalProcessorsAtStart();

}  // namespace quarvel
