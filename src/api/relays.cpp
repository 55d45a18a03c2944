/*
 * Hands daemon requests on to the backend. The config route fetches the backend's config and
 * returns its status and body, or a 502. The crash and partner-claim routes answer 200 {} first,
 * then post the body with the User-Agent and one route-specific header through the sender, so a
 * failed relay is only logged.
 */
#include "api/relays.h"

#include <string>

#include "api/front.h"
#include "delivery/sender.h"
#include "platform/guard.h"
#include "platform/logger.h"
#include "wire/config.h"

namespace quarvel {
namespace {

using platform::ProcessLogger;

platform::Result<std::string> ReadBody(platform::Request& r) {
  // A request without a body is relayed as an empty one; otherwise at most kMaxRelayedBodyBytes
  // are read.
  if (r.body == nullptr) return std::string();
  return platform::ReadAll(*r.body, kMaxRelayedBodyBytes);
}

// Acknowledges at once, then posts the daemon's body with the two headers.
void relayToBackend(platform::ResponseWriter& w, platform::Request& r, const char* path,
                    const char* secondHeader, const char* failurePrefix) {
  w.WriteHeader(200);
  w.Write("{}");
  const SendHeaders headers{{"User-Agent", r.headers.Value("User-Agent")},
                            {secondHeader, r.headers.Value(secondHeader)}};
  auto body = ReadBody(r);
  if (!body) {
    // The 200 is already on its way; only the relay is given up.
    platform::debugLog("Could not read request body on {}: {}", path, body.error().message);
    return;
  }
  auto sent = sender->Send(*body, path, headers);
  // Only logged, under the caller's prefix followed by the error text.
  if (!sent) ProcessLogger().Printf("{}{}", failurePrefix, sent.error().message);
}

}  // namespace

void configController(platform::ResponseWriter& w, platform::Request& r) {
  (void)r;  // nothing of the daemon's request is passed on
  platform::Guard("configController", [&] {
    w.Header().Set("Content-Type", "application/json; charset=UTF-8");
    HttpRequest request;
    request.Method = "GET";
    request.Url = conf.ProfilerAddr + "/api/config";
    // Goes through the sender's client, so whatever retrying that client does applies here too.
    auto reply = sender->Client()->Do(request);
    // A failure is answered as such (502), not as an empty 200.
    if (!reply) {
      ProcessLogger().Printf("Could not send data: {}", reply.error().message);
      sendErrorResponse(w, 502, reply.error().message);
      return;
    }
    // The status arrived but the body did not come whole, so no partial body is passed on.
    if (reply->BodyError) {
      ProcessLogger().Printf("Could not read config response: {}\n", reply->BodyError->message);
      sendErrorResponse(w, 502, reply->BodyError->message);
      return;
    }
    // Only the status and body are copied, not the backend's headers; the JSON content type set
    // above stays.
    w.WriteHeader(reply->StatusCode);
    w.Write(reply->Body);
  });
}

void crashController(platform::ResponseWriter& w, platform::Request& r) {
  platform::Guard("crashController", [&] {
    w.Header().Set("Content-Type", "application/json; charset=UTF-8");
    relayToBackend(w, r, "/api/crash", "Content-Type", "Could not submit daemon crash data: ");
  });
}

void claimPartnerController(platform::ResponseWriter& w, platform::Request& r) {
  platform::Guard("claimPartnerController", [&] {
    relayToBackend(w, r, "/api/daemon-partner-claims", "X-Profiler-PartnerClaimKey",
                   "Could not submit daemon partner claims data: ");
  });
}

}  // namespace quarvel
