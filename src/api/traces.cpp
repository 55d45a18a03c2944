/*
 * Serves the two trace routes. The multipart route checks the daemon version first. When
 * conf.ResampleTraces is set, it unpacks the parts and queues one traces task per listed
 * application. Otherwise it rebuilds the body part by part under a fresh boundary, decoding the
 * metadata on the way, posts it to the backend and answers with the backend's reply. The
 * single-trace route relays a raw body with six of the daemon's headers. Parts are read through
 * nextNamedPart and readPart, which log part failures.
 */
#include "api/traces.h"

#include <algorithm>
#include <memory>

#include "api/front.h"
#include "api/task_hub.h"
#include "delivery/sender.h"
#include "platform/guard.h"
#include "platform/logger.h"
#include "platform/multipart_writer.h"
#include "wire/config.h"
#include "wire/json_codec.h"
#include "wire/proxy_debug_info.h"

namespace quarvel {

using platform::Error;
using platform::ErrorKind;
using platform::MultipartReader;

std::string ProfileRequestData::JoinApplicationKeys() const {
  std::string out;
  // Without an application list the result is empty; two applications give their two anonymised
  // keys with one comma between.
  if (!Metadata.Applications) return out;
  for (const auto& app : *Metadata.Applications) {
    if (!out.empty()) out += ',';
    out += app.ApiKey.Anonymized();
  }
  return out;
}

int64_t ProfileRequestData::TotalTraces() const {
  // Sums Traces over the applications, giving 0 when the list is absent.
  int64_t total = 0;
  if (Metadata.Applications)
    for (const auto& app : *Metadata.Applications) total += app.Traces;
  return total;
}

std::string ProfileRequestData::Server() const {
  return Metadata.Server.empty() ? Metadata.MachineId : Metadata.Server;
}

namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";
// Upper bound of what a declared body length may pre-allocate, so a false
// Content-Length cannot make the proxy reserve memory it never fills.
constexpr int64_t kMaxPreallocation = 32 << 20;

// Logs at debug level and turns the error into a failed Status, so part failures are logged where
// they happen.
platform::Status partFailure(Error e) {
  platform::debugLog("Error while parsing parts: {}\n", e.message);
  return std::unexpected(std::move(e));
}

// The next part with a field name, nullptr at the end of the body. A part
// without a name fails the whole operation (after its content was read, so
// that a read error is the one reported).
platform::Result<const platform::MultipartPart*> nextNamedPart(MultipartReader& reader) {
  auto part = reader.NextPart();
  if (!part) return std::unexpected(part.error());
  if (!*part || !(*part)->FormName().empty()) return *part;
  auto dropped = reader.DiscardPart();
  auto st = partFailure(dropped ? Error{ErrorKind::kParse, "multipart: part has no field name", 0, {}}
                                : dropped.error());
  return std::unexpected(st.error());
}

platform::Status readPart(MultipartReader& reader, std::string& out) {
  if (auto st = reader.ReadPartInto(out); !st) return partFailure(st.error());
  return {};
}

}  // namespace

platform::Result<ProfileRequestData> copyMultipartBody(MultipartReader& reader, int64_t sizeHint) {
  ProfileRequestData data;
  // The rebuilt body is about as long as the received one: one allocation.
  if (sizeHint > 0) data.Buffer.reserve(static_cast<size_t>(std::min(sizeHint, kMaxPreallocation)) + 512);
  platform::MultipartWriter writer(data.Buffer);
  for (;;) {
    auto part = nextNamedPart(reader);
    if (!part) return std::unexpected(part.error());
    if (!*part) break;
    const std::string name = (*part)->FormName();
    if (auto st = writer.CreateFormField(name); !st) return std::unexpected(st.error());
    // Content goes straight from the reader's buffer into the new body.
    size_t start = data.Buffer.size();
    if (auto st = readPart(reader, writer.Buffer()); !st) return std::unexpected(st.error());
    if (name == "metadata") {
      std::string_view text(data.Buffer.data() + start, data.Buffer.size() - start);
      // The metadata is decoded from the copied bytes, so a metadata field that is not valid JSON
      // fails the whole copy.
      if (auto st = FromJson(text, data.Metadata); !st) return std::unexpected(st.error());
    }
  }
  // Close must run before the content type is taken; its failure fails the copy.
  if (auto st = writer.Close(); !st) return std::unexpected(st.error());
  data.ContentType = writer.FormDataContentType();
  return data;
}

platform::Result<std::pair<TraceMetadata, std::map<std::string, std::string>>>
unpackMultipartTracesBody(MultipartReader& reader) {
  std::pair<TraceMetadata, std::map<std::string, std::string>> out;
  for (;;) {
    auto part = nextNamedPart(reader);
    if (!part) return std::unexpected(part.error());
    if (!*part) break;
    const std::string name = (*part)->FormName();
    std::string content;
    if (auto st = readPart(reader, content); !st) return std::unexpected(st.error());
    if (name == "metadata") {
      // The metadata part is decoded and kept out of the field map.
      if (auto st = FromJson(content, out.first); !st) return std::unexpected(st.error());
      continue;
    }
    out.second.insert_or_assign(name, std::move(content));
  }
  return out;
}

