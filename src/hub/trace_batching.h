// Kept traces (resampling mode) are cut into batches per application and
// posted to the backend's "/api/profile/create/multipart" before the minute's
// measurements of their environment.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "delivery/submission.h"
#include "platform/result.h"
#include "wire/api_key.h"

namespace quarvel {

// The proxy's own trace metadata (the daemon's record of the same name lives
// in wire/trace.h): which applications a batch carries and their environment.
namespace outgoing {

struct TraceMetadataApplication {
  quarvel::ApiKey ApiKey;  // "apiKey"
};

struct TraceMetadata {
  List<TraceMetadataApplication> Applications;  // "apps"
  std::string Environment;                      // "env"

  void appendApplication(const quarvel::ApiKey& apiKey) {
    Applications->push_back(TraceMetadataApplication{apiKey});
  }
};

// An empty (not absent) application list and the given environment.
TraceMetadata newTraceMetadata(const std::string& environment);

// {"apps":[{"apiKey":...}...],"env":...}
std::string traceMetadataJson(const TraceMetadata& md);

}  // namespace outgoing

inline constexpr int64_t minTraceBatchSize = 5;
inline constexpr int64_t defaultBatchSize = 25;
// Raised by 5 (up to 15) each time the backend refuses a batch as too large;
// never lowered. Shared by all submission tasks; changed only atomically.
extern std::atomic<int64_t> traceBatchSizeAdjustment;

// The configured "traces_batch" of the application on that server, or 25 when
// the config cache holds nothing for it.
int64_t getTraceBatchSizeForApplication(const std::string& server, const ApiKey& apiKey);

// Posts one batch; the reply body is not looked at.
platform::Status submitMultipartTraces(const outgoing::TraceMetadata& metadata,
                                       const std::map<ApiKey, std::string>& traces);

// Cuts the kept traces of `aggregates` into batches and posts them, each the
// moment it is complete. Failures are logged; nothing is resent.
void submitAggregatedTraces(const std::string& environment, Aggregates& aggregates);

}  // namespace quarvel
