/*
 * Builds and posts the proxy's submissions to the backend route kProxyRoute. submitAggregations
 * writes each application's aggregate as one multipart field, while
 * submitNewServerWithMeasurements forwards one raw field as received. Both then build the proxy's
 * metadata record with newMetadata, write it as JSON, post the multipart body through the
 * process-wide sender, and pass the reply body to updateConfigs. newMetadata attaches the
 * certificate file until one read succeeds, tracked in sentCert, and folds the proxy host's own
 * daemon record into the proxy's record.
 */
#include "delivery/submission.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "delivery/sender.h"
#include "delivery/submission_codec.h"
#include "platform/guarded_task.h"
#include "platform/logger.h"
#include "wire/config.h"
#include "wire/config_cache.h"
#include "wire/proxy_debug_info.h"

namespace quarvel {

using platform::debugLog;
using platform::ProcessLogger;

// Stored only after a read succeeded, so a missing or unreadable certificate file is tried again
// for every later metadata record.
std::atomic<bool> sentCert{false};

namespace {

constexpr std::string_view kProxyRoute = "/api/performance/proxy";

// Counted once, when the process starts.
const int kCpusAtStart = [] {
  // Prefers the process's CPU affinity mask, so a process pinned to 2 of 8 cores reports 2. If the
  // call fails it uses hardware_concurrency, whose 0 for unknown becomes 1.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}();

// Reads in binary mode so the bytes come back unchanged. A failed open is reported as kNotFound
// whatever errno holds, while a stream error during the read gives a generic failure.
platform::Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Fail("open " + path + ": " + std::strerror(errno), platform::ErrorKind::kNotFound);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return platform::Fail("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

}  // namespace

// Maps compile-time target macros to the names sent as the arch variable; a target none of them
// match reports unknown.
std::string processorArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

int logicalProcessorsAtStart() { return kCpusAtStart; }

Metadata newMetadata(const std::string& environment, ServerMetadatas& servers,
                     const std::vector<ApiKey>& applications) {
  Metadata md;
  md.Applications = applications;
  md.Server = conf.Hostname;
  md.ServerType = SERVER_TYPE_PROXY;
  md.Environment = environment;
  md.Variables.emplace();

  if (!sentCert.load()) {
    auto cert = readWholeFile(conf.CertFile);
    if (!cert) {
      ProcessLogger().Printf("Could not read certificate file to send it to backend: {}\n",
                             cert.error().message);
    } else {
      md.Certificate = std::move(*cert);
      sentCert.store(true);
    }
  }

  // Holds the count of the latest record built, not a running total; each call overwrites it.
  debugInfo.ApplicationsTotal.store(static_cast<uint32_t>(applications.size()));

  auto& vars = *md.Variables;
  vars["os"] = platformOs;
  vars["arch"] = processorArchitecture();
  vars["cpu"] = std::to_string(logicalProcessorsAtStart());

  // The daemon on the proxy's own host reports as part of the proxy.
  if (auto own = servers.find(conf.Hostname); own != servers.end()) {
    // A null record for the proxy's own host changes nothing here but is still erased below.
    if (own->second) {
      const AggregatedMeasurementsMap& daemon = *own->second;
      // 2 + 1 gives 3, marking a host that is both proxy and daemon.
      md.ServerType = SERVER_TYPE_PROXY + SERVER_TYPE_DAEMON;
      // Written after os, arch and cpu, so a daemon variable of the same name replaces the proxy's
      // own value. The daemon's environment likewise replaces the caller's.
      if (daemon.Variables)
        for (const auto& [k, v] : *daemon.Variables) vars[k] = v;
      md.Apps = daemon.Apps;
      md.Environment = daemon.Environment;
      md.DebugInfo.Daemon = daemon.DebugInfo;
    }
    // Removed so the proxy's own host is not listed again under Servers.
    servers.erase(own);
  }

  md.DebugInfo.Proxy = debugInfo;  // copying takes a snapshot of the counters

  // Servers is always present, possibly empty. A null record becomes a default-constructed Box
  // instead of being skipped, so every remaining server name is listed.
  md.Servers.emplace();
  for (const auto& [name, record] : servers) {
    if (record) {
      md.Servers->emplace(name, Box<AggregatedMeasurementsMap>(*record));
    } else {
      md.Servers->emplace(name, Box<AggregatedMeasurementsMap>());
    }
  }
  return md;
}

// Skips null aggregates and aggregates whose JSON cannot be written, so the result can hold fewer
// keys than the input.
std::map<ApiKey, std::string> serializeAggregates(Aggregates& aggregates) {
  std::map<ApiKey, std::string> parts;
  for (const auto& [key, measurements] : aggregates) {
    if (!measurements) continue;
    auto json = submission_codec::aggregatePartJson(key, *measurements);
    if (!json) {
      debugLog("failed to marshal aggregate: {}\n", json.error().message);
      continue;
    }
    parts.emplace(key, std::move(*json));
  }
  return parts;
}

void submitAggregations(std::string environment, ServerMetadatas metadatas, Aggregates aggregates,
                        int64_t delay, const TraceSubmitter& traces) {
  platform::RunGuardedTask("submitAggregations", [&] {
    // Staggers one tick's submissions. With a 50 ms spacing the third environment waits 100 ms.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // Traces go out before the measurements, and only when resampling is on and a trace submitter
    // was handed in.
    if (conf.ResampleTraces && traces) traces(environment, aggregates);

    // Only keys that serialized are listed as applications, so the metadata never names an
    // application without a field.
    auto parts = serializeAggregates(aggregates);
    std::vector<ApiKey> applications;
    applications.reserve(parts.size());
    for (const auto& [key, _] : parts) applications.push_back(key);

    Metadata md = newMetadata(environment, metadatas, applications);
    auto mdJson = submission_codec::metadataJson(md);
    if (!mdJson) {
      debugLog("failed to marshal metadata for monitoring data: {}\n", mdJson.error().message);
      return;
    }
    // Each source is cleared right after its contents are copied on, so the serialized text is not
    // held twice while Send blocks.
    MultipartParts fields(parts.begin(), parts.end());
    parts.clear();
    MultipartBody body = sender->GenerateMultipartBody(*mdJson, fields, true);
    fields.clear();
    // Send does not copy the payload; the local body outlives the call, which keeps that rule.
    auto reply = sender->Send(body.Body, kProxyRoute, {{"Content-Type", body.ContentType}});
    if (!reply) {
      ProcessLogger().Printf(
          "failed to send monitoring data with {} entries to quarvel backend due to error: {}\n",
          aggregates.size(), reply.error().message);
      return;
    }
    updateConfigs(*reply);
  });
}

void submitNewServerWithMeasurements(AggregatedMeasurementsMap server, ApiKey application,
                                     std::string rawMeasurements) {
  platform::RunGuardedTask("submitNewServerWithMeasurements", [&] {
    MultipartParts parts;
    parts.emplace(application, std::move(rawMeasurements));
    ServerMetadatas metadatas;
    // Copied first because server is moved into the shared record on the next line.
    const std::string environment = server.Environment;
    const std::string name = server.Server;
    // Keyed by the server's own name, so when it is the proxy's host, newMetadata folds it in as
    // the daemon record.
    metadatas.emplace(name, std::make_shared<const AggregatedMeasurementsMap>(std::move(server)));

    Metadata md = newMetadata(environment, metadatas, {application});
    auto mdJson = submission_codec::metadataJson(md);
    if (!mdJson) {
      debugLog("failed to marshal metadata: {}\n", mdJson.error().message);
      return;
    }
    // Passes false where submitAggregations passes true, so the raw field goes out as received.
    MultipartBody body = sender->GenerateMultipartBody(*mdJson, parts, false);
    auto reply = sender->Send(body.Body, kProxyRoute, {{"Content-Type", body.ContentType}});
    if (!reply) {
      debugLog("failed to send performance data for new server: {}\n", reply.error().message);
      return;
    }
    updateConfigs(*reply);
  });
}

}  // namespace quarvel