void storeReceivedTraces(platform::ResponseWriter& w, MultipartReader& reader) {
  auto unpacked = unpackMultipartTracesBody(reader);
  if (!unpacked) {
    platform::ProcessLogger().Printf("Error unpacking trace data: {}", unpacked.error().message);
    sendErrorResponse(w, 400, "Request data is malformed.");
    return;
  }
  auto& [metadataRecord, fields] = *unpacked;
  // Each queued task holds a shared pointer to this one const record.
  auto metadata = std::make_shared<const TraceMetadata>(std::move(metadataRecord));
  if (metadata->Applications) {
    // The field goes to the task of its key's last listing; earlier listings
    // of the same key get copies.
    std::map<std::string_view, size_t> remaining;
    // Example: applications [k1, k2, k1] count k1=2 and k2=1. The first k1 task gets a copy and
    // the second gets the moved field. Unlike the measurements route, an empty field is queued.
    for (const auto& app : *metadata->Applications) ++remaining[app.ApiKey];
    for (const auto& app : *metadata->Applications) {
      bool last = --remaining[app.ApiKey] == 0;
      auto it = fields.find(app.ApiKey);
      if (it == fields.end()) continue;  // an empty field still counts
      std::string data = last ? std::move(it->second) : it->second;
      handlerHub().tracesIn.Put(
          std::make_unique<TracesOrchestrationTask>(app.ApiKey, std::move(data), metadata));
    }
  }
  // Answered 200 once the loop ends, whether or not any application had a field.
  w.WriteHeader(200);
  w.Write("{\"ok\":true}");
}

namespace {

bool versionRefused(platform::ResponseWriter& w, const platform::Request& r) {
  // Both trace routes refuse an unsupported version with 400 before touching the body.
  if (isDaemonVersionSupportedForProfiling(getDaemonVersion(r))) return false;
  sendErrorResponse(w, 400, "Daemon version is not supported for profiling.");
  return true;
}

void handleMultipartProfile(platform::ResponseWriter& w, platform::Request& r) {
  if (versionRefused(w, r)) return;
  w.Header().Set("Content-Type", std::string(kJsonContentType));

  platform::EmptyBody noBody;
  platform::BodyReader& body = r.body ? *r.body : noBody;
  auto reader = platform::OpenMultipart(r.headers.Value("Content-Type"), body, true);
  if (!reader) {
    sendErrorResponse(w, 400, "Request is not multipart.");
    return;
  }
  // Keep mode answers on its own and sends nothing to the backend here.
  if (conf.ResampleTraces) {
    storeReceivedTraces(w, **reader);
    return;
  }

  // content_length only sizes the reservation; the copy reads until the reader reports the end.
  auto data = copyMultipartBody(**reader, r.content_length);
  if (!data) {
    platform::ProcessLogger().Printf("profile error {} ", data.error().message);
    // A body that cannot be read is the daemon's fault: say so, as keep mode
    // does, rather than answer an empty 200 that looks like success.
    sendErrorResponse(w, 400, "Request data is malformed.");
    return;
  }
  // Counted only after the body was copied and its metadata decoded.
  debugInfo.TracingPayloads.fetch_add(1);
  platform::ProcessLogger().Printf(
      "incoming-traces applications={} traces={} environment={} server={}",
      data->JoinApplicationKeys(), data->TotalTraces(), data->Metadata.Environment,
      data->Server());

  // The new Content-Type is needed because the boundary changed; the daemon's own would not match
  // the rebuilt body.
  SendHeaders headers{{"User-Agent", r.headers.Value("User-Agent")},
                      {"Content-Type", data->ContentType}};
  auto reply = sender->Send(data->Buffer, "/api/profile/create/multipart", headers);
  // A relay failure is a 500 with the error text. On success the backend's reply is passed on with
  // 200.
  if (!reply) {
    sendErrorResponse(w, 500, reply.error().message);
    return;
  }
  w.WriteHeader(200);
  w.Write(*reply);
}

void handleProfile(platform::ResponseWriter& w, platform::Request& r) {
  if (versionRefused(w, r)) return;
  w.Header().Set("Content-Type", std::string(kJsonContentType));

  SendHeaders headers;
  // Each of the six names is put in the map even when the request lacks that header, holding
  // whatever Value returns for it.
  for (const char* name : {"User-Agent", "Content-Type", "Content-Transfer-Encoding",
                           "X-Profiler-Key", "X-Profiler-Op", "X-Profiler-Env"})
    headers[name] = r.headers.Value(name);
  platform::ProcessLogger().Printf(
      "incoming-single-trace application={} transaction={} environment={}",
      ApiKey(headers["X-Profiler-Key"]).Anonymized(), headers["X-Profiler-Op"],
      headers["X-Profiler-Env"]);

  std::string payload;
  if (r.body) {
    // No size limit here, unlike the relays. A read failure is a 500.
    auto all = platform::ReadAll(*r.body, SIZE_MAX);
    if (!all) {
      sendErrorResponse(w, 500, all.error().message);
      return;
    }
    payload = std::move(*all);
  }
  auto reply = sender->Send(payload, "/api/profile/create", headers);
  if (!reply) {
    sendErrorResponse(w, 500, reply.error().message);
    return;
  }
  w.WriteHeader(200);
  w.Write(*reply);
}

}  // namespace

void multipartProfileController(platform::ResponseWriter& w, platform::Request& r) {
  platform::Guard("multipartProfileController", [&] { handleMultipartProfile(w, r); });
}

void profileController(platform::ResponseWriter& w, platform::Request& r) {
  platform::Guard("profileController", [&] { handleProfile(w, r); });
}

}  // namespace quarvel
