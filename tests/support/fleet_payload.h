// Daemon measurement envelopes for a simulated fleet: every server posts one
// envelope with a metadata record of its own and one realistic aggregate per
// application (from a few pre-encoded variants, so that large fleets are
// quick to build).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aggregate_fixture.h"

namespace quarvel::testing {

struct FleetEnvelope {
  std::string body;
  std::string contentType;
};

// A few services and operations, no errors: a payload of about a kilobyte,
// for measuring the front rather than the hub.
AggregateFixtureOptions SmallAggregateShape();

class FleetPayloadFactory {
 public:
  // `fullMetadata`: the daemon's whole metadata record (about 8 KB, with its
  // debug block and two PHP descriptions); otherwise only the fields that
  // route a payload (apps, server, env, req).
  FleetPayloadFactory(int apps, int variants, uint64_t seed,
                      AggregateFixtureOptions shape = AggregateFixtureOptions{},
                      bool fullMetadata = true);

  // The envelope of server number `server` (its variant is server % variants);
  // the same number always gives the same body up to the boundary.
  FleetEnvelope Envelope(int server, const std::string& env) const;
  // Appends the envelope to `out` (cleared first) and returns its content type.
  std::string WriteEnvelope(int server, const std::string& env, std::string& out) const;

  const std::vector<std::string>& Keys() const { return keys_; }
  // The encoded field (base64 of gzip) of application `app` in `variant`.
  const std::string& Field(size_t variant, size_t app) const { return fields_[variant][app]; }
  static std::string ServerName(int server);

  // A daemon's metadata record as JSON, with a realistic debug block.
  static std::string MetadataJson(const std::vector<std::string>& apps, const std::string& server,
                                  const std::string& env, int64_t requests);
  // Only the fields that route a payload.
  static std::string MinimalMetadataJson(const std::vector<std::string>& apps,
                                         const std::string& server, const std::string& env,
                                         int64_t requests);

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<std::string>> fields_;  // [variant][app], encoded
  bool fullMetadata_;
};

}  // namespace quarvel::testing
