// The proxy's own metadata record, sent in the "metadata" field of every
// measurement submission, and its debug block.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "wire/api_key.h"
#include "wire/proxy_debug_info.h"
#include "wire/server_metadata.h"
#include "wire/wire_types.h"

namespace quarvel {

// The proxy's debug counters followed by those of the daemon on its own host,
// both written at one level (neither has a key of its own). Copying
// ProxyDebugInfo snapshots its counters.
struct MixedDebugInfo {
  ProxyDebugInfo Proxy;
  DaemonDebugInfo Daemon;
};

struct Metadata {
  List<ApiKey> Applications;                                   // "upstream_apps"
  List<ApiKey> Apps;                                           // "apps"
  std::string Server;                                          // "server"
  int64_t ServerType = 0;                                      // "server_type"
  StringMap<Box<AggregatedMeasurementsMap>> Servers;           // "upstream_servers"
  std::string Environment;                                     // "env"
  StringMap<std::string> Variables;                            // "vars"
  MixedDebugInfo DebugInfo;                                    // "debug"
  std::string Certificate;                                     // "certificate", omit if empty
};

}  // namespace quarvel
