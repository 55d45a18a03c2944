// Pieces shared by the HTTPS server's connection types. Internal to
// https_server.cpp, http1_connection.cpp and http2_session.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/http.h"
#include "platform/https_server.h"
#include "platform/logger.h"
#include "platform/worker_pool.h"

namespace quarvel::platform::server_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Each connection's socket is bound to a strand; its executor is that strand.
using Executor = asio::any_io_executor;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Buffered request body per request (HTTP/1.1) or stream window (HTTP/2).
inline constexpr size_t kBodyBufferBytes = 256 * 1024;

// Something the server must reach at shutdown. Both calls are made on the
// connection's own strand.
class Connection {
 public:
  virtual ~Connection() = default;
  // Close at once if idle, else finish the requests in progress and close.
  virtual void BeginShutdown() = 0;
  virtual void ForceClose() = 0;
  virtual Executor executor() = 0;
};

// What every connection of one server shares. Owned by HttpsServer::Impl.
struct ServerCore {
  ServerCore(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  ServerOptions options;
  Handler handler;
  Logger* error_log = nullptr;
  WorkerPool pool;

  // Live connections; guarded by mu. A connection counts until its socket is
  // closed and no handler of it is still running.
  std::mutex mu;
  std::condition_variable cv;  // signalled when `conns` shrinks
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;
  bool shutting_down = false;

  // False when the server is already shutting down: the caller closes.
  bool Register(const std::shared_ptr<Connection>& c);
  void Unregister(Connection* c);
};

// The reply a handler builds; sent whole once the handler returns.
class CollectingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  int status() const { return status_ == 0 ? 200 : status_; }
  Headers& headers() { return headers_; }
  std::string& body() { return body_; }

 private:
  int status_ = 0;
  Headers headers_;
  std::string body_;
};

inline Error NetError(ErrorKind kind, std::string message) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// Runs the handler and logs an escaping exception with the client address.
// Returns false when the handler failed (its reply must not be sent).
bool RunHandler(ServerCore& core, ResponseWriter& w, Request& req);

// "Tue, 15 Dec 2026 05:11:03 GMT"
std::string HttpDate();
// Reason phrase for a status code ("status code 599" when unknown).
std::string StatusText(int status);
// Whether a reply with this status to this method carries no body.
bool BodyForbidden(int status);
std::string Endpoint(const tcp::endpoint& ep);  // host:port, IPv6 in brackets

// Entry points of the two protocols, after a finished TLS handshake.
void StartHttp1(ServerCore& core, std::unique_ptr<TlsStream> stream, std::string remote);
void StartHttp2(ServerCore& core, std::unique_ptr<TlsStream> stream, std::string remote);

}  // namespace quarvel::platform::server_detail
