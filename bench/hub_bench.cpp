// The hub's whole per-payload work on a known server, as its thread does it:
// config cache check, log line, decode, merge into the environment, storing
// the server record, and freeing the task and the decoded aggregate. The
// fields cycle through the fleet tool's 8 variants and 1,000 server records,
// so the steady state matches a fleet load run (compare with
// BM_DecodePayload + BM_MergeAggregate, which leave freeing out).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hub/orchestrator.h"
#include "platform/logger.h"
#include "support/fleet_payload.h"
#include "wire/json_codec.h"
#include "wire/server_metadata.h"

namespace {

using quarvel::AggregatedMeasurementsMap;
using quarvel::testing::FleetPayloadFactory;

void BM_ProcessMeasurementsTask(benchmark::State& state) {
  constexpr int kVariants = 8, kServers = 1000;
  const FleetPayloadFactory factory(1, kVariants, 1);
  std::vector<std::shared_ptr<const AggregatedMeasurementsMap>> servers;
  for (int s = 0; s < kServers; ++s) {
    auto record = std::make_shared<AggregatedMeasurementsMap>();
    if (!quarvel::FromJson(FleetPayloadFactory::MetadataJson(
                               factory.Keys(), FleetPayloadFactory::ServerName(s), "prod", 1000),
                           *record))
      throw std::runtime_error("metadata does not read");
    servers.push_back(std::move(record));
  }

  // The hub's log lines go to /dev/null: written, not shown.
  auto& logger = quarvel::platform::ProcessLogger();
  const int savedFd = logger.fd();
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  logger.SetFd(devNull);

  quarvel::HubSubmitters submitters;
  submitters.isKnownServer = [](const std::string&) { return true; };
  submitters.submitAggregations = [](auto&&...) {};
  submitters.submitNewServerWithMeasurements = [](auto&&...) {};
  {
    quarvel::Orchestrator hub({}, submitters);  // not started: this thread is its hub thread
    size_t n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      quarvel::MeasurementsOrchestrationTask task(
          factory.Keys()[0], factory.Field(n % kVariants, 0), servers[n % kServers]);
      ++n;
      state.ResumeTiming();
      if (!hub.ProcessMeasurementsOrchestrationTask(task)) state.SkipWithError("task failed");
      task = {};
    }
    state.counters["field_bytes"] = static_cast<double>(factory.Field(0, 0).size());
  }
  logger.SetFd(savedFd);
  close(devNull);
}
BENCHMARK(BM_ProcessMeasurementsTask)->Unit(benchmark::kMillisecond);

}  // namespace
