// The field tables of every wire record: key, member, omit rule, and the
// members that are never written (listed so the table shows the whole record;
// they are neither written nor read). Order is the order written.
#pragma once

#include "wire/aggregate.h"
#include "wire/config_reply.h"
#include "wire/crash.h"
#include "wire/hdr_snapshot.h"
#include "wire/json_fields.h"
#include "wire/metadata.h"
#include "wire/server_metadata.h"
#include "wire/trace.h"

namespace quarvel::json {

// Short aliases so the tables below read as Field<...>{"key", kIfEmpty}.
inline constexpr Omit kIfEmpty = Omit::kIfEmpty;
inline constexpr Omit kNeverWritten = Omit::kNeverWritten;

// SpanBatch has a compact form of its own and matches member names exactly.
struct SpanBatchCodec {
  // Declared here only. Span names this as the explicit codec of its bt field, so CodecOf picks it
  // instead of ValueCodec<Box<SpanBatch>>.
  static Status Read(od::value& v, platform::Box<SpanBatch>& x);
  static void Write(std::string& o, const platform::Box<SpanBatch>& x);
  // An absent box counts as empty. This is consulted only by a kIfEmpty field, and bt carries no
  // omit rule, so bt is always handed to Write.
  static bool IsEmpty(const platform::Box<SpanBatch>& x) { return !x; }
};
// Helpers working on an unboxed SpanBatch, declared alongside the codec that handles the boxed
// member.
Status ReadSpanBatch(od::value& v, SpanBatch& b);
void WriteSpanBatch(std::string& o, const SpanBatch& b);

// --- measurement aggregates -------------------------------------------------

template <>
struct JsonFields<HdrSnapshot> {
  using S = HdrSnapshot;
  // ltv, htv and sf are always written. c, sk, b and v are dropped when their codec reports empty,
  // for example a zero integer or an empty list. On read, exact keys are tried first and then
  // case-folded ones, so "LTV" also fills LowestTrackableValue.
  static constexpr auto kFields = std::tuple{
      Field<&S::LowestTrackableValue>{"ltv"},    Field<&S::HighestTrackableValue>{"htv"},
      Field<&S::SignificantFigures>{"sf"},       Field<&S::Counts>{"c", kIfEmpty},
      Field<&S::Skipped>{"sk", kIfEmpty},        Field<&S::Buckets>{"b", kIfEmpty},
      Field<&S::Values>{"v", kIfEmpty}};
};

template <>
struct JsonFields<ObservationChange> {
  using S = ObservationChange;
  // ServerName travels under the key "origin". value is omitted when its codec reports empty; the
  // other three keys are always present.
  static constexpr auto kFields =
      std::tuple{Field<&S::State>{"state"}, Field<&S::ServerName>{"origin"},
                 Field<&S::Type>{"type"}, Field<&S::Value>{"value", kIfEmpty}};
};

template <>
struct JsonFields<PreviousExceptionInfo> {
  using S = PreviousExceptionInfo;
  // All three keys are always written. Whether an enclosing previousException key is omitted
  // depends on that member's codec: a Box is empty only when absent, while a plain record is never
  // empty.
  static constexpr auto kFields = std::tuple{
      Field<&S::Type>{"type"}, Field<&S::Message>{"message"}, Field<&S::Code>{"code"}};
};

template <>
struct JsonFields<ErrorTraceLine> {
  using S = ErrorTraceLine;
  // Six keys in write order. Only previousException carries an omit rule, so line and code are
  // written even when zero.
  static constexpr auto kFields = std::tuple{
      Field<&S::Function>{"function"}, Field<&S::Arguments>{"arguments"},
      Field<&S::File>{"file"},         Field<&S::Line>{"line"},
      Field<&S::Code>{"code"},         Field<&S::PreviousException>{"previousException", kIfEmpty}};
};

template <>
struct JsonFields<ErrorData> {
  using S = ErrorData;
  // fingerprint, level and delay are dropped when empty; every other key is always written.
  // "RecordedAt" is the only capitalised key here, and reading it also accepts other casings
  // through the folded lookup.
  static constexpr auto kFields = std::tuple{
      Field<&S::Source>{"source"},
      Field<&S::File>{"file"},
      Field<&S::Line>{"line"},
      Field<&S::Code>{"code"},
      Field<&S::Type>{"type"},
      Field<&S::Trace>{"trace"},
      Field<&S::Message>{"message"},
      Field<&S::Annotations>{"annotations"},
      Field<&S::Fingerprint>{"fingerprint", kIfEmpty},
      Field<&S::Level>{"level", kIfEmpty},
      Field<&S::TransmissionDelay>{"delay", kIfEmpty},
      Field<&S::RecordedAt>{"RecordedAt"}};
};

template <>
struct JsonFields<AggregatedError> {
  using S = AggregatedError;
  // Occurances is written as "num" and Operations as "ops". service is dropped when its codec
  // reports empty.
  static constexpr auto kFields =
      std::tuple{Field<&S::Id>{"id"}, Field<&S::Error>{"error"}, Field<&S::Operations>{"ops"},
                 Field<&S::Occurances>{"num"}, Field<&S::Service>{"service", kIfEmpty}};
};

template <>
struct JsonFields<AggregatedDownstream> {
  using S = AggregatedDownstream;
  // Output order is histogram, requests, dropped, and dropped disappears when its codec reports
  // empty.
  static constexpr auto kFields =
      std::tuple{Field<&S::Snapshot>{"histogram"}, Field<&S::Count>{"requests"},
                 Field<&S::Dropped>{"dropped", kIfEmpty}};
  // histogram: live, never written
};

template <>
struct JsonFields<AggregatedOperation> {
  using S = AggregatedOperation;
  // Only pageCacheHits, pageCacheMisses, crawlers and dropped carry kIfEmpty. The remaining
  // counters, including errors and rtx, are written even at zero. Several wire keys differ from
  // member names (Percentile95 is "wt95", ResponseTimeTargetExceededCount is "rtx"), and incoming
  // data must use the wire key or a case-folded form of it.
  static constexpr auto kFields = std::tuple{
      Field<&S::Id>{"id"},
      Field<&S::ResponseSnapshot>{"histogram"},
      Field<&S::Count>{"requests"},
      Field<&S::PageCacheHits>{"pageCacheHits", kIfEmpty},
      Field<&S::PageCacheMisses>{"pageCacheMisses", kIfEmpty},
      Field<&S::Crawlers>{"crawlers", kIfEmpty},
      Field<&S::Dropped>{"dropped", kIfEmpty},
      Field<&S::Average>{"avg"},
      Field<&S::Max>{"max"},
      Field<&S::Impact>{"impact"},
      Field<&S::Percentile95>{"wt95"},
      Field<&S::ErrorCount>{"errors"},
      Field<&S::ResponseTimeTargetExceededCount>{"rtx"},
      Field<&S::MemoryAvg>{"mem_avg"},
      Field<&S::MemoryMax>{"mem_max"},
      Field<&S::Downstream>{"downstream"}};
  // responseHistogram: live, never written
};

template <>
struct JsonFields<AggregatedService> {
  using S = AggregatedService;
  // ResponseSnapshot is written as "histogram", the same key AggregatedOperation uses. Besides the
  // shared kIfEmpty counters, statusCodes is the only other member that can be omitted. Keys are
  // matched per record, so identical keys in other tables do not interact.
  static constexpr auto kFields = std::tuple{
      Field<&S::Id>{"id"},
      Field<&S::Operations>{"operations"},
      Field<&S::ResponseSnapshot>{"histogram"},
      Field<&S::Count>{"requests"},
      Field<&S::PageCacheHits>{"pageCacheHits", kIfEmpty},
      Field<&S::PageCacheMisses>{"pageCacheMisses", kIfEmpty},
      Field<&S::Crawlers>{"crawlers", kIfEmpty},
      Field<&S::Dropped>{"dropped", kIfEmpty},
      Field<&S::ErrorCount>{"errors"},
      Field<&S::ResponseTimeTargetExceededCount>{"rtx"},
      Field<&S::ErrorMap>{"errorTypes"},
      Field<&S::StatusCodes>{"statusCodes", kIfEmpty},
      Field<&S::Downstream>{"downstream"},
      Field<&S::ObservationChanges>{"observations"},
      Field<&S::PhpProcessGroups>{"process_groups"},
      Field<&S::PrimaryProcessGroup>{"process_group"},
      Field<&S::ErrorObservations>{"error_observations"},
      Field<&S::IgnoredTransactionsActivity>{"ignored_transactions"}};
  // responseHistogram: live, never written
};

template <>
struct JsonFields<AggregatedMeasurements> {
  using S = AggregatedMeasurements;
  // Four keys. "Deprecations" is capitalised, and the folded lookup also fills it from
  // "deprecations".
  static constexpr auto kFields =
      std::tuple{Field<&S::Services>{"services"}, Field<&S::Errors>{"errors"},
                 Field<&S::Variables>{"vars"}, Field<&S::Deprecations>{"Deprecations"}};
  // traces: kept for batching, never written
};

// --- traces -----------------------------------------------------------------

template <>
struct JsonFields<CallgraphEntry> {
  using S = CallgraphEntry;
  // Ct and Wt are always written; Mem, written as "pmu", is omitted when its codec reports empty.
  static constexpr auto kFields = std::tuple{Field<&S::Ct>{"ct"}, Field<&S::Wt>{"wt"},
                                             Field<&S::Mem>{"pmu", kIfEmpty}};
};

template <>
struct JsonFields<SpanEvent> {
  using S = SpanEvent;
  // Single-letter keys keep events small. This table's "c" and HdrSnapshot's "c" are unrelated,
  // because each record has its own lookup arrays. Only c (Category) can be omitted.
  static constexpr auto kFields = std::tuple{
      Field<&S::Name>{"v"},         Field<&S::Timestamp>{"t"},
      Field<&S::Duration>{"d"},     Field<&S::MemoryStart>{"ms"},
      Field<&S::MemoryChange>{"mc"}, Field<&S::Category>{"c", kIfEmpty}};
};

template <>
struct JsonFields<Stack> {
  using S = Stack;
  // function and class are always written. file, line, type and previousException are omitted when
  // their codecs report empty, so a zero line is left out.
  static constexpr auto kFields = std::tuple{
      Field<&S::Function>{"function"},       Field<&S::Class>{"class"},
      Field<&S::File>{"file", kIfEmpty},     Field<&S::Line>{"line", kIfEmpty},
      Field<&S::Type>{"type", kIfEmpty},     Field<&S::PreviousException>{"previousException", kIfEmpty}};
};

template <>
struct JsonFields<Span> {
  using S = Span;
  // ParentSpanId occupies index 6 of the flat table without a key. After "t" matches, the hint
  // points at that unreadable slot, so an incoming "ms" is found by the exact scan instead. bt has
  // no omit rule, so WriteFieldOf always emits the key and passes the box to
  // SpanBatchCodec::Write.
  static constexpr auto kFields = std::tuple{
      Field<&S::Name>{"n"},
      Field<&S::Starts>{"b"},
      Field<&S::Stops>{"e"},
      Field<&S::Annotations>{"a"},
      Field<&S::SpanId>{"spanId", kIfEmpty},
      Field<&S::TraceId>{"t"},
      NeverWritten<&S::ParentSpanId>{},
      Field<&S::MemoryStart>{"ms", kIfEmpty},
      Field<&S::MemoryChange>{"mc", kIfEmpty},
      Field<&S::ErrorCount>{"ec", kIfEmpty},
      Field<&S::Stack>{"stack", kIfEmpty},
      Field<&S::Events>{"ev", kIfEmpty},
      Field<&S::IsAsync>{"async", kIfEmpty},
      Field<&S::Batching, SpanBatchCodec>{"bt"}};
};

template <>
struct JsonFields<Profile> {
  using S = Profile;
  // The NeverWritten members are interleaved with written ones, and written order skips them.
  // Profile's ParentSpanId is written as "parentSpanId" when non-empty, whereas Span keeps its own
  // ParentSpanId off the wire. Keys mix camelCase ("apiKey", "traceId") with snake case
  // ("status_code").
  static constexpr auto kFields = std::tuple{
      Field<&S::ApiKey>{"apiKey"},
      Field<&S::Operation>{"op"},
      Field<&S::Callgraph>{"data"},
      Field<&S::Server>{"server"},
      Field<&S::Environment>{"env"},
      Field<&S::WallTime>{"wt"},
      Field<&S::Memory>{"mem"},
      Field<&S::Error>{"err"},
      Field<&S::StatusCode>{"status_code", kIfEmpty},
      Field<&S::ErrorType>{"errType", kIfEmpty},
      Field<&S::Service>{"service"},
      Field<&S::Spans>{"spans"},
      Field<&S::Variables>{"vars", kIfEmpty},
      Field<&S::CorrelationId>{"cid", kIfEmpty},
      Field<&S::TraceId>{"traceId"},
      Field<&S::ParentSpanId>{"parentSpanId", kIfEmpty},
      NeverWritten<&S::AlwaysKeep>{},
      NeverWritten<&S::Downstream>{},
      NeverWritten<&S::ProcessGroup>{},
      NeverWritten<&S::Observations>{},
      Field<&S::TransactionTags>{"transactionTags"},
      NeverWritten<&S::SampleValue>{},
      Field<&S::ParsedCanary>{"ParsedCanary"}};
};

template <>
struct JsonFields<TraceMetadataApplication> {
  using S = TraceMetadataApplication;
  // Two keys, apiKey and traces, both always written.
  static constexpr auto kFields =
      std::tuple{Field<&S::ApiKey>{"apiKey"}, Field<&S::Traces>{"traces"}};
};

template <>
struct JsonFields<TraceMetadata> {
  using S = TraceMetadata;
  // Applications is written as "apps" and MachineId as "mid". No entry is omitted.
  static constexpr auto kFields =
      std::tuple{Field<&S::Applications>{"apps"}, Field<&S::Environment>{"env"},
                 Field<&S::Server>{"server"}, Field<&S::MachineId>{"mid"}};
};

// --- server metadata --------------------------------------------------------

template <>
struct JsonFields<BackendErrors> {
  using S = BackendErrors;
  // Four counters, always written even at zero.
  static constexpr auto kFields = std::tuple{
      Field<&S::Timeouts>{"timeouts"}, Field<&S::ConnectionErrors>{"connection_errors"},
      Field<&S::ServerErrors>{"server_errors"}, Field<&S::ClientErrors>{"client_errors"}};
};

template <>
struct JsonFields<QuarvelDynamicTracepointsInfoPayload> {
  using S = QuarvelDynamicTracepointsInfoPayload;
  // UpdateIntervalSeconds travels as "interval"; all three keys are always written.
  static constexpr auto kFields =
      std::tuple{Field<&S::EnableWeb>{"web"}, Field<&S::EnableCli>{"cli"},
                 Field<&S::UpdateIntervalSeconds>{"interval"}};
};

template <>
struct JsonFields<QuarvelInfoPayload> {
  using S = QuarvelInfoPayload;
  // Ten always-written settings. dynamic_tracepoints is read and written through the record codec
  // of its member type.
  static constexpr auto kFields = std::tuple{
      Field<&S::DynamicTracepoints>{"dynamic_tracepoints"},
      Field<&S::EnableCli>{"enable_cli"},
      Field<&S::LogSegfaults>{"log_segfaults"},
      Field<&S::SlowSql>{"slow_sql"},
      Field<&S::Deprecations>{"deprecations"},
      Field<&S::Warnings>{"warnings"},
      Field<&S::Notices>{"notices"},
      Field<&S::CollectMode>{"collect"},
      Field<&S::MonitorMode>{"monitor"},
      Field<&S::SampleRate>{"sample_rate"}};
};

template <>
struct JsonFields<PhpIniInfoPayload> {
  using S = PhpIniInfoPayload;
  // Dotted keys such as "opcache.enable" are single flat key strings rather than nested paths, and
  // the reader compares the whole string. OpenBasedirEnabled is written as "open_basedir".
  static constexpr auto kFields = std::tuple{
      Field<&S::OpcacheEnabled>{"opcache.enable"},
      Field<&S::OpcacheMemoryConsumption>{"opcache.memory_consumption"},
      Field<&S::OpcacheMaxAcceleratedFiles>{"opcache.max_accelerated_files"},
      Field<&S::OpcacheInternedStringsBuffer>{"opcache.interned_strings_buffer"},
      Field<&S::DateTimezone>{"date.timezone"},
      Field<&S::MemoryLimit>{"memory_limit"},
      Field<&S::MaxExecutionTime>{"max_execution_time"},
      Field<&S::DefaultSocketTimeout>{"default_socket_timeout"},
      Field<&S::DisplayErrors>{"display_errors"},
      Field<&S::RealpathCacheSize>{"realpath_cache_size_str"},
      Field<&S::OpenBasedirEnabled>{"open_basedir"},
      Field<&S::ZendAssertions>{"zend.assertions"}};
};

template <>
struct JsonFields<PhpRuntimePayload> {
  using S = PhpRuntimePayload;
  // The same flat dotted-key convention applies here. RealpathCacheSize is "realpath_cache.size"
  // in this table but "realpath_cache_size_str" in the ini table, because each record's keys are
  // independent.
  static constexpr auto kFields = std::tuple{
      Field<&S::RealpathCacheSize>{"realpath_cache.size"},
      Field<&S::OpcacheDisabled>{"opcache.disabled"},
      Field<&S::OpcacheFull>{"opcache.cache_full"},
      Field<&S::OpcacheUsedMemory>{"opcache.used_memory"},
      Field<&S::OpcacheFreeMemory>{"opcache.free_memory"},
      Field<&S::OpcacheWastedMemory>{"opcache.wasted_memory"},
      Field<&S::OpcacheInternedFreeMemory>{"opcache.interned_free_memory"},
      Field<&S::OpcacheInternedBufferSize>{"opcache.interned_buffer_size"},
      Field<&S::OpcacheNumCachedKeys>{"opcache.num_cached_keys"},
      Field<&S::OpcacheMaxCachedKeys>{"opcache.max_cached_keys"},
      Field<&S::OpcacheLastRestartTime>{"opcache.last_restart_time"},
      Field<&S::OpcacheOutOfMemoryRestarts>{"opcache.oom_restarts"},
      Field<&S::OpcacheHashRestarts>{"opcache.hash_restarts"},
      Field<&S::OpcacheManualRestarts>{"opcache.manual_restarts"},
      Field<&S::OpcachePreloadMemoryConsumption>{"opcache.preload.memory_consumption"},
      Field<&S::OpcacheJitOn>{"opcache.jit.on"}};
};

template <>
struct JsonFields<PhpinfoPayload> {
  using S = PhpinfoPayload;
  // Nested payloads travel as "quarvel" (QuarvelInfo), "php" (IniInfo) and "runtime"
  // (RuntimeInfo). No entry carries an omit rule.
  static constexpr auto kFields = std::tuple{
      Field<&S::Timestamp>{"time"},
      Field<&S::Service>{"service"},
      Field<&S::ApiKey>{"api_key"},
      Field<&S::Sapi>{"sapi"},
      Field<&S::FpmArgs>{"fpm_args"},
      Field<&S::ProcessId>{"pid"},
      Field<&S::ParentProcessId>{"ppid"},
      Field<&S::Extensions>{"extensions"},
      Field<&S::QuarvelInfo>{"quarvel"},
      Field<&S::IniDiff>{"ini_diff"},
      Field<&S::IniInfo>{"php"},
      Field<&S::RuntimeInfo>{"runtime"},
      Field<&S::ComposerVersions>{"composer"},
      Field<&S::IsWebRequest>{"is_web_request"},
      Field<&S::RequestType>{"request_type"},
      Field<&S::BuildProvider>{"build_provider"},
      Field<&S::ThreadSafety>{"threads"}};
};

template <>
struct JsonFields<PhpinfoMap> {
  using S = PhpinfoMap;
  // Two keys, cli and web, each read and written with the codec of its member type.
  static constexpr auto kFields = std::tuple{Field<&S::Cli>{"cli"}, Field<&S::Web>{"web"}};
};

template <>
struct JsonFields<PhpProcessGroup> {
  using S = PhpProcessGroup;
  // Four keys, all always written.
  static constexpr auto kFields =
      std::tuple{Field<&S::Identifier>{"identifier"}, Field<&S::PhpVersion>{"php_version"},
                 Field<&S::Name>{"name"}, Field<&S::Type>{"type"}};
};

template <>
struct JsonFields<PhpProcessGroupInfo> {
  using S = PhpProcessGroupInfo;
  // LastRequestRecordedAt has no key, so it is neither emitted nor filled from incoming JSON; it
  // keeps whatever value the process gives it.
  static constexpr auto kFields =
      std::tuple{Field<&S::ProcessGroup>{"process_group"}, Field<&S::PhpInfo>{"phpinfo"},
                 Field<&S::Requests>{"requests"},
                 NeverWritten<&S::LastRequestRecordedAt>{}};
};

template <>
struct JsonFields<DaemonDebugInfo> {
  using S = DaemonDebugInfo;
  // Only "source" can be omitted, so every counter is written even at zero. The three Recent...
  // members at the end stay in memory only. None of these keys begins with "proxy_", which keeps
  // them apart from ProxyDebugInfo's keys when the two tables are flattened together.
  static constexpr auto kFields = std::tuple{
      Field<&S::StartupTime>{"startup_time"},
      Field<&S::HasSeenSocketTraffic>{"has_seen_socket_traffic"},
      Field<&S::JsonUnmarshallingErrors>{"json_unmarshalling_errors"},
      Field<&S::JsonMarshallingErrors>{"json_marshalling_errors"},
      Field<&S::JsonSocketErrors>{"json_socket_errors"},
      Field<&S::Measurements>{"measurements"},
      Field<&S::IgnoredMeasurements>{"ignoredMeasurements"},
      Field<&S::SamplingDroppedMeasurements>{"samplingDroppedMeasurements"},
      Field<&S::HttpMeasurements>{"httpMeasurements"},
      Field<&S::FastTrackedProfiles>{"fast_tracked_profiles"},
      Field<&S::UserProfiles>{"user_profiles"},
      Field<&S::DiscardedProfiles>{"discarded_profiles"},
      Field<&S::SamplingDroppedProfiles>{"sampling_dropped_profiles"},
      Field<&S::Traces>{"traces"},
      Field<&S::Errors>{"errors"},
      Field<&S::SamplingDroppedErrors>{"sampling_dropped_errors"},
      Field<&S::PhpinfoRequests>{"phpinfo_reqs"},
      Field<&S::TracepointRequests>{"tracepoints"},
      Field<&S::MatchedTracepoints>{"tracepoints_matched"},
      Field<&S::StrategyLimitOverflows>{"strategy_limit_overflows"},
      Field<&S::SlowSqlErrorsTruncated>{"slow_sql_errors_truncated"},
      Field<&S::MachineId>{"mid"},
      Field<&S::HostType>{"host_type"},
      Field<&S::InstallationSource>{"source", kIfEmpty},
      Field<&S::Phpinfo>{"phpinfo"},
      Field<&S::Deprecations>{"deprecations"},
      Field<&S::SlowSqls>{"slowsqls"},
      Field<&S::ObservationChanges>{"observations"},
      Field<&S::MemoryAlloc>{"memory_alloc_mb"},
      Field<&S::MemoryTotalAlloc>{"memory_total_alloc_mb"},
      Field<&S::MemoryGarbageCollectionRuns>{"memory_gc_runs"},
      Field<&S::CpuCountLogical>{"cpu_count_logical"},
      Field<&S::CpuGoMaxProcs>{"cpu_go_max_procs"},
      Field<&S::BackendErrors>{"backend_errors"},
      NeverWritten<&S::RecentJsonMarshallingErrors>{},
      NeverWritten<&S::RecentJsonUnmarshallingErrors>{},
      NeverWritten<&S::RecentJsonSocketErrors>{}};
};

template <>
struct JsonFields<AggregatedMeasurementsMap> {
  using S = AggregatedMeasurementsMap;
  // Requests is written as "req" and DebugInfo as "debug"; all eight keys are always present.
  static constexpr auto kFields = std::tuple{
      Field<&S::Apps>{"apps"},         Field<&S::Server>{"server"},
      Field<&S::ServerType>{"server_type"}, Field<&S::Time>{"time"},
      Field<&S::Variables>{"vars"},    Field<&S::Environment>{"env"},
      Field<&S::Requests>{"req"},      Field<&S::DebugInfo>{"debug"}};
};

// --- configuration replies --------------------------------------------------

template <>
struct JsonFields<OperationConfigByService> {
  using S = OperationConfigByService;
  // lc, f and rtt are always written.
  static constexpr auto kFields =
      std::tuple{Field<&S::LastCollected>{"lc"}, Field<&S::Flags>{"f"},
                 Field<&S::ResponseTimeTarget>{"rtt"}};
};

template <>
struct JsonFields<OperationConfig> {
  using S = OperationConfig;
  // This table repeats the three per-service keys and adds sr and s, both dropped when their
  // codecs report empty. s holds the per-service configuration.
  static constexpr auto kFields = std::tuple{
      Field<&S::LastCollected>{"lc"}, Field<&S::Flags>{"f"},
      Field<&S::ResponseTimeTarget>{"rtt"}, Field<&S::SamplingRate>{"sr", kIfEmpty},
      Field<&S::OperationConfigByService>{"s", kIfEmpty}};
};

template <>
struct JsonFields<TracepointRule> {
  using S = TracepointRule;
  // Ten keys, none with an omit rule, so empty values are still written.
  static constexpr auto kFields = std::tuple{
      Field<&S::Transaction>{"transaction"},
      Field<&S::UntilDate>{"until_date"},
      Field<&S::UntilCount>{"until_count"},
      Field<&S::Annotations>{"annotations"},
      Field<&S::ThresholdMs>{"threshold_ms"},
      Field<&S::ThresholdMemoryMb>{"threshold_memory_mb"},
      Field<&S::ReferenceId>{"reference_id"},
      Field<&S::EnableCallgraph>{"enable_callgraph"},
      Field<&S::CallgraphUntil>{"callgraph_until"},
      Field<&S::TransactionTags>{"transaction_tags"}};
};

template <>
struct JsonFields<CallbackConfig> {
  using S = CallbackConfig;
  // c is omitted when empty, while fn is always written.
  static constexpr auto kFields =
      std::tuple{Field<&S::Class>{"c", kIfEmpty}, Field<&S::Function>{"fn"}};
};

template <>
struct JsonFields<ServiceConfig> {
  using S = ServiceConfig;
  // Two keys, both always written.
  static constexpr auto kFields = std::tuple{
      Field<&S::Active>{"active"}, Field<&S::ResponseTimeTarget>{"response_time_target"}};
};

template <>
struct JsonFields<ApplicationConfig> {
  using S = ApplicationConfig;
  // Many wire keys differ from member names: Tracepoints is "boosts", ErrorsCodeEnabled is
  // "errorsCode" and TransactionDetailsEnabled is "tx_details". No entry has an omit rule, so
  // every setting is written. Unknown keys in an incoming config are validated and skipped.
  static constexpr auto kFields = std::tuple{
      Field<&S::Disabled>{"disabled"},
      Field<&S::ErrorsEnabled>{"errors"},
      Field<&S::ErrorsCodeEnabled>{"errorsCode"},
      Field<&S::RealtimeEnabled>{"realtime"},
      Field<&S::TransactionDetailsEnabled>{"tx_details"},
      Field<&S::TransactionDownstreamEnabled>{"tx_downstream"},
      Field<&S::MemoryProfilerEnabled>{"memory_profiler"},
      Field<&S::NumKeepTraces>{"num_keep_traces"},
      Field<&S::NumMaxSpans>{"num_max_spans"},
      Field<&S::NoSpanSqlHttp>{"no_span_sql_http"},
      Field<&S::ShellDetails>{"shell_details"},
      Field<&S::Operations>{"ops"},
      Field<&S::Tracepoints>{"boosts"},
      Field<&S::Callbacks>{"callbacks"},
      Field<&S::ServiceConfig>{"service_config"},
      Field<&S::Services>{"services"},
      Field<&S::InactiveServices>{"inactive_services"},
      Field<&S::ForceDefaultService>{"force_default_service"},
      Field<&S::FullVisibilitySamplingOnly>{"full_visibility_sampling_only"},
      Field<&S::ResponseTimeTargetAsError>{"response_time_target_as_error"},
      Field<&S::Features>{"features"},
      Field<&S::TracesBatch>{"traces_batch"},
      Field<&S::MaxNumStacktraces>{"max_num_stacktraces"},
      Field<&S::MinSqlLongQueryTimeMs>{"min_sql_long_query_time_ms"},
      Field<&S::Lockdown>{"lockdown"},
      Field<&S::FilteredVariables>{"filtered_variables"},
      Field<&S::FilteredShellCommands>{"filtered_shell_commands"},
      Field<&S::SamplingStrategy>{"sampling"},
      Field<&S::DeprecationTracking>{"deprecation_tracking"},
      Field<&S::ExternalHttpRequestMonitoring>{"external_http_request_monitoring"},
      Field<&S::ExternalHttpRequestDetails>{"external_http_request_details"},
      Field<&S::TransactionTagsSupport>{"transaction_tags"},
      Field<&S::TransactionTagsMonitoring>{"transaction_tags_monitoring"},
      Field<&S::SamplingEnabled>{"sampling_enabled"}};
};

template <>
struct JsonFields<ConfigResponse> {
  using S = ConfigResponse;
  // Five keys, always written; config is read and written through the ApplicationConfig-side codec
  // of its member type.
  static constexpr auto kFields = std::tuple{
      Field<&S::Ok>{"ok"}, Field<&S::RateLimit>{"rateLimit"}, Field<&S::Config>{"config"},
      Field<&S::LowestMaintainedPhpVersion>{"lowest_maintained_php_version"},
      Field<&S::SubmitInterval>{"submit_interval"}};
};

// --- the proxy's own records ------------------------------------------------

template <>
struct JsonFields<ProxyDebugInfo> {
  using S = ProxyDebugInfo;
  // Every key carries the "proxy_" prefix, so this table can sit beside the daemon's keys in one
  // flat object.
  static constexpr auto kFields = std::tuple{
      Field<&S::ApplicationsTotal>{"proxy_applications_total"},
      Field<&S::MonitoringPayloads>{"proxy_monitoring_payloads"},
      Field<&S::TracingPayloads>{"proxy_tracing_payloads"},
      Field<&S::ProxyStartupTime>{"proxy_startup_time"},
      Field<&S::ProxyVersion>{"proxy_version"},
      Field<&S::ProxyCertificateExpirationTime>{"proxy_certificate_expiration_time"},
      Field<&S::ProxyCertificateReadError>{"proxy_certificate_read_error"}};
};

template <>
struct JsonFields<MixedDebugInfo> {
  using S = MixedDebugInfo;
  // FlattenFields expands both Embeds, so the object has no "proxy" or "daemon" key. The seven
  // proxy keys come first, then the daemon keys, and a single incoming object fills both halves.
  // The daemon's NeverWritten members come along as Via entries and stay off the wire.
  static constexpr auto kFields = std::tuple{Embed<&S::Proxy>{}, Embed<&S::Daemon>{}};
};

template <>
struct JsonFields<Metadata> {
  using S = Metadata;
  // "upstream_apps" and "apps" are separate members, as are "server" and "upstream_servers". Only
  // certificate can be omitted.
  static constexpr auto kFields = std::tuple{
      Field<&S::Applications>{"upstream_apps"}, Field<&S::Apps>{"apps"},
      Field<&S::Server>{"server"},              Field<&S::ServerType>{"server_type"},
      Field<&S::Servers>{"upstream_servers"},   Field<&S::Environment>{"env"},
      Field<&S::Variables>{"vars"},             Field<&S::DebugInfo>{"debug"},
      Field<&S::Certificate>{"certificate", kIfEmpty}};
};

template <>
struct JsonFields<Crash> {
  using S = Crash;
  // Six keys, all always written.
  static constexpr auto kFields =
      std::tuple{Field<&S::Time>{"time"},   Field<&S::Msg>{"msg"},
                 Field<&S::Applications>{"apps"}, Field<&S::Server>{"server"},
                 Field<&S::File>{"file"},   Field<&S::Line>{"line"}};
};

}  // namespace quarvel::json
