/*
 * Cuts each application's kept traces into chunks and packs chunks from several applications into
 * multipart batches, each posted by submitMultipartTraces with metadata naming the applications it
 * carries. The batch size is the application's configured value less traceBatchSizeAdjustment,
 * clamped to at least 5. A 413 reply raises that shared adjustment, so later batches in this and
 * other tasks shrink.
 */
#include "hub/trace_batching.h"

#include <algorithm>
#include <span>

#include "delivery/sender.h"
#include "hub/wire_calls.h"
#include "platform/logger.h"
#include "wire/aggregate.h"
#include "wire/config.h"
#include "wire/config_cache.h"

namespace quarvel {

using platform::debugLog;
using platform::ProcessLogger;

std::atomic<int64_t> traceBatchSizeAdjustment{0};

namespace outgoing {

TraceMetadata newTraceMetadata(const std::string& environment) {
  TraceMetadata md;
  // appendApplication dereferences Applications, so the list must be emplaced here before any
  // append.
  md.Applications.emplace();
  md.Environment = environment;
  return md;
}

}  // namespace outgoing

namespace {

constexpr int64_t kMaxAdjustment = 15;
constexpr int64_t kAdjustmentStep = 5;

// One step: adds 5 only while the value is below 15.
void raiseAdjustment() {
  int64_t current = traceBatchSizeAdjustment.load();
  // On a lost race compare_exchange_weak reloads current and the cap is tested again, so each call
  // adds at most one step; from 0 the value can only be 0, 5, 10 or 15.
  while (current < kMaxAdjustment &&
         !traceBatchSizeAdjustment.compare_exchange_weak(current, current + kAdjustmentStep)) {
  }
}

}  // namespace

int64_t getTraceBatchSizeForApplication(const std::string& server, const ApiKey& apiKey) {
  auto record = lookupConfig(server);
  // A missing record, a null Config, an absent key or a null entry all give the default; a
  // configured value comes back unclamped.
  if (!record || !record->Config) return defaultBatchSize;
  auto it = record->Config->find(apiKey);
  if (it == record->Config->end() || !it->second) return defaultBatchSize;
  return it->second->TracesBatch;
}

platform::Status submitMultipartTraces(const outgoing::TraceMetadata& metadata,
                                       const std::map<ApiKey, std::string>& traces) {
  auto mdJson = outgoing::traceMetadataJson(metadata);
  MultipartParts parts(traces.begin(), traces.end());
  MultipartBody body = sender->GenerateMultipartBody(mdJson, parts, true);
  auto reply = sender->Send(body.Body, "/api/profile/create/multipart",
                            {{"Content-Type", body.ContentType}});
  if (!reply) return platform::Fail(reply.error());
  return {};
}

void submitAggregatedTraces(const std::string& environment, Aggregates& aggregates) {
  outgoing::TraceMetadata traceMetadata = outgoing::newTraceMetadata(environment);
  std::map<ApiKey, std::string> traces;
  int64_t numTraces = 0;

  auto flush = [&] {
    if (auto sent = submitMultipartTraces(traceMetadata, traces); !sent) {
      // 413 is Payload Too Large; the failed batch is still discarded below.
      if (IsHttpError(sent.error()) && sent.error().code == 413) raiseAdjustment();
      ProcessLogger().Printf("Failed to submit multipart traces: {}\n", sent.error().message);
    }
    traceMetadata = outgoing::newTraceMetadata(environment);
    traces.clear();
    numTraces = 0;
  };

  for (auto& [apiKey, measurements] : aggregates) {
    if (!measurements || measurements->traces.empty()) continue;
    const std::vector<Profile>& list = measurements->traces;
    const int64_t length = static_cast<int64_t>(list.size());
    // The application's first trace names the server whose configuration counts.
    int64_t batchSize =
        getTraceBatchSizeForApplication(list.front().Server, apiKey) - traceBatchSizeAdjustment.load();
    // Example: default 25 less an adjustment of 15 gives 10; a configured 8 less 5 gives 3, raised
    // to 5.
    if (batchSize < minTraceBatchSize) batchSize = minTraceBatchSize;

    // With 20 pending, batch 25 and 8 new traces, the pending batch goes out first; so whenever
    // traces are pending the new list fits one chunk, and traces[apiKey] is set once per batch.
    if (numTraces > 0 && length > batchSize - numTraces) flush();

    for (int64_t i = 0; i < length; i += batchSize) {
      const int64_t end = std::min(i + batchSize, length);
      std::span<const Profile> chunk(list.data() + i, static_cast<size_t>(end - i));
      auto json = hubwire::profilesJson(chunk);
      if (!json) {
        debugLog("failed to marshal trace data for application with key {}: {}\n",
                 apiKey.Anonymized(), json.error().message);
        continue;
      }
      if (conf.LogOutgoingPayloads) ProcessLogger().Printf("[outgoing] payload traces: {}", *json);
      traceMetadata.appendApplication(apiKey);
      traces[apiKey] = std::move(*json);
      numTraces += end - i;
      // Starting empty, a 60-trace list with batch 25 sends 25, then 25, and leaves 10 pending for
      // the next application or the final flush.
      if (numTraces == batchSize) flush();
    }
  }
  if (numTraces > 0) flush();
}

}  // namespace quarvel
