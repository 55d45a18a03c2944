// The proxy's own debug facts, sent with every measurement submission.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quarvel {

struct ProxyDebugInfo {
  // Counters: changed and read only atomically, from any thread.
  std::atomic<uint32_t> ApplicationsTotal{0};
  std::atomic<uint32_t> MonitoringPayloads{0};
  std::atomic<uint32_t> TracingPayloads{0};
  // Written once by start-up before serving starts; read-only afterwards.
  int64_t ProxyStartupTime = 0;
  std::string ProxyVersion;
  int64_t ProxyCertificateExpirationTime = 0;
  bool ProxyCertificateReadError = false;

  ProxyDebugInfo() = default;
  // A copy is a snapshot: the counters by atomic loads, the rest copied.
  ProxyDebugInfo(const ProxyDebugInfo& o) { *this = o; }
  ProxyDebugInfo& operator=(const ProxyDebugInfo& o) {
    ApplicationsTotal.store(o.ApplicationsTotal.load());
    MonitoringPayloads.store(o.MonitoringPayloads.load());
    TracingPayloads.store(o.TracingPayloads.load());
    ProxyStartupTime = o.ProxyStartupTime;
    ProxyVersion = o.ProxyVersion;
    ProxyCertificateExpirationTime = o.ProxyCertificateExpirationTime;
    ProxyCertificateReadError = o.ProxyCertificateReadError;
    return *this;
  }
};

extern ProxyDebugInfo debugInfo;

}  // namespace quarvel
