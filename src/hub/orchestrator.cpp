/*
 * Runs the aggregation hub. One thread waits on a ticker, two task queues and a control queue, and
 * acts on whichever is ready. Measurement tasks from servers with a cached config are decoded and
 * merged into their environment together with the server's record. Tasks from other servers are
 * forwarded raw on a spawned task. Trace tasks are decoded and added to the environment's
 * aggregate. Each tick swaps every environment's aggregate and records for fresh ones and spawns a
 * staggered submission for each. Shutdown flushing and stopping run as control requests, so all
 * state stays on the hub thread.
 */
#include "hub/orchestrator.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "hub/wire_calls.h"
#include "platform/guarded_task.h"
#include "platform/logger.h"
#include "platform/memory.h"
#include "wire/aggregate.h"
#include "wire/aggregate_merge.h"
#include "wire/aggregate_new.h"
#include "wire/envelope.h"
#include "wire/proxy_debug_info.h"
#include "wire/server_metadata.h"
#include "wire/trace.h"

namespace quarvel {

using platform::ProcessLogger;

namespace {
// Returned by reference for tasks without metadata, so it must outlive every caller, which a
// namespace-level object does.
const std::string kEmpty;
}  // namespace

const std::string& MeasurementsOrchestrationTask::GetEnvironment() const {
  return Metadata ? Metadata->Environment : kEmpty;
}

const std::string& TracesOrchestrationTask::GetEnvironment() const {
  return Metadata ? Metadata->Environment : kEmpty;
}

// Starts with an empty aggregate so merges and AddTraces can dereference Measurements without a
// null check.
Environment::Environment() : Measurements(std::make_unique<AggregatedMeasurements>(NewAggregatedMeasurements())) {}
Environment::~Environment() = default;
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

std::unique_ptr<AggregatedMeasurements> mergeMeasurements(
    std::unique_ptr<AggregatedMeasurements> measurements,
    std::unique_ptr<AggregatedMeasurements> aggregate) {
  // With nothing to merge into, aggregate itself is kept. Otherwise its contents are moved into
  // measurements and it is freed on return.
  if (!measurements) return aggregate;
  Merge(*measurements, std::move(*aggregate));
  return measurements;
}

Orchestrator::Orchestrator(OrchestratorSettings settings, HubSubmitters submitters)
    : measurementsIn(settings.queueCapacity),
      tracesIn(settings.queueCapacity),
      settings_(settings),
      submitters_(std::move(submitters)) {}

Orchestrator::~Orchestrator() {
  if (thread_.joinable()) {
    // Sent as a request because stop_ is touched only on the hub thread. The loop sees it right
    // after running the request and exits without taking more tasks.
    control_.Put([this] { stop_ = true; });
    thread_.join();
  }
  // spawner_ waits for running submissions in its own destructor.
}

void Orchestrator::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Orchestrator::Run() {
  platform::RunGuardedTask("orchestrator", [this] { loop(); });
}

void Orchestrator::loop() {
  {
    platform::WaitSet waitSet;
    platform::Ticker ticker(settings_.tickPeriod);
    // The list order gives the case numbers below: 0 ticker, 1 measurements, 2 traces, 3 control.
    platform::Selector selector(waitSet, {&ticker, &measurementsIn, &tracesIn, &control_});
    while (!stop_) {
      switch (selector.Wait()) {
        case 0:
          ticker.Take();
          Tick(settings_.submissionSpacingMs);
          break;
        case 1:
          // An empty TryTake does nothing and the loop waits again. A failed task is dropped;
          // decode failures are logged inside the handler.
          if (auto task = measurementsIn.TryTake()) (void)ProcessMeasurementsOrchestrationTask(**task);
          break;
        case 2:
          if (auto task = tracesIn.TryTake()) (void)ProcessTracesOrchestrationTask(**task);
          break;
        case 3:
          if (auto request = control_.TryTake()) (*request)();
          break;
      }
    }
  }
}

Application& Orchestrator::getOrCreateApplication(const OrchestrationTask& task) {
  // operator[] adds a default entry, so the first task of an API key registers its application.
  return Applications[task.GetApiKey()];
}

Environment& Orchestrator::getOrCreateEnvironment(const OrchestrationTask& task,
                                                  Application& application) {
  // Tasks without metadata fall into the environment named by the empty string.
  return application.Environments[task.GetEnvironment()];
}

platform::Status Orchestrator::ProcessMeasurementsOrchestrationTask(
    MeasurementsOrchestrationTask& task) {
  Application& application = getOrCreateApplication(task);
  Environment& environment = getOrCreateEnvironment(task, application);
  // Checked after the lookups, so a task without metadata still leaves its application and
  // environment entries behind.
  if (!task.Metadata) return platform::Fail("measurements task without metadata");
  const AggregatedMeasurementsMap& md = *task.Metadata;

  // A server with no cached config is not merged, and its record is not kept for the tick. Its raw
  // field goes to the backend on its own task.
  if (!submitters_.isKnownServer(md.Server)) {
    ProcessLogger().Printf("incoming-measurements-new-server application={} server={} env={} requests={}",
                           task.ApiKey.Anonymized(), md.Server, md.Environment, md.Requests);
    // The record is copied and the raw data moved into the closure, so the task can be destroyed
    // before the submission runs.
    spawner_.Spawn([submit = submitters_.submitNewServerWithMeasurements, server = md,
                    key = task.ApiKey, raw = std::move(task.data)]() mutable {
      submit(std::move(server), std::move(key), std::move(raw));
    });
    return {};
  }

  ProcessLogger().Printf("incoming-measurements application={} server={} env={} requests={}\n",
                         task.ApiKey.Anonymized(), md.Server, md.Environment, md.Requests);
  auto decoded = hubwire::decodeMeasurements(task.ApiKey, task.data);
  if (!decoded) {
    platform::debugLog("Failed to decode measurements of application {}: {}\n",
                       task.ApiKey.Anonymized(), decoded.error().message);
    return platform::Fail(decoded.error());
  }
  // Merged into the existing aggregate, which keeps the traces already added this minute.
  environment.Measurements =
      mergeMeasurements(std::move(environment.Measurements), std::move(*decoded));
  // Replaces any earlier record of this server, so the tick sends each server's latest record. The
  // pointer is shared, not copied.
  environment.Servers[md.Server] = task.Metadata;
  return {};
}

platform::Status Orchestrator::ProcessTracesOrchestrationTask(TracesOrchestrationTask& task) {
  Application& application = getOrCreateApplication(task);
  Environment& environment = getOrCreateEnvironment(task, application);
  // The server name is only logged; traces are handled alike whether or not the server has a
  // config.
  const std::string& server = task.Metadata ? task.Metadata->Server : kEmpty;
  ProcessLogger().Printf("incoming-traces application={} server={} env={}",
                         task.ApiKey.Anonymized(), server, task.GetEnvironment());

  // The payload is base64 of gzip of JSON; this unwraps it before the traces are parsed.
  auto json = decodeDaemonPayloadPart(task.data);
  if (!json) {
    platform::debugLog("Failed to decode traces from daemon payload: {}\n", json.error().message);
    return platform::Fail(json.error());
  }
  auto profiles = hubwire::readProfiles(*json);
  if (!profiles) {
    platform::debugLog("Couldn't process and merge profiles: {}\n", profiles.error().message);
    return platform::Fail(profiles.error());
  }
  // Added to the same aggregate the measurements merge into, so they leave with the next tick.
  AddTraces(*environment.Measurements, std::move(*profiles));
  return {};
}

void Orchestrator::Tick(int64_t spacingMs) {
  // What the last minute's submissions freed goes back to the system before
  // this minute's allocate again, so the resident size does not ratchet up.
  platform::ReturnFreedMemory();
  int64_t environments = 0, servers = 0, requests = 0, delay = 0;
  for (auto& [apiKey, application] : Applications) {
    for (auto& [name, environment] : application.Environments) {
      // A moved-from map is valid but unspecified, hence the explicit reset before new records
      // arrive.
      ServerMetadatas metadatas = std::move(environment.Servers);
      environment.Servers = {};
      for (const auto& [server, record] : metadatas) {
        ++servers;
        // Dereferenced without a check because only the merge path stores records, after it
        // checked the metadata.
        requests += record->Requests;
      }
      Aggregates aggregates;
      // The aggregate moves into the submission and is replaced at once, keeping Environment's
      // never-null rule. Every known environment is submitted each tick, even one that received
      // nothing.
      aggregates.emplace(apiKey, std::move(environment.Measurements));
      environment.Measurements = std::make_unique<AggregatedMeasurements>(NewAggregatedMeasurements());
      spawner_.Spawn([submit = submitters_.submitAggregations, env = name,
                      metadatas = std::move(metadatas), aggregates = std::move(aggregates),
                      delay]() mutable {
        submit(std::move(env), std::move(metadatas), std::move(aggregates), delay);
      });
      ++environments;
      // Grows across all applications. With 50 ms the first submission goes at once and the fourth
      // waits 150 ms.
      delay += spacingMs;
    }
  }
  ProcessLogger().Printf(
      "submit-aggregations applications={} environments={} servers={} requests={} "
      "measurements-startup={} traces-startup={}",
      Applications.size(), environments, servers, requests, debugInfo.MonitoringPayloads.load(),
      debugInfo.TracingPayloads.load());
}

// Takes from both queues in turn until a pass finds both empty.
void Orchestrator::drainQueues() {
  for (;;) {
    bool any = false;
    if (auto task = measurementsIn.TryTake()) {
      (void)ProcessMeasurementsOrchestrationTask(**task);
      any = true;
    }
    if (auto task = tracesIn.TryTake()) {
      (void)ProcessTracesOrchestrationTask(**task);
      any = true;
    }
    if (!any) return;
  }
}

bool Orchestrator::FlushForShutdown(std::chrono::steady_clock::time_point deadline) {
  // Shared so the promise stays alive when this call times out before the hub runs the request.
  auto handedOver = std::make_shared<std::promise<void>>();
  auto done = handedOver->get_future();
  control_.Put([this, handedOver] {
    drainQueues();
    Tick(0);
    handedOver->set_value();
  });
  // Both waits share the one deadline, so the whole call ends by it.
  if (done.wait_until(deadline) != std::future_status::ready) return false;
  return spawner_.WaitIdle(deadline);
}

namespace {
std::mutex settingsMutex;  // guards pendingSettings/pendingSubmitters before creation
OrchestratorSettings pendingSettings;
std::optional<HubSubmitters> pendingSubmitters;
std::atomic<Orchestrator*> theOrchestrator{nullptr};  // set once, never cleared
std::once_flag createOnce;
}  // namespace

void SetOrchestratorSettings(OrchestratorSettings settings, HubSubmitters submitters) {
  std::lock_guard lock(settingsMutex);
  pendingSettings = settings;
  pendingSubmitters = std::move(submitters);
}

Orchestrator& getOrchestrator() {
  std::call_once(createOnce, [] {
    OrchestratorSettings settings;
    HubSubmitters submitters;
    {
      std::lock_guard lock(settingsMutex);
      settings = pendingSettings;
      // Read once under the lock; settings set after creation have no effect. Without stored
      // submitters the real ones are used.
      submitters = pendingSubmitters ? *pendingSubmitters : HubSubmitters::Default();
    }
    // Lives until the process ends; never destroyed.
    auto* hub = new Orchestrator(settings, std::move(submitters));
    hub->Start();
    // Stored after Start. call_once makes concurrent callers wait until this returns, so the load
    // below never sees null.
    theOrchestrator.store(hub);
  });
  return *theOrchestrator.load();
}

Orchestrator* existingOrchestrator() { return theOrchestrator.load(); }

bool FlushHubForShutdown(std::chrono::steady_clock::time_point deadline) {
  Orchestrator* hub = existingOrchestrator();
  // A hub that was never created holds nothing to flush, and checking does not create one.
  if (!hub) return true;
  if (hub->FlushForShutdown(deadline)) return true;
  ProcessLogger().Printf("Measurement submissions did not finish before the shutdown limit");
  return false;
}

}  // namespace quarvel
