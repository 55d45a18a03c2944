// The daemon-facing front: the exact-path router, the access-log layer and
// the helpers the route handlers share.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace quarvel {

// Maps exact paths (every method) to handlers. Paths not in clean form
// ("//", "." or ".." segments) get 301 to the cleaned path, query kept; any
// other unknown path gets 404 "404 page not found". Routes are registered by
// start-up before serving starts and only read afterwards.
class Router {
 public:
  void HandleFunc(std::string path, platform::Handler handler);
  void ServeHTTP(platform::ResponseWriter& w, platform::Request& r) const;
  bool Has(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, platform::Handler>> routes_;
};

// Wraps the server's writer for one request and remembers the status the
// handler set (200 until it sets one) for the access log.
class LoggingResponseWriter : public platform::ResponseWriter {
 public:
  LoggingResponseWriter(platform::ResponseWriter& w, std::chrono::steady_clock::time_point start)
      : ResponseWriter(w), Start(start) {}

  platform::Headers& Header() override { return ResponseWriter.Header(); }
  void Write(std::string_view data) override { ResponseWriter.Write(data); }
  void WriteHeader(int statusCode) override {
    StatusCode = statusCode;
    ResponseWriter.WriteHeader(statusCode);
  }

  platform::ResponseWriter& ResponseWriter;
  int StatusCode = 200;
  std::chrono::steady_clock::time_point Start;
};

// The access-log layer around `next`: one debug line per request, also when
// the handler fails (the failure then passes on).
platform::Handler HttpLoggingHandler(platform::Handler next);

// The access-log line without the logger's own date, ending in a line feed.
std::string accessLogLine(const platform::Request& r, int statusCode,
                          std::chrono::system_clock::time_point now,
                          std::chrono::nanoseconds elapsed);

// A duration as "1.5ms", "2m3.04s", "1h0m0s", "0s", "1µs", "-2ns".
std::string formatDuration(std::chrono::nanoseconds d);

// Status line, then {"msg":<msg>,"status":<statusCode>} and a line feed. The
// content type stays as the handler set it, else "text/plain; charset=utf-8".
void sendErrorResponse(platform::ResponseWriter& w, int statusCode, std::string_view msg);

// The daemon's version from its User-Agent header, or empty.
std::string getDaemonVersion(const platform::Request& r);

// Whether a daemon of that version may send traces: 1.3.0 or later, or the
// development placeholder on both sides.
bool isDaemonVersionSupportedForProfiling(std::string_view daemonVersionString);

}  // namespace quarvel
