// Configuration reply records: what the backend answers per server and what
// the proxy hands back to that server's daemons. Container rules: wire_types.h.
#pragma once

#include <cstdint>
#include <string>

#include "platform/timestamp.h"
#include "wire/api_key.h"
#include "wire/wire_types.h"

namespace quarvel {

struct OperationConfigByService {
  platform::Timestamp LastCollected;  // "lc"
  int64_t Flags = 0;                  // "f"
  int64_t ResponseTimeTarget = 0;     // "rtt"
  bool operator==(const OperationConfigByService&) const = default;
};

struct OperationConfig {
  platform::Timestamp LastCollected;  // "lc"
  int64_t Flags = 0;                  // "f"
  int64_t ResponseTimeTarget = 0;     // "rtt"
  int64_t SamplingRate = 0;           // "sr", left out when 0
  StringMap<Box<::quarvel::OperationConfigByService>> OperationConfigByService;  // "s", omit if empty
  bool operator==(const OperationConfig&) const = default;
};

struct TracepointRule {
  std::string Transaction;              // "transaction"
  platform::Timestamp UntilDate;        // "until_date"
  int64_t UntilCount = 0;               // "until_count"
  StringMap<std::string> Annotations;   // "annotations"
  int64_t ThresholdMs = 0;              // "threshold_ms"
  int64_t ThresholdMemoryMb = 0;        // "threshold_memory_mb"
  std::string ReferenceId;              // "reference_id"
  bool EnableCallgraph = false;         // "enable_callgraph"
  platform::Timestamp CallgraphUntil;   // "callgraph_until"
  IntMap<std::string> TransactionTags;  // "transaction_tags"
  bool operator==(const TracepointRule&) const = default;
};

struct CallbackConfig {
  std::string Class;     // "c", left out when empty
  std::string Function;  // "fn"
  bool operator==(const CallbackConfig&) const = default;
};

struct ServiceConfig {
  bool Active = false;             // "active"
  int64_t ResponseTimeTarget = 0;  // "response_time_target"
  bool operator==(const ServiceConfig&) const = default;
};

struct ApplicationConfig {
  bool Disabled = false;                                      // "disabled"
  bool ErrorsEnabled = false;                                 // "errors"
  bool ErrorsCodeEnabled = false;                             // "errorsCode"
  bool RealtimeEnabled = false;                               // "realtime"
  bool TransactionDetailsEnabled = false;                     // "tx_details"
  bool TransactionDownstreamEnabled = false;                  // "tx_downstream"
  bool MemoryProfilerEnabled = false;                         // "memory_profiler"
  int64_t NumKeepTraces = 0;                                  // "num_keep_traces"
  int64_t NumMaxSpans = 0;                                    // "num_max_spans"
  bool NoSpanSqlHttp = false;                                 // "no_span_sql_http"
  bool ShellDetails = false;                                  // "shell_details"
  StringMap<Box<OperationConfig>> Operations;                 // "ops"
  IntMap<Box<TracepointRule>> Tracepoints;                    // "boosts"
  IntMap<Box<CallbackConfig>> Callbacks;                      // "callbacks"
  StringMap<Box<::quarvel::ServiceConfig>> ServiceConfig;     // "service_config"
  StringMap<int64_t> Services;                                // "services"
  StringMap<bool> InactiveServices;                           // "inactive_services"
  bool ForceDefaultService = false;                           // "force_default_service"
  bool FullVisibilitySamplingOnly = false;                    // "full_visibility_sampling_only"
  bool ResponseTimeTargetAsError = false;                     // "response_time_target_as_error"
  StringMap<bool> Features;                                   // "features"
  int64_t TracesBatch = 0;                                    // "traces_batch"
  int64_t MaxNumStacktraces = 0;                              // "max_num_stacktraces"
  int64_t MinSqlLongQueryTimeMs = 0;                          // "min_sql_long_query_time_ms"
  bool Lockdown = false;                                      // "lockdown"
  StringMap<int64_t> FilteredVariables;                       // "filtered_variables"
  StringMap<int64_t> FilteredShellCommands;                   // "filtered_shell_commands"
  int64_t SamplingStrategy = 0;                               // "sampling"
  bool DeprecationTracking = false;                           // "deprecation_tracking"
  bool ExternalHttpRequestMonitoring = false;                 // "external_http_request_monitoring"
  bool ExternalHttpRequestDetails = false;                    // "external_http_request_details"
  int64_t TransactionTagsSupport = 0;                         // "transaction_tags"
  bool TransactionTagsMonitoring = false;                     // "transaction_tags_monitoring"
  bool SamplingEnabled = false;                               // "sampling_enabled"
  bool operator==(const ApplicationConfig&) const = default;
};

// The configuration for one server. A null member of Config stays a null Box.
struct ConfigResponse {
  bool Ok = false;                                     // "ok"
  int64_t RateLimit = 0;                               // "rateLimit"
  std::optional<std::map<ApiKey, Box<ApplicationConfig>>> Config;  // "config"
  std::string LowestMaintainedPhpVersion;              // "lowest_maintained_php_version"
  int64_t SubmitInterval = 0;                          // "submit_interval"
  bool operator==(const ConfigResponse&) const = default;
};

}  // namespace quarvel
