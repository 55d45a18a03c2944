// What the hub holds for a fleet's server metadata in one minute: each
// server's record, read from a daemon's full metadata JSON as the
// measurements endpoint reads it, and shared by the environments of every
// application the server listed (as the hub's server maps hold it).
//
// bytes_retained is the growth of the heap (glibc's allocated plus mapped
// bytes, so allocator overhead is counted) while the records are held.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "delivery/submission.h"
#include "support/fleet_payload.h"
#include "wire/json_codec.h"
#include "wire/server_metadata.h"

namespace {

int64_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

void BM_RetainServerMetadata(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  const int apps = static_cast<int>(state.range(1));
  std::vector<std::string> keys;
  for (int a = 0; a < apps; ++a) keys.push_back("fl_FleetApp" + std::to_string(a) + "Key");
  double jsonBytes = 0;
  int64_t retained = 0;
  for (auto _ : state) {
    std::vector<quarvel::ServerMetadatas> environments(static_cast<size_t>(apps));
    const int64_t before = HeapInUse();
    for (int s = 0; s < servers; ++s) {
      const std::string name = quarvel::testing::FleetPayloadFactory::ServerName(s);
      const std::string json =
          quarvel::testing::FleetPayloadFactory::MetadataJson(keys, name, "prod", 1000);
      jsonBytes += static_cast<double>(json.size());
      auto record = std::make_shared<quarvel::AggregatedMeasurementsMap>();
      if (!quarvel::FromJson(json, *record)) throw std::runtime_error("metadata does not read");
      std::shared_ptr<const quarvel::AggregatedMeasurementsMap> shared = std::move(record);
      for (auto& servers : environments) servers[name] = shared;
    }
    retained = HeapInUse() - before;
    benchmark::DoNotOptimize(environments);
  }
  state.counters["servers"] = servers;
  state.counters["bytes_retained"] = static_cast<double>(retained);
  state.counters["bytes_per_server"] = static_cast<double>(retained) / servers;
  state.counters["json_bytes_per_server"] =
      jsonBytes / static_cast<double>(state.iterations()) / servers;
}
BENCHMARK(BM_RetainServerMetadata)->Args({10000, 2})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
