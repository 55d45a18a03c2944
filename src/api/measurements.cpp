/*
 * Reads a daemon's multipart measurements upload, checks and decodes its metadata field, and
 * queues one hub task per listed application, each task sharing the decoded record read-only. Once
 * the metadata is accepted, the reply is always 200 with the server's cached configuration as
 * JSON, or a default one. handleMeasurements runs under the route's guard name.
 */
#include "api/measurements.h"

#include <map>
#include <memory>

#include "api/front.h"
#include "api/task_hub.h"
#include "platform/guard.h"
#include "platform/logger.h"
#include "wire/config_cache.h"
#include "wire/json_codec.h"
#include "wire/proxy_debug_info.h"
#include "wire/server_metadata.h"

namespace quarvel {

platform::FormLimits measurementsFormLimits() { return platform::FormLimits{}; }

std::string trimServerQuotes(std::string_view server) {
  // Strips any run of either quote from each end and keeps inner quotes: "'web'" gives web, and an
  // all-quote or empty input gives an empty string.
  auto isQuote = [](char c) { return c == '\'' || c == '"'; };
  while (!server.empty() && isQuote(server.front())) server.remove_prefix(1);
  while (!server.empty() && isQuote(server.back())) server.remove_suffix(1);
  return std::string(server);
}

namespace {

void handleMeasurements(platform::ResponseWriter& w, platform::Request& r) {
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");

  platform::EmptyBody noBody;
  // Stays empty when the body cannot be opened as multipart or the form fails to parse, so both
  // cases end in the same 400.
  std::optional<platform::MultipartForm> form;
  if (auto reader = platform::OpenMultipart(r.headers.Value("Content-Type"),
                                            r.body ? *r.body : noBody, false)) {
    if (auto parsed = platform::ParseMultipartForm(**reader, measurementsFormLimits()))
      form = std::move(*parsed);
  }
  if (!form) {
    sendErrorResponse(w, 400, "Request is not multipart.");
    return;
  }

  const std::string* metadataField = form->FirstValue("metadata");
  if (!metadataField || metadataField->empty()) {
    sendErrorResponse(w, 400, "Metadata not provided.");
    return;
  }
  auto metadata = std::make_shared<AggregatedMeasurementsMap>();
  if (auto st = FromJson(*metadataField, *metadata); !st) {
    platform::debugLog("failed to unmarshal metadata: {}\n", st.error().message);
    sendErrorResponse(w, 400, "Metadata is not valid.");
    return;
  }
  // Trimmed before the config lookup below, so the lookup uses the bare name.
  metadata->Server = trimServerQuotes(metadata->Server);
  // The version is stored under "dv" only when the request carries one, and Variables is created
  // if the daemon sent none.
  if (auto version = getDaemonVersion(r); !version.empty()) {
    if (!metadata->Variables) metadata->Variables.emplace();
    (*metadata->Variables)["dv"] = std::move(version);
  }
  debugInfo.MonitoringPayloads.fetch_add(1);

  // The record is shared read-only with the hub from here on.
  std::shared_ptr<const AggregatedMeasurementsMap> shared = metadata;
  if (shared->Apps) {
    // A field is moved into the task of its key's last listing and copied
    // for earlier ones (a key listed twice is queued twice).
    std::map<std::string_view, size_t> remaining;
    // Example: Apps [a, b, a] counts a=2 and b=1. The first a gets a copy and the second a gets
    // the moved field, because moving empties the form's value. A missing or empty field is
    // skipped.
    for (const auto& key : *shared->Apps) ++remaining[key];
    for (const auto& key : *shared->Apps) {
      bool last = --remaining[key] == 0;
      std::string* field = form->FirstValue(key);
      if (!field || field->empty()) continue;
      std::string data = last ? std::move(*field) : *field;
      handlerHub().measurementsIn.Put(
          std::make_unique<MeasurementsOrchestrationTask>(key, std::move(data), shared));
    }
  }

  // Looked up even when no task was queued. A miss sends a default record with only SubmitInterval
  // set to 10.
  auto cached = lookupConfig(shared->Server);
  std::string body;
  if (cached) {
    body = ToJson(*cached);
  } else {
    ConfigResponse fallback;
    fallback.SubmitInterval = 10;
    body = ToJson(fallback);
  }
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

void multipartMeasurementsController(platform::ResponseWriter& w, platform::Request& r) {
  platform::Guard("multipartMeasurementsController", [&] { handleMeasurements(w, r); });
}

}  // namespace quarvel
