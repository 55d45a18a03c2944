// Server metadata records: what a daemon says about itself with every
// measurement payload, and the process groups inside service aggregates.
// Nested records that are not optional are held by value and always written
// in full; see wire_types.h for maps, lists and absent records.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/timestamp.h"
#include "wire/api_key.h"
#include "wire/wire_types.h"

namespace quarvel {

// Counts of failed backend requests by kind. The counters are atomic because
// the sender bumps its own set from any request thread; copies take a
// snapshot by relaxed loads.
struct BackendErrors {
  std::atomic<uint32_t> Timeouts{0};          // "timeouts"
  std::atomic<uint32_t> ConnectionErrors{0};  // "connection_errors"
  std::atomic<uint32_t> ServerErrors{0};      // "server_errors"
  std::atomic<uint32_t> ClientErrors{0};      // "client_errors"

  BackendErrors() = default;
  BackendErrors(const BackendErrors& o) { *this = o; }
  BackendErrors& operator=(const BackendErrors& o) {
    Timeouts.store(o.Timeouts.load(std::memory_order_relaxed), std::memory_order_relaxed);
    ConnectionErrors.store(o.ConnectionErrors.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
    ServerErrors.store(o.ServerErrors.load(std::memory_order_relaxed), std::memory_order_relaxed);
    ClientErrors.store(o.ClientErrors.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  // Sets the four counters to zero, one store each, in field order, no lock.
  void Reset() {
    Timeouts.store(0);
    ConnectionErrors.store(0);
    ServerErrors.store(0);
    ClientErrors.store(0);
  }
  bool operator==(const BackendErrors& o) const {
    return Timeouts.load() == o.Timeouts.load() &&
           ConnectionErrors.load() == o.ConnectionErrors.load() &&
           ServerErrors.load() == o.ServerErrors.load() &&
           ClientErrors.load() == o.ClientErrors.load();
  }
};

struct QuarvelDynamicTracepointsInfoPayload {
  int64_t EnableWeb = 0;              // "web"
  int64_t EnableCli = 0;              // "cli"
  int64_t UpdateIntervalSeconds = 0;  // "interval"
  bool operator==(const QuarvelDynamicTracepointsInfoPayload&) const = default;
};

struct QuarvelInfoPayload {
  QuarvelDynamicTracepointsInfoPayload DynamicTracepoints;  // "dynamic_tracepoints"
  int64_t EnableCli = 0;                                    // "enable_cli"
  int64_t LogSegfaults = 0;                                 // "log_segfaults"
  int64_t SlowSql = 0;                                      // "slow_sql"
  int64_t Deprecations = 0;                                 // "deprecations"
  int64_t Warnings = 0;                                     // "warnings"
  int64_t Notices = 0;                                      // "notices"
  std::string CollectMode;                                  // "collect"
  std::string MonitorMode;                                  // "monitor"
  int64_t SampleRate = 0;                                   // "sample_rate"
  bool operator==(const QuarvelInfoPayload&) const = default;
};

struct PhpIniInfoPayload {
  int64_t OpcacheEnabled = 0;                // "opcache.enable"
  int64_t OpcacheMemoryConsumption = 0;      // "opcache.memory_consumption"
  int64_t OpcacheMaxAcceleratedFiles = 0;    // "opcache.max_accelerated_files"
  int64_t OpcacheInternedStringsBuffer = 0;  // "opcache.interned_strings_buffer"
  std::string DateTimezone;                  // "date.timezone"
  int64_t MemoryLimit = 0;                   // "memory_limit"
  int64_t MaxExecutionTime = 0;              // "max_execution_time"
  int64_t DefaultSocketTimeout = 0;          // "default_socket_timeout"
  int64_t DisplayErrors = 0;                 // "display_errors"
  std::string RealpathCacheSize;             // "realpath_cache_size_str"
  int64_t OpenBasedirEnabled = 0;            // "open_basedir"
  int64_t ZendAssertions = 0;                // "zend.assertions"
  bool operator==(const PhpIniInfoPayload&) const = default;
};

struct PhpRuntimePayload {
  int64_t RealpathCacheSize = 0;                // "realpath_cache.size"
  int64_t OpcacheDisabled = 0;                  // "opcache.disabled"
  int64_t OpcacheFull = 0;                      // "opcache.cache_full"
  double OpcacheUsedMemory = 0;                 // "opcache.used_memory"
  double OpcacheFreeMemory = 0;                 // "opcache.free_memory"
  double OpcacheWastedMemory = 0;               // "opcache.wasted_memory"
  double OpcacheInternedFreeMemory = 0;         // "opcache.interned_free_memory"
  double OpcacheInternedBufferSize = 0;         // "opcache.interned_buffer_size"
  double OpcacheNumCachedKeys = 0;              // "opcache.num_cached_keys"
  double OpcacheMaxCachedKeys = 0;              // "opcache.max_cached_keys"
  int64_t OpcacheLastRestartTime = 0;           // "opcache.last_restart_time"
  int64_t OpcacheOutOfMemoryRestarts = 0;       // "opcache.oom_restarts"
  int64_t OpcacheHashRestarts = 0;              // "opcache.hash_restarts"
  int64_t OpcacheManualRestarts = 0;            // "opcache.manual_restarts"
  int64_t OpcachePreloadMemoryConsumption = 0;  // "opcache.preload.memory_consumption"
  int64_t OpcacheJitOn = 0;                     // "opcache.jit.on"
  bool operator==(const PhpRuntimePayload&) const = default;
};

struct PhpinfoPayload {
  int64_t Timestamp = 0;                  // "time"
  std::string Service;                    // "service"
  ::quarvel::ApiKey ApiKey;                        // "api_key"
  std::string Sapi;                       // "sapi"
  std::string FpmArgs;                    // "fpm_args"
  int64_t ProcessId = 0;                  // "pid"
  int64_t ParentProcessId = 0;            // "ppid"
  StringMap<std::string> Extensions;      // "extensions"
  QuarvelInfoPayload QuarvelInfo;         // "quarvel"
  StringMap<std::string> IniDiff;         // "ini_diff"
  PhpIniInfoPayload IniInfo;              // "php"
  PhpRuntimePayload RuntimeInfo;          // "runtime"
  StringMap<std::string> ComposerVersions;  // "composer"
  bool IsWebRequest = false;              // "is_web_request"
  std::string RequestType;                // "request_type"
  std::string BuildProvider;              // "build_provider"
  std::string ThreadSafety;               // "threads"
  bool operator==(const PhpinfoPayload&) const = default;
};

struct PhpinfoMap {
  PhpinfoPayload Cli;  // "cli"
  PhpinfoPayload Web;  // "web"
  bool operator==(const PhpinfoMap&) const = default;
};

struct PhpProcessGroup {
  std::string Identifier;  // "identifier"
  std::string PhpVersion;  // "php_version"
  std::string Name;        // "name"
  int64_t Type = 0;        // "type", a PhpProcessGroupType carried as a number
  bool operator==(const PhpProcessGroup&) const = default;
};

struct PhpProcessGroupInfo {
  Box<PhpProcessGroup> ProcessGroup;  // "process_group"
  PhpinfoPayload PhpInfo;             // "phpinfo"
  uint32_t Requests = 0;              // "requests"
  platform::Timestamp LastRequestRecordedAt;  // never written
  bool operator==(const PhpProcessGroupInfo&) const = default;
};

struct DaemonDebugInfo {
  int64_t StartupTime = 0;                    // "startup_time"
  uint32_t HasSeenSocketTraffic = 0;          // "has_seen_socket_traffic"
  uint32_t JsonUnmarshallingErrors = 0;       // "json_unmarshalling_errors"
  uint32_t JsonMarshallingErrors = 0;         // "json_marshalling_errors"
  uint32_t JsonSocketErrors = 0;              // "json_socket_errors"
  uint32_t Measurements = 0;                  // "measurements"
  uint32_t IgnoredMeasurements = 0;           // "ignoredMeasurements"
  uint32_t SamplingDroppedMeasurements = 0;   // "samplingDroppedMeasurements"
  uint32_t HttpMeasurements = 0;              // "httpMeasurements"
  uint32_t FastTrackedProfiles = 0;           // "fast_tracked_profiles"
  uint32_t UserProfiles = 0;                  // "user_profiles"
  uint32_t DiscardedProfiles = 0;             // "discarded_profiles"
  uint32_t SamplingDroppedProfiles = 0;       // "sampling_dropped_profiles"
  uint32_t Traces = 0;                        // "traces"
  uint32_t Errors = 0;                        // "errors"
  uint32_t SamplingDroppedErrors = 0;         // "sampling_dropped_errors"
  uint32_t PhpinfoRequests = 0;               // "phpinfo_reqs"
  uint32_t TracepointRequests = 0;            // "tracepoints"
  uint32_t MatchedTracepoints = 0;            // "tracepoints_matched"
  uint32_t StrategyLimitOverflows = 0;        // "strategy_limit_overflows"
  uint32_t SlowSqlErrorsTruncated = 0;        // "slow_sql_errors_truncated"
  std::string MachineId;                      // "mid"
  std::string HostType;                       // "host_type"
  std::string InstallationSource;             // "source", omit if empty
  PhpinfoMap Phpinfo;                         // "phpinfo"
  uint32_t Deprecations = 0;                  // "deprecations"
  uint32_t SlowSqls = 0;                      // "slowsqls"
  uint32_t ObservationChanges = 0;            // "observations"
  uint32_t MemoryAlloc = 0;                   // "memory_alloc_mb"
  uint32_t MemoryTotalAlloc = 0;              // "memory_total_alloc_mb"
  uint32_t MemoryGarbageCollectionRuns = 0;   // "memory_gc_runs"
  int64_t CpuCountLogical = 0;                // "cpu_count_logical"
  int64_t CpuGoMaxProcs = 0;                  // "cpu_go_max_procs"
  ::quarvel::BackendErrors BackendErrors;              // "backend_errors"
  uint32_t RecentJsonMarshallingErrors = 0;   // never written
  uint32_t RecentJsonUnmarshallingErrors = 0; // never written
  uint32_t RecentJsonSocketErrors = 0;        // never written
  bool operator==(const DaemonDebugInfo&) const = default;
};

// The metadata field of one daemon's measurement payload.
struct AggregatedMeasurementsMap {
  List<ApiKey> Apps;                  // "apps"
  std::string Server;                 // "server"
  int64_t ServerType = 0;             // "server_type"
  int64_t Time = 0;                   // "time"
  StringMap<std::string> Variables;   // "vars"
  std::string Environment;            // "env"
  int64_t Requests = 0;               // "req"
  DaemonDebugInfo DebugInfo;          // "debug"
  bool operator==(const AggregatedMeasurementsMap&) const = default;
};

}  // namespace quarvel
