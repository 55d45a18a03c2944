// Daemon measurement envelopes for a simulated fleet: every server posts one
// envelope with a metadata record of its own and one realistic aggregate per
// application (from a few pre-encoded variants, so that large fleets are
// quick to build).
#pragma once

#include <string>
#include <vector>

#include "support/aggregate_fixture.h"

namespace quarvel::testing {

struct FleetEnvelope {
  std::string body;
  std::string contentType;
};

class FleetPayloadFactory {
 public:
  FleetPayloadFactory(int apps, int variants, uint64_t seed,
                      AggregateFixtureOptions shape = AggregateFixtureOptions{});

  // The next server's envelope (variants are used in turn).
  FleetEnvelope Envelope(const std::string& server, const std::string& env);
  const std::vector<std::string>& Keys() const { return keys_; }

  // A daemon's metadata record as JSON, with a realistic debug block.
  static std::string MetadataJson(const std::vector<std::string>& apps, const std::string& server,
                                  const std::string& env, int64_t requests);

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<std::string>> fields_;  // [variant][app], encoded
  size_t next_ = 0;
};

}  // namespace quarvel::testing
