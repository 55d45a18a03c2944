// Measurement aggregate records: one application's minute of services,
// operations, downstream calls and errors. Container rules: wire_types.h.
//
// Constructors, histogram import/export and merge rules are operations on
// these records defined next to them by their owners (aggregate_merge.*,
// histogram code); this header holds only the data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/json_value.h"
#include "wire/hdr_snapshot.h"
#include "wire/previous_exception_info.h"
#include "wire/server_metadata.h"
#include "wire/trace.h"
#include "wire/wire_types.h"

namespace quarvel::platform {
class HdrHistogram;
}

namespace quarvel {

// Live histograms are shared_ptr so a record taken over by a merge keeps its
// histogram without copying; an aggregate copied for export must not be
// merged afterwards (export only reads the histograms).
using LiveHistogram = std::shared_ptr<platform::HdrHistogram>;

struct ObservationChange {
  int64_t State = 0;       // "state", an ObservationState carried as a number
  std::string ServerName;  // "origin"
  std::string Type;        // "type"
  std::string Value;       // "value", omit if empty
  bool operator==(const ObservationChange&) const = default;
};

struct ErrorTraceLine {
  std::string Function;                          // "function"
  List<std::string> Arguments;                   // "arguments"
  std::string File;                              // "file"
  int64_t Line = 0;                              // "line"
  std::string Code;                              // "code"
  Box<PreviousExceptionInfo> PreviousException;  // "previousException", omit if absent
  bool operator==(const ErrorTraceLine&) const = default;
};

struct ErrorData {
  std::string Source;                  // "source"
  std::string File;                    // "file"
  int64_t Line = 0;                    // "line"
  std::string Code;                    // "code"
  platform::JsonValue Type;            // "type", any JSON value, numbers as double
  List<ErrorTraceLine> Trace;          // "trace"
  std::string Message;                 // "message"
  StringMap<std::string> Annotations;  // "annotations"
  std::string Fingerprint;             // "fingerprint", omit if empty
  std::string Level;                   // "level", omit if empty
  int64_t TransmissionDelay = 0;       // "delay", omit if empty
  int64_t RecordedAt = 0;              // "RecordedAt"
  bool operator==(const ErrorData&) const = default;
};

struct AggregatedError {
  std::string Id;                  // "id"
  ErrorData Error;                 // "error"
  StringMap<int64_t> Operations;   // "ops"
  int64_t Occurances = 0;          // "num"
  std::string Service;             // "service", omit if empty
  bool operator==(const AggregatedError&) const = default;
};

struct AggregatedDownstream {
  Box<HdrSnapshot> Snapshot;  // "histogram"
  int64_t Count = 0;          // "requests"
  int64_t Dropped = 0;        // "dropped", omit if empty
  LiveHistogram histogram;    // never written
  // Compares the wire fields only.
  bool operator==(const AggregatedDownstream& o) const {
    return Snapshot == o.Snapshot && Count == o.Count && Dropped == o.Dropped;
  }
};

struct AggregatedOperation {
  std::string Id;                                   // "id"
  Box<HdrSnapshot> ResponseSnapshot;                // "histogram"
  int64_t Count = 0;                                // "requests"
  int64_t PageCacheHits = 0;                        // "pageCacheHits", omit if empty
  int64_t PageCacheMisses = 0;                      // "pageCacheMisses", omit if empty
  int64_t Crawlers = 0;                             // "crawlers", omit if empty
  int64_t Dropped = 0;                              // "dropped", omit if empty
  int64_t Average = 0;                              // "avg"
  int64_t Max = 0;                                  // "max"
  int64_t Impact = 0;                               // "impact"
  int64_t Percentile95 = 0;                         // "wt95"
  int64_t ErrorCount = 0;                           // "errors"
  int64_t ResponseTimeTargetExceededCount = 0;      // "rtx"
  int64_t MemoryAvg = 0;                            // "mem_avg"
  int64_t MemoryMax = 0;                            // "mem_max"
  StringMap<Box<AggregatedDownstream>> Downstream;  // "downstream"
  LiveHistogram responseHistogram;                  // never written
  bool operator==(const AggregatedOperation& o) const;
};

struct AggregatedService {
  std::string Id;                                   // "id"
  StringMap<Box<AggregatedOperation>> Operations;   // "operations"
  Box<HdrSnapshot> ResponseSnapshot;                // "histogram"
  int64_t Count = 0;                                // "requests"
  int64_t PageCacheHits = 0;                        // "pageCacheHits", omit if empty
  int64_t PageCacheMisses = 0;                      // "pageCacheMisses", omit if empty
  int64_t Crawlers = 0;                             // "crawlers", omit if empty
  int64_t Dropped = 0;                              // "dropped", omit if empty
  int64_t ErrorCount = 0;                           // "errors"
  int64_t ResponseTimeTargetExceededCount = 0;      // "rtx"
  StringMap<int64_t> ErrorMap;                      // "errorTypes"
  IntMap<int64_t> StatusCodes;                      // "statusCodes", omit if empty
  LiveHistogram responseHistogram;                  // never written
  StringMap<Box<AggregatedDownstream>> Downstream;  // "downstream"
  List<ObservationChange> ObservationChanges;       // "observations"
  StringMap<Box<PhpProcessGroupInfo>> PhpProcessGroups;  // "process_groups"
  Box<PhpProcessGroupInfo> PrimaryProcessGroup;     // "process_group"
  List<std::string> ErrorObservations;              // "error_observations"
  StringMap<bool> IgnoredTransactionsActivity;      // "ignored_transactions"
  bool operator==(const AggregatedService& o) const;
};

struct AggregatedMeasurements {
  StringMap<Box<AggregatedService>> Services;   // "services"
  StringMap<Box<AggregatedError>> Errors;       // "errors"
  StringMap<std::string> Variables;             // "vars"
  StringMap<Box<AggregatedError>> Deprecations; // "Deprecations"
  std::vector<Profile> traces;                  // never written: traces kept for batching
  bool operator==(const AggregatedMeasurements& o) const {
    return Services == o.Services && Errors == o.Errors && Variables == o.Variables &&
           Deprecations == o.Deprecations && traces == o.traces;
  }
};

// Wire-field equality (live histograms are not compared).
inline bool AggregatedOperation::operator==(const AggregatedOperation& o) const {
  return Id == o.Id && ResponseSnapshot == o.ResponseSnapshot && Count == o.Count &&
         PageCacheHits == o.PageCacheHits && PageCacheMisses == o.PageCacheMisses &&
         Crawlers == o.Crawlers && Dropped == o.Dropped && Average == o.Average &&
         Max == o.Max && Impact == o.Impact && Percentile95 == o.Percentile95 &&
         ErrorCount == o.ErrorCount &&
         ResponseTimeTargetExceededCount == o.ResponseTimeTargetExceededCount &&
         MemoryAvg == o.MemoryAvg && MemoryMax == o.MemoryMax && Downstream == o.Downstream;
}

inline bool AggregatedService::operator==(const AggregatedService& o) const {
  return Id == o.Id && Operations == o.Operations && ResponseSnapshot == o.ResponseSnapshot &&
         Count == o.Count && PageCacheHits == o.PageCacheHits &&
         PageCacheMisses == o.PageCacheMisses && Crawlers == o.Crawlers &&
         Dropped == o.Dropped && ErrorCount == o.ErrorCount &&
         ResponseTimeTargetExceededCount == o.ResponseTimeTargetExceededCount &&
         ErrorMap == o.ErrorMap && StatusCodes == o.StatusCodes && Downstream == o.Downstream &&
         ObservationChanges == o.ObservationChanges && PhpProcessGroups == o.PhpProcessGroups &&
         PrimaryProcessGroup == o.PrimaryProcessGroup && ErrorObservations == o.ErrorObservations &&
         IgnoredTransactionsActivity == o.IgnoredTransactionsActivity;
}

}  // namespace quarvel
