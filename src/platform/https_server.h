// HTTPS server: TLS 1.2/1.3 with ALPN "h2" and "http/1.1", serving both
// protocols to one Handler. I/O runs on Asio threads; handlers run on a
// growing pool of worker threads and may block.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http.h"
#include "platform/logger.h"
#include "platform/result.h"

namespace quarvel::platform {

struct ServerOptions {
  std::string address = "127.0.0.1:8137";  // host:port; port 0 picks a free one
  std::string cert_file;
  std::string key_file;
  // Handshake, a whole request (headers and body) and keep-alive idle.
  std::chrono::milliseconds read_timeout{10000};
  // From the end of the request headers to the end of the reply.
  std::chrono::milliseconds write_timeout{15000};
  size_t max_header_bytes = 1 << 20;
  Logger* error_log = nullptr;  // failed handshakes, handler failures; null = process logger
};

class HttpsServer {
 public:
  HttpsServer(ServerOptions options, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Loads the certificate and key and binds the address.
  Status Listen();
  // Serves until Shutdown; returns an error if serving fails.
  Status Serve();
  // Stops accepting, closes idle connections, sends GOAWAY on HTTP/2 and
  // waits up to `limit` for requests in progress. Safe from any thread.
  Status Shutdown(std::chrono::milliseconds limit);
  // The bound port (useful with port 0).
  uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::platform
