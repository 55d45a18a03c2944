// The generic request/response surface that handlers see, the same for
// HTTP/1.1 and HTTP/2 connections. Handlers run on pool threads (never on the
// I/O threads) and may block, including while reading the request body.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace quarvel::platform {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // Replaces every value of `name` with one value.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // First value of `name`, if any.
  std::optional<std::string_view> Get(std::string_view name) const;
  // First value of `name`, or "" when absent.
  std::string Value(std::string_view name) const { return std::string(Get(name).value_or("")); }
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

bool EqualFoldAscii(std::string_view a, std::string_view b);

// The request body, streamed from the connection while the handler runs.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Blocks until some bytes arrive (returns their count), the body ends
  // (returns 0), or it fails (read time-out, reset, body shorter than
  // declared): then an error, and every later call fails too.
  virtual Result<size_t> Read(char* dst, size_t max) = 0;
};

// Reads the rest of the body; fails when it is longer than `limit` bytes.
Result<std::string> ReadAll(BodyReader& body, size_t limit);

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // target without the query
  std::string query;   // after the '?', without it
  std::string proto;   // "HTTP/1.1" or "HTTP/2.0"
  Headers headers;
  int64_t content_length = -1;  // declared body length, -1 when not declared
  std::string host;             // Host header (HTTP/1.1) or :authority (HTTP/2)
  std::string remote_addr;      // client host:port
  BodyReader* body = nullptr;   // valid only during the handler call
};

// The reply under construction. It is sent when the handler returns; a handler
// that returns without writing anything sends 200 with an empty body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The first call sets the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; sets status 200 if none was set.
  virtual void Write(std::string_view data) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace quarvel::platform
