// The config cache: per server name, the last configuration record the
// backend sent for that server in reply to a measurement submission. The
// measurements endpoint hands it back to the server's daemons, the hub takes
// a missing entry as the sign of a new server, and trace batching reads an
// application's batch size from it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "wire/config_reply.h"

namespace quarvel {

// Owned by the config cache (updateConfigs writes, everyone reads); guarded
// by configsMutex, held only around the map access. A stored record is never
// changed afterwards, so readers keep the shared_ptr and read it unlocked.
// Entries are added or replaced, never removed.
extern std::unordered_map<std::string, std::shared_ptr<const ConfigResponse>> configs;
extern std::shared_mutex configsMutex;

// Stores the records of one backend reply to "/api/performance/proxy": a JSON
// object of server name -> ConfigResponse. Null members are skipped; each
// stored record gets SubmitInterval 60; the write lock is taken once per
// member. A reply that does not decode stores nothing (debug line).
void updateConfigs(std::string_view rawResponse);

// The cached record for a server, or null.
std::shared_ptr<const ConfigResponse> lookupConfig(const std::string& server);
bool hasConfig(const std::string& server);

// Stores one record under `server`, forcing SubmitInterval to 60.
void storeConfig(const std::string& server, ConfigResponse record);

// Tests only: empties the cache.
void clearConfigsForTesting();

}  // namespace quarvel
