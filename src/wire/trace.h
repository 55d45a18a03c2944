// Trace records: one request's timings, call graph and spans, as daemons send
// them and as trace batching writes them again.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"
#include "wire/api_key.h"
#include "wire/previous_exception_info.h"
#include "wire/server_metadata.h"
#include "wire/wire_types.h"

namespace quarvel {

struct CallgraphEntry {
  int64_t Ct = 0;   // "ct"
  int64_t Wt = 0;   // "wt"
  int64_t Mem = 0;  // "pmu", omit if empty
  bool operator==(const CallgraphEntry&) const = default;
};

struct SpanEvent {
  std::string Name;          // "v"
  uint64_t Timestamp = 0;    // "t"
  uint64_t Duration = 0;     // "d"
  uint64_t MemoryStart = 0;  // "ms"
  int64_t MemoryChange = 0;  // "mc"
  uint8_t Category = 0;      // "c", omit if empty
  bool operator==(const SpanEvent&) const = default;
};

struct Stack {
  std::string Function;                          // "function"
  std::string Class;                             // "class"
  std::string File;                              // "file", omit if empty
  int64_t Line = 0;                              // "line", omit if empty
  std::string Type;                              // "type", omit if empty
  Box<PreviousExceptionInfo> PreviousException;  // "previousException", omit if absent
  bool operator==(const Stack&) const = default;
};

// Counters of spans batched together. Its JSON form is its own: always
// {"s":N,"d":M}, and member names are matched exactly when reading.
struct SpanBatch {
  uint64_t Count = 0;     // "s"
  uint64_t Duration = 0;  // "d"

  // Exactly {"s":Count,"d":Duration}.
  std::string MarshalJSON() const;
  // Fills the record from JSON text; null leaves it unchanged.
  platform::Status UnmarshalJSON(std::string_view text);
  bool operator==(const SpanBatch&) const = default;
};

struct Span {
  std::string Name;                   // "n"
  List<int64_t> Starts;               // "b"
  List<int64_t> Stops;                // "e"
  StringMap<std::string> Annotations; // "a"
  std::string SpanId;                 // "spanId", omit if empty
  std::string TraceId;                // "t"
  std::string ParentSpanId;           // never written
  uint64_t MemoryStart = 0;           // "ms", omit if empty
  int64_t MemoryChange = 0;           // "mc", omit if empty
  uint32_t ErrorCount = 0;            // "ec", omit if empty
  List<::quarvel::Stack> Stack;       // "stack", omit if empty
  List<SpanEvent> Events;             // "ev", omit if empty
  bool IsAsync = false;               // "async", omit if empty
  Box<SpanBatch> Batching;            // "bt", null when absent
  bool operator==(const Span&) const = default;
};

// Never reaches the wire (only in Profile::Observations).
struct ObservationResult {
  std::string Type;
  int64_t State = 0;
  std::string Value;
  bool operator==(const ObservationResult&) const = default;
};

struct Profile {
  ::quarvel::ApiKey ApiKey;                      // "apiKey"
  std::string Operation;                         // "op"
  StringMap<CallgraphEntry> Callgraph;           // "data"
  std::string Server;                            // "server"
  std::string Environment;                       // "env"
  int64_t WallTime = 0;                          // "wt"
  int64_t Memory = 0;                            // "mem"
  bool Error = false;                            // "err"
  int64_t StatusCode = 0;                        // "status_code", omit if empty
  std::string ErrorType;                         // "errType", omit if empty
  std::string Service;                           // "service"
  List<Span> Spans;                              // "spans"
  StringMap<std::string> Variables;              // "vars", omit if empty
  std::string CorrelationId;                     // "cid", omit if empty
  std::string TraceId;                           // "traceId"
  std::string ParentSpanId;                      // "parentSpanId", omit if empty
  bool AlwaysKeep = false;                       // never written
  StringMap<int64_t> Downstream;                 // never written
  Box<PhpProcessGroup> ProcessGroup;             // never written
  List<ObservationResult> Observations;          // never written
  List<std::string> TransactionTags;             // "transactionTags"
  int64_t SampleValue = 0;                       // never written
  bool ParsedCanary = false;                     // "ParsedCanary"
  bool operator==(const Profile&) const = default;
};

struct TraceMetadataApplication {
  ::quarvel::ApiKey ApiKey;  // "apiKey"
  int64_t Traces = 0;        // "traces"
  bool operator==(const TraceMetadataApplication&) const = default;
};

// The metadata field of a daemon's trace payload.
struct TraceMetadata {
  List<TraceMetadataApplication> Applications;  // "apps"
  std::string Environment;                      // "env"
  std::string Server;                           // "server"
  std::string MachineId;                        // "mid"
  bool operator==(const TraceMetadata&) const = default;
};

}  // namespace quarvel
