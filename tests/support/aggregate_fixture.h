// Realistic daemon measurement aggregates for tests, benchmarks and load
// tools: services with operations carrying run-length histograms and
// downstream records, service downstream records, errors with stack traces
// and "server.host" annotations, deprecations and process groups.
//
// Names depend only on the shape options, values on the seed: aggregates of
// several seeds merge into the same services and operations, as the
// payloads of the servers of one application do.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel::testing {

struct AggregateFixtureOptions {
  int services = 3;
  int operationsPerService = 200;
  int histogramEntries = 40;  // run-length entries per operation histogram (about)
  int downstreamPerOperation = 3;
  int serviceDownstreams = 20;
  int errors = 30;
  int deprecations = 10;
  int processGroups = 2;
  uint64_t seed = 1;
  std::string serverHost = "web-1";
};

// The JSON text of one AggregatedMeasurements record.
std::string GenerateAggregateJson(const AggregateFixtureOptions& options = {});
// {"<key>": aggregate}: the JSON of one application's measurement field.
std::string GenerateMeasurementFieldJson(const std::string& apiKey,
                                         const AggregateFixtureOptions& options = {});
// The same, encoded as it travels (base64 of gzip).
std::string GenerateEncodedMeasurementField(const std::string& apiKey,
                                            const AggregateFixtureOptions& options = {});

}  // namespace quarvel::testing
