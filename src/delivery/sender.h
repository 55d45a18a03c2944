// The one object through which the proxy talks to the backend, and the
// process-wide instance of it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "delivery/http_client.h"
#include "platform/logger.h"
#include "platform/result.h"
#include "wire/envelope.h"

namespace quarvel {

// How requests that fail on the network are retried.
enum HttpRetryMechanism : int {
  HTTP_RETRY_NONE = 0,            // a failed request fails at once
  HTTP_RETRY_SIMPLE = 1,          // the client retries itself: 3 retries, waits 1, 2, 4 s
  HTTP_RETRY_MANAGED_BUFFER = 2,  // parked in the retry buffer and retried in the background
};

// Header name -> value, as handed to Send. Each entry replaces the sender's
// own header of that name; an empty User-Agent means none is sent.
using SendHeaders = std::map<std::string, std::string>;

// MultipartParts and MultipartBody come with the envelope writer
// (wire/envelope.h: GenerateMultipartBody, Encode), which the sender exposes.

class Sender {
 public:
  virtual ~Sender() = default;

  virtual bool BackendDown() = 0;
  // The shared HTTP client (transport, TLS, outgoing proxy and, with
  // HTTP_RETRY_SIMPLE, in-client retries), without Send's headers or counters.
  virtual std::shared_ptr<HttpClient> Client() = 0;
  // Appends base64 of gzip of `data` to `out`.
  virtual void Encode(std::string& out, std::string_view data) = 0;
  virtual MultipartBody GenerateMultipartBody(std::string_view metadata,
                                              const MultipartParts& parts, bool encode) = 0;
  virtual bool HasRecentBackendErrors() = 0;
  virtual void ResetRecentErrors() = 0;
  // POSTs `payload` to the base address followed by `path` and blocks until
  // the outcome is known. Returns the reply body for a status below 400, or:
  //  - an HttpError:    kind kHttp, code = status, path = `path`;
  //  - a RequestError:  kind kNetwork or kTimeout (no HTTP reply at all);
  //  - kDryRun "Running in dry mode";
  //  - kGeneric for a request that cannot be built, an unreadable reply body,
  //    or a request the retry buffer refused, dropped, expired or gave up on.
  // `payload` must stay untouched until Send returns (it is not copied).
  virtual platform::Result<std::string> Send(std::string_view payload, std::string_view path,
                                             const SendHeaders& headers) = 0;
};

inline bool IsHttpError(const platform::Error& e) { return e.kind == platform::ErrorKind::kHttp; }
inline bool IsRequestError(const platform::Error& e) {
  return e.kind == platform::ErrorKind::kNetwork || e.kind == platform::ErrorKind::kTimeout;
}

// Set once by start-up before serving starts; read-only afterwards.
extern std::shared_ptr<Sender> sender;

// Creates the backend sender. Fails with "Invalid proxy url given: <proxy>",
// with "Invalid profiler url given: <baseAddr>" (managed buffer only) or
// with the read error of `serverCertFile`.
platform::Result<std::shared_ptr<Sender>> NewHttpSender(
    std::string baseAddr, std::string userAgent, std::string proxy, std::string serverCertFile,
    bool dryRun, bool debug, bool insecure, platform::Logger* logger,
    HttpRetryMechanism retryMechanism);

}  // namespace quarvel
