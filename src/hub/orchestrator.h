// The aggregation hub: one thread that owns all merged state. Request
// handlers wrap each application's payload field in a task and put it on one
// of two bounded queues; the hub decodes and merges them and, once a minute,
// hands every environment's aggregate and server records to a submission task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "delivery/submission.h"
#include "platform/blocking_queue.h"
#include "platform/result.h"
#include "platform/task_spawner.h"
#include "wire/api_key.h"

namespace quarvel {

struct AggregatedMeasurements;
struct AggregatedMeasurementsMap;
struct TraceMetadata;

// What a producer hands to the hub. Once queued the task belongs to the hub;
// the producer keeps only read access to the shared metadata record, which no
// one changes after queueing.
class OrchestrationTask {
 public:
  virtual ~OrchestrationTask() = default;
  virtual const quarvel::ApiKey& GetApiKey() const = 0;
  // The environment name from the task's metadata record ("" when absent).
  virtual const std::string& GetEnvironment() const = 0;
};

struct MeasurementsOrchestrationTask final : OrchestrationTask {
  quarvel::ApiKey ApiKey;
  std::string data;  // the application's field exactly as received
  // Shared by all tasks made from one request.
  std::shared_ptr<const AggregatedMeasurementsMap> Metadata;

  MeasurementsOrchestrationTask() = default;
  MeasurementsOrchestrationTask(quarvel::ApiKey apiKey, std::string d,
                                std::shared_ptr<const AggregatedMeasurementsMap> metadata)
      : ApiKey(std::move(apiKey)), data(std::move(d)), Metadata(std::move(metadata)) {}

  const quarvel::ApiKey& GetApiKey() const override { return ApiKey; }
  const std::string& GetEnvironment() const override;
};

struct TracesOrchestrationTask final : OrchestrationTask {
  quarvel::ApiKey ApiKey;
  std::string data;  // base64 of gzip of a JSON array of traces
  // The daemon's trace metadata, shared by all tasks made from one request.
  std::shared_ptr<const TraceMetadata> Metadata;

  TracesOrchestrationTask() = default;
  TracesOrchestrationTask(quarvel::ApiKey apiKey, std::string d,
                          std::shared_ptr<const TraceMetadata> metadata)
      : ApiKey(std::move(apiKey)), data(std::move(d)), Metadata(std::move(metadata)) {}

  const quarvel::ApiKey& GetApiKey() const override { return ApiKey; }
  const std::string& GetEnvironment() const override;
};

struct Environment {
  // Never null: a fresh aggregate at creation and at every tick.
  std::unique_ptr<AggregatedMeasurements> Measurements;
  ServerMetadatas Servers;

  Environment();
  ~Environment();
  Environment(Environment&&) noexcept;
  Environment& operator=(Environment&&) noexcept;
};

struct Application {
  std::map<std::string, Environment> Environments;
};

// The calls a tick and a new-server payload make; replaced by tests.
struct HubSubmitters {
  // Runs on a submission task; owns what it is given.
  std::function<void(std::string environment, ServerMetadatas metadatas, Aggregates aggregates,
                     int64_t delayMs)>
      submitAggregations;
  std::function<void(AggregatedMeasurementsMap server, ApiKey application,
                     std::string rawMeasurements)>
      submitNewServerWithMeasurements;
  // Whether the config cache holds an entry for the server.
  std::function<bool(const std::string& server)> isKnownServer;

  // The real submissions and config cache.
  static HubSubmitters Default();
};

struct OrchestratorSettings {
  std::chrono::milliseconds tickPeriod{60000};
  int64_t submissionSpacingMs = 50;  // delay step between one tick's submissions
  size_t queueCapacity = 100;
};

class Orchestrator {
 public:
  Orchestrator(OrchestratorSettings settings, HubSubmitters submitters);
  // Only for tests: stops the hub thread (pending tasks are dropped) and waits
  // for running submissions. The process-wide hub is never destroyed.
  ~Orchestrator();

  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Producers put here; Put blocks while the queue is full.
  platform::BlockingQueue<std::unique_ptr<MeasurementsOrchestrationTask>> measurementsIn;
  platform::BlockingQueue<std::unique_ptr<TracesOrchestrationTask>> tracesIn;

  // Starts Run on a thread of its own; the minute clock starts now.
  void Start();

  // The hub loop; runs until the object is destroyed.
  void Run();

  // Called once the server stopped taking requests: the hub takes every task
  // still queued, then hands each environment to a submission at once (no
  // spacing), and this waits for all submissions until `deadline`. Safe from
  // any thread. Returns true when everything finished in time.
  bool FlushForShutdown(std::chrono::steady_clock::time_point deadline);

  // Waits until no submission task is queued or running, or until `deadline`.
  bool WaitForSubmissions(std::chrono::steady_clock::time_point deadline) {
    return spawner_.WaitIdle(deadline);
  }

  // Handling of one task; called on the hub thread only. The task's `data`
  // may be moved out.
  platform::Status ProcessMeasurementsOrchestrationTask(MeasurementsOrchestrationTask& task);
  platform::Status ProcessTracesOrchestrationTask(TracesOrchestrationTask& task);

  // Hands every environment over; `spacingMs` is the delay step.
  void Tick(int64_t spacingMs);

  // Owned by the hub thread alone; no lock. Tests read it only while the hub
  // thread is not running.
  std::map<ApiKey, Application> Applications;

 private:
  Application& getOrCreateApplication(const OrchestrationTask& task);
  Environment& getOrCreateEnvironment(const OrchestrationTask& task, Application& application);
  void loop();
  void drainQueues();

  OrchestratorSettings settings_;
  HubSubmitters submitters_;
  // Control requests (shutdown flush, stop), run on the hub thread.
  platform::BlockingQueue<std::function<void()>> control_{16};
  bool stop_ = false;  // hub thread only
  platform::TaskSpawner spawner_;  // submission tasks
  std::thread thread_;
};

// Merges `aggregate` into `measurements` and returns the result: `aggregate`
// itself when `measurements` is null, else `measurements` (so its kept traces
// stay with it).
std::unique_ptr<AggregatedMeasurements> mergeMeasurements(
    std::unique_ptr<AggregatedMeasurements> measurements,
    std::unique_ptr<AggregatedMeasurements> aggregate);

// The process-wide hub, created and started on first call (exactly once, also
// when called from many threads at once).
Orchestrator& getOrchestrator();
// The settings the process-wide hub is created with; set by start-up or
// tests before the first getOrchestrator call.
void SetOrchestratorSettings(OrchestratorSettings settings, HubSubmitters submitters);
// The process-wide hub if it exists, without creating it.
Orchestrator* existingOrchestrator();

// Shutdown step after the server stopped taking requests: flushes the
// process-wide hub (if it was ever created) and waits for its submissions
// until `deadline`. Logs and returns false when time ran out.
bool FlushHubForShutdown(std::chrono::steady_clock::time_point deadline);

}  // namespace quarvel
