// The HTTP client towards the backend: one request in, one complete reply (or
// an error) out. The sender posts through it and the config relay borrows it;
// both may call it from many threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/result.h"

namespace quarvel {

struct HttpRequest {
  std::string Method = "GET";
  std::string Url;
  // Sent in this order; an empty value is sent as an empty header. The
  // client adds only Host, Content-Length and Accept-Encoding: gzip.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string_view Body;  // referenced: must outlive the call
};

struct HttpResponse {
  int StatusCode = 0;
  platform::Headers Header;
  std::string Body;
  // Set when the status line and headers arrived but the body could not be
  // read whole; `Body` then holds what did arrive.
  std::optional<platform::Error> BodyError;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request. An error means no HTTP reply at all: its kind is
  // kTimeout when the time-outs ran out, kNetwork for every other failure
  // (connect, DNS, TLS, proxy), kGeneric for a request that cannot be built.
  virtual platform::Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

}  // namespace quarvel
