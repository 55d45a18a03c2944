/*
 * Builds multipart upload envelopes for load tools. The constructor makes one API key per app and
 * pre-encodes one measurement field per variant and app, which is the costly step, done once.
 * WriteEnvelope picks a variant by server number modulo the variant count. It then writes a
 * metadata field (full or minimal JSON, naming the server) and one field per app key in key order.
 * Only the metadata changes between servers that share a variant, so building an envelope costs
 * little in a load loop.
 */
#include "fleet_payload.h"

#include <fmt/format.h>

#include "platform/multipart_writer.h"

namespace quarvel::testing {

// Gives one service with two short-histogram operations, one downstream of each kind, one process
// group, and no errors or deprecations.
AggregateFixtureOptions SmallAggregateShape() {
  AggregateFixtureOptions o;
  o.services = 1;
  o.operationsPerService = 2;
  o.histogramEntries = 6;
  o.downstreamPerOperation = 1;
  o.serviceDownstreams = 1;
  o.errors = 0;
  o.deprecations = 0;
  o.processGroups = 1;
  return o;
}

std::string FleetPayloadFactory::ServerName(int server) {
  // Server 42 becomes "fleet-server-00042".
  return fmt::format("fleet-server-{:05}", server);
}

FleetPayloadFactory::FleetPayloadFactory(int apps, int variants, uint64_t seed,
                                         AggregateFixtureOptions shape, bool fullMetadata)
    : fullMetadata_(fullMetadata) {
  for (int a = 0; a < apps; ++a)
    keys_.push_back(fmt::format("fl_FleetApp{:04}Key7Vw1Yb4Dc6Fg8Hj0@@", a));
  for (int v = 0; v < variants; ++v) {
    std::vector<std::string> perApp;
    for (int a = 0; a < apps; ++a) {
      AggregateFixtureOptions o = shape;
      // Each variant and app pair gets its own seed offset, v * 1000 + a. With seed 1, v = 2 and a
      // = 3 give 2004, which stays distinct while there are fewer than 1000 apps.
      o.seed = seed + static_cast<uint64_t>(v * 1000 + a);
      // The variant name becomes the "server.host" annotation and observation origin inside the
      // aggregate.
      o.serverHost = fmt::format("variant-{}", v);
      perApp.push_back(GenerateEncodedMeasurementField(keys_[static_cast<size_t>(a)], o));
    }
    // Fields are indexed [variant][app], matching keys_ by app index.
    fields_.push_back(std::move(perApp));
  }
}

std::string FleetPayloadFactory::MetadataJson(const std::vector<std::string>& apps,
                                              const std::string& server, const std::string& env,
                                              int64_t requests) {
  std::string list;
  // A comma goes before every entry but the first.
  for (size_t i = 0; i < apps.size(); ++i) list += fmt::format("{}\"{}\"", i ? "," : "", apps[i]);
  std::string extensions;
  for (const char* e : {"Core",  "date",      "libxml",     "openssl",  "pcre",     "sqlite3",
                        "zlib",  "ctype",     "curl",       "dom",      "fileinfo", "filter",
                        "ftp",   "hash",      "iconv",      "json",     "mbstring", "SPL",
                        "PDO",   "pdo_mysql", "session",    "standard", "mysqlnd",  "Phar",
                        "posix", "readline",  "Reflection", "intl",     "redis",    "Zend OPcache"})
    extensions += fmt::format("{}\"{}\":\"8.2.7\"", extensions.empty() ? "" : ",", e);
  // The phpinfo block reports the first app key, or an empty string when there are no apps, and
  // only sapi differs between the cli and web copies.
  auto phpinfo = [&](const char* sapi) {
    return fmt::format(
        R"({{"time":1700000000,"service":"default","api_key":"{}","sapi":"{}","fpm_args":"","pid":4242,"ppid":1,)"
        R"("extensions":{{{}}},"quarvel":{{"dynamic_tracepoints":{{"web":1,"cli":0,"interval":60}},"enable_cli":0,)"
        R"("log_segfaults":1,"slow_sql":1,"deprecations":1,"warnings":0,"notices":0,"collect":"full","monitor":"full","sample_rate":100}},)"
        R"("ini_diff":{{"memory_limit":"512M","max_execution_time":"60"}},"php":{{"opcache.enable":1,"opcache.memory_consumption":256,)"
        R"("opcache.max_accelerated_files":20000,"opcache.interned_strings_buffer":16,"date.timezone":"UTC","memory_limit":536870912,)"
        R"("max_execution_time":60,"default_socket_timeout":60,"display_errors":0,"realpath_cache_size_str":"4096K","open_basedir":0,"zend.assertions":-1}},)"
        R"("runtime":{{"realpath_cache.size":1024,"opcache.disabled":0,"opcache.cache_full":0,"opcache.used_memory":81234567.0,)"
        R"("opcache.free_memory":187000000.0,"opcache.wasted_memory":0.0,"opcache.interned_free_memory":1000000.0,"opcache.interned_buffer_size":16777216.0,)"
        R"("opcache.num_cached_keys":4000.0,"opcache.max_cached_keys":32531.0,"opcache.last_restart_time":0,"opcache.oom_restarts":0,)"
        R"("opcache.hash_restarts":0,"opcache.manual_restarts":0,"opcache.preload.memory_consumption":0,"opcache.jit.on":0}},)"
        R"("composer":{{"symfony/console":"6.3.0","guzzlehttp/guzzle":"7.7.0"}},"is_web_request":true,"request_type":"web","build_provider":"debian","threads":"NTS"}})",
        apps.empty() ? "" : apps[0], sapi, extensions);
  };
  // The request count fills "req", "measurements" and "httpMeasurements", and "mid" is derived
  // from the server name.
  return fmt::format(
      R"({{"apps":[{}],"server":"{}","server_type":1,"time":1700000000,"vars":{{"os":"Debian GNU/Linux 12","php":"8.2.7"}},)"
      R"("env":"{}","req":{},"debug":{{"startup_time":1699990000,"has_seen_socket_traffic":1,"json_unmarshalling_errors":0,)"
      R"("json_marshalling_errors":0,"json_socket_errors":0,"measurements":{},"ignoredMeasurements":0,"samplingDroppedMeasurements":0,)"
      R"("httpMeasurements":{},"fast_tracked_profiles":0,"user_profiles":3,"discarded_profiles":1,"sampling_dropped_profiles":0,)"
      R"("traces":12,"errors":4,"sampling_dropped_errors":0,"phpinfo_reqs":2,"tracepoints":0,"tracepoints_matched":0,)"
      R"("strategy_limit_overflows":0,"slow_sql_errors_truncated":0,"mid":"{}","host_type":"vm","source":"deb",)"
      R"("phpinfo":{{"cli":{},"web":{}}},"deprecations":2,"slowsqls":1,"observations":0,"memory_alloc_mb":12,)"
      R"("memory_total_alloc_mb":3400,"memory_gc_runs":420,"cpu_count_logical":8,"cpu_go_max_procs":8,)"
      R"("backend_errors":{{"timeouts":0,"connection_errors":0,"server_errors":0,"client_errors":0}}}}}})",
      list, server, env, requests, requests, requests, fmt::format("mid-{}", server),
      phpinfo("cli"), phpinfo("fpm-fcgi"));
}

// This carries only the four fields apps, server, env and req.
std::string FleetPayloadFactory::MinimalMetadataJson(const std::vector<std::string>& apps,
                                                     const std::string& server,
                                                     const std::string& env, int64_t requests) {
  std::string list;
  for (size_t i = 0; i < apps.size(); ++i) list += fmt::format("{}\"{}\"", i ? "," : "", apps[i]);
  return fmt::format(R"({{"apps":[{}],"server":"{}","env":"{}","req":{}}})", list, server, env,
                     requests);
}

std::string FleetPayloadFactory::WriteEnvelope(int server, const std::string& env,
                                               std::string& out) const {
  // The variant count must be at least one, or the modulo divides by zero. Servers beyond it reuse
  // variants cyclically.
  const auto& fields = fields_[static_cast<size_t>(server) % fields_.size()];
  // out is cleared because the writer appends, which lets one string be reused across calls.
  out.clear();
  // A fixed boundary keeps the secure random source out of the load loop; it
  // cannot occur in metadata JSON or base64 text.
  platform::MultipartWriter writer(out, "fleetloadboundary0123456789abcdef0123456789abcdef");
  (void)writer.CreateFormField("metadata");
  const std::string name = ServerName(server);
  // Every envelope reports 1000 requests.
  writer.Write(fullMetadata_ ? MetadataJson(keys_, name, env, 1000)
                             : MinimalMetadataJson(keys_, name, env, 1000));
  // Field names are the app keys, in the order the fields were generated.
  for (size_t a = 0; a < keys_.size(); ++a) {
    (void)writer.CreateFormField(keys_[a]);
    writer.Write(fields[a]);
  }
  (void)writer.Close();
  // The returned Content-Type carries the fixed boundary the body was written with.
  return writer.FormDataContentType();
}

FleetEnvelope FleetPayloadFactory::Envelope(int server, const std::string& env) const {
  FleetEnvelope out;
  // The body is written straight into the result, and the Content-Type comes back from the same
  // call.
  out.contentType = WriteEnvelope(server, env, out.body);
  return out;
}

}  // namespace quarvel::testing
