/*
 * Accepts TCP connections, runs a TLS handshake on each under the read time-out, and hands the
 * stream to the HTTP/2 or HTTP/1.1 code according to the ALPN result. ServerCore is the shared
 * state: the registry of live connections, its mutex and condition variable, the shutting_down
 * flag, the handler and the error log. Calls must come in order: construct, Listen to load TLS and
 * bind, then Serve, which blocks while running the I/O context on up to four threads. Shutdown,
 * from another thread, closes the acceptor and asks each registered connection to stop. It waits
 * for the registry to empty and then releases the work guard so Serve returns.
 */
#include "platform/https_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "platform/server_internal.h"

namespace quarvel::platform {

namespace server_detail {

using boost::system::error_code;

// Refuses once shutting_down is set, so a connection that arrives during Shutdown closes itself
// instead of escaping the wait. The map is keyed by raw pointer and only lets Shutdown lock a weak
// reference, so it does not keep connections alive. A pointer already present keeps its entry.
bool ServerCore::Register(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  if (shutting_down) return false;
  conns.emplace(c.get(), c);
  return true;
}

// Notifies only when an entry was really removed, which makes a second call for the same pointer
// harmless. Shutdown's wait wakes on the notification and re-checks whether the map is empty.
void ServerCore::Unregister(Connection* c) {
  std::lock_guard lock(mu);
  if (conns.erase(c) > 0) cv.notify_all();
}

// Any exception from the handler is logged with the peer address and reported as false. The stack
// trace is taken here after unwinding, so it shows RunHandler's callers rather than the throw
// site.
bool RunHandler(ServerCore& core, ResponseWriter& w, Request& req) {
  std::string failure;
  try {
    core.handler(w, req);
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  core.error_log->Printf("http: panic serving {}: {}\n{}", req.remote_addr, failure,
                         boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
  return false;
}

// Day and month names come from fixed tables rather than the locale, and gmtime_r gives UTC. The
// result is always 29 characters, which fits the 40-byte buffer.
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Beast gives a placeholder beginning with '<' for a code it has no name for. So 200 yields "OK",
// while 299 yields "status code 299".
std::string StatusText(int status) {
  auto reason = boost::beast::http::obsolete_reason(
      boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  if (reason.empty() || reason.front() == '<') return "status code " + std::to_string(status);
  return std::string(reason);
}

// Informational (1xx), 204 and 304 replies may not carry a body in HTTP.
bool BodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string Endpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

namespace {

// Offers "h2" before "http/1.1" whatever the client's order; no common
// protocol fails the handshake. Clients without ALPN never get here and
// speak HTTP/1.1.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // The outer loop is the server's preference list, so a client listing "http/1.1" before "h2"
  // still gets "h2".
  for (std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    // The client list is in wire format: one length byte, then that many protocol bytes. For the
    // list "\x08http/1.1\x02h2", the "h2" pass skips 9 bytes to i = 9 and matches there.
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      // A length that runs past the buffer ends the scan of the list for this preference.
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // Neither protocol was offered, so the handshake ends with a fatal alert.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The TLS handshake, under the read time-out; then hands the stream to the
// protocol ALPN chose.
class Handshake final : public Connection, public std::enable_shared_from_this<Handshake> {
 public:
  // The timer shares the stream's executor, which Accept made a strand, so the time-out handler
  // never runs at the same time as the handshake callback.
  Handshake(ServerCore& core, std::unique_ptr<TlsStream> stream, std::string remote)
      : core_(core),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        timer_(stream_->get_executor()) {}

  Executor executor() override { return stream_->get_executor(); }

  // Registering before the handshake lets Shutdown reach a connection that is still negotiating.
  // If registration is refused, the socket is closed; done_ is still false, so Close does not try
  // to unregister.
  void Start() {
    if (!core_.Register(shared_from_this())) {
      Close();
      return;
    }
    timer_.expires_after(core_.options.read_timeout);
    // When the time-out fires first, closing the socket makes async_handshake complete with an
    // error, which OnHandshake then reports as "i/o timeout". A cancelled wait, or a handshake
    // that has already finished, does nothing.
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->done_) return;
      self->timed_out_ = true;
      self->Close();
    });
    stream_->async_handshake(asio::ssl::stream_base::server,
                             [self = shared_from_this()](error_code ec) { self->OnHandshake(ec); });
  }

  // A connection still in the handshake has no request in progress, so a graceful stop is the same
  // as a forced one.
  void BeginShutdown() override { ForceClose(); }
  // Once done_ is set, OnHandshake has already handed the stream off or closed it, so there is
  // nothing left to stop. stopped_ keeps the resulting error out of the log.
  void ForceClose() override {
    if (done_) return;
    stopped_ = true;
    Close();
  }

 private:
  // done_ is set first so that any Close from here on unregisters. closed_ may already be true if
  // the time-out or a shutdown closed the socket just as the handshake succeeded; in that case the
  // stream is not handed on.
  void OnHandshake(error_code ec) {
    done_ = true;
    timer_.cancel();
    if (!ec && !closed_) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      // With no ALPN result, proto is null and the view is empty, so the connection falls back to
      // HTTP/1.1.
      SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
      bool h2 = std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2";
      // The entry is removed before the move. After the move stream_ is null, which is why this
      // path returns without reaching Close.
      core_.Unregister(this);
      if (h2)
        StartHttp2(core_, std::move(stream_), remote_);
      else
        StartHttp1(core_, std::move(stream_), remote_);
      return;
    }
    if (!stopped_) {
      std::string reason = timed_out_ ? "i/o timeout"
                           : (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                               ? "EOF"
                               : ec.message();
      core_.error_log->Printf("http: TLS handshake error from {}: {}", remote_, reason);
    }
    // OpenSSL packs its error code into ec.value(), and the reason SSL_R_HTTP_REQUEST means the
    // first bytes looked like a plain HTTP request. The reply is written to next_layer, the raw
    // TCP socket, outside TLS, and the socket is closed whatever the outcome of the write.
    if (!closed_ && ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST) {
      // Plain HTTP sent to the TLS port: say so in plain HTTP, then close.
      static constexpr std::string_view kReply =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      asio::async_write(stream_->next_layer(), asio::buffer(kReply),
                        [self = shared_from_this()](error_code, size_t) { self->Close(); });
      return;
    }
    Close();
  }

  // The socket is shut down only once. Unregistering waits for done_, because before the handshake
  // ends OnHandshake is still pending and will call Close again; the second call then unregisters.
  void Close() {
    if (!closed_) {
      closed_ = true;
      error_code ec;
      timer_.cancel();
      stream_->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
      stream_->lowest_layer().close(ec);
    }
    if (done_) core_.Unregister(this);
  }

  // Touched only on the connection's strand.
  ServerCore& core_;
  // Null after the stream is handed to the HTTP code.
  std::unique_ptr<TlsStream> stream_;
  std::string remote_;
  asio::steady_timer timer_;
  bool done_ = false;       // the handshake finished, either way
  bool timed_out_ = false;  // the read time-out ended it
  bool stopped_ = false;    // shutdown ended it: nothing to log
  // The socket has been shut down; this also tells OnHandshake not to go on with the stream.
  bool closed_ = false;
};

// The first letter is lowercased, so "No such file or directory" becomes "no such file or
// directory", to match the lowercase error messages built around it.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Reports the most recent error and then empties the thread's error queue, so the next failure is
// not mixed with stale entries. It prefers the bare reason text and falls back to the full
// formatted string when the library has no reason text for the code.
std::string OpenSslText() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : buf;
}

}  // namespace
}  // namespace server_detail

using namespace server_detail;

struct HttpsServer::Impl {
  // The work guard keeps ioc.run from returning while there is nothing to do, so Serve keeps
  // blocking until ReleaseWork. When no logger is given, the process logger is used.
  Impl(ServerOptions options, Handler handler)
      : core(std::move(options), std::move(handler)),
        ssl(asio::ssl::context::tls_server),
        acceptor(asio::make_strand(ioc)),
        work(asio::make_work_guard(ioc)) {
    core.error_log = core.options.error_log ? core.options.error_log : &ProcessLogger();
  }

  // Setting shutting_down makes any late Register fail. The context is stopped, and then the
  // worker pool is joined before any member is destroyed.
  ~Impl() {
    {
      std::lock_guard lock(core.mu);
      core.shutting_down = true;
    }
    ReleaseWork();
    ioc.stop();
    core.pool.Join();  // handlers still running finish before the I/O objects go
  }

  // Reached from the accept handler, from Shutdown and from the destructor, each possibly on a
  // different thread; the mutex serializes the reset.
  void ReleaseWork() {
    std::lock_guard lock(core.mu);
    work.reset();
  }

  // Opening each file first turns a missing file into an errno message such as "open cert.pem: no
  // such file or directory" before OpenSSL is called. The queue is cleared before loading so that
  // OpenSslText reports only errors from these calls. TLS 1.2 is the minimum and renegotiation is
  // turned off.
  Status LoadTls() {
    const auto& o = core.options;
    for (const auto* path : {&o.cert_file, &o.key_file}) {
      std::FILE* f = std::fopen(path->c_str(), "rb");
      if (!f) return Fail(fmt::format("open {}: {}", *path, ErrnoText(errno)));
      std::fclose(f);
    }
    SSL_CTX* ctx = ssl.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, o.cert_file.c_str()) != 1)
      return Fail(fmt::format("tls: failed to load certificate {}: {}", o.cert_file, OpenSslText()));
    if (SSL_CTX_use_PrivateKey_file(ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      return Fail(fmt::format("tls: failed to load private key {}: {}", o.key_file, OpenSslText()));
    if (SSL_CTX_check_private_key(ctx) != 1)
      return Fail(fmt::format("tls: private key does not match public key: {}", OpenSslText()));
    SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
    return {};
  }

  Result<tcp::endpoint> Resolve() {
    const std::string& addr = core.options.address;
    // Splitting at the last colon leaves IPv6 hosts whole: "[::1]:8443" gives host "::1" (brackets
    // stripped) and port "8443".
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return Fail(fmt::format("listen tcp {}: missing port in address", addr));
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned long port_no = 0;
    try {
      size_t used = 0;
      port_no = std::stoul(port, &used);
      // The whole port string must be parsed and fit 16 bits, so "80x" and "70000" are rejected;
      // an empty port makes stoul throw.
      if (used != port.size() || port_no > 65535) throw std::out_of_range("port");
    } catch (const std::exception&) {
      return Fail(fmt::format("listen tcp {}: invalid port", addr));
    }
    // An empty host, as in ":8080", listens on the IPv6 any address; Listen clears v6_only, so
    // IPv4 clients are accepted too.
    if (host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port_no));
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) return tcp::endpoint(ip, static_cast<uint16_t>(port_no));
    // A name that is not a literal address is looked up synchronously, and the first result is
    // used.
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty())
      return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host, ec ? ec.message() : "no such host"));
    return results.begin()->endpoint();
  }

  // Steps run in order: TLS, then the address, then the socket. The results of the two set_option
  // calls are overwritten by bind's, so only bind decides whether the setup failed. With port 0,
  // the kernel picks a port and local_endpoint reports it.
  Status Listen() {
    if (listening) return Fail("server is already listening");
    if (auto st = LoadTls(); !st) return st;
    auto ep = Resolve();
    if (!ep) return std::unexpected(ep.error());
    const std::string& addr = core.options.address;
    error_code ec;
    acceptor.open(ep->protocol(), ec);
    if (ec) return Fail(fmt::format("listen tcp {}: socket: {}", addr, ErrnoText(ec.value())));
    if (ep->address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(*ep, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      return Fail(fmt::format("listen tcp {}: bind: {}", addr, ErrnoText(ec.value())));
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(fmt::format("listen tcp {}: listen: {}", addr, ErrnoText(ec.value())));
    port = acceptor.local_endpoint(ec).port();
    listening = true;
    return {};
  }

  // Each completion re-arms the accept, and all of it runs on the acceptor's strand, which is why
  // accept_delay and accept_timer need no lock. Every accepted socket gets a strand of its own.
  void Accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket sock) {
      // Shutdown closing the acceptor makes the pending accept end with operation_aborted; serving
      // then stops quietly.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors or memory: wait a little and try again.
        int err = ec.value();
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
            err == ECONNABORTED || err == EINTR) {
          // The back-off doubles with a 5 ms floor and a 1000 ms cap: 5, 10, 20 and so on up to
          // 640, then 1000. It returns to 0 after a successful accept.
          accept_delay = std::min(std::max(accept_delay * 2, std::chrono::milliseconds(5)),
                                  std::chrono::milliseconds(1000));
          core.error_log->Printf("http: Accept error: {}; retrying in {}ms", ec.message(),
                                 accept_delay.count());
          accept_timer.emplace(acceptor.get_executor());
          accept_timer->expires_after(accept_delay);
          accept_timer->async_wait([this](error_code e) {
            if (!e) Accept();
          });
          return;
        }
        {
          // Any other accept error is fatal. It is stored for Serve to return, and the context is
          // stopped.
          std::lock_guard lock(core.mu);
          serve_error = NetError(ErrorKind::kNetwork, "accept tcp: " + ec.message());
        }
        ReleaseWork();
        ioc.stop();
        return;
      }
      accept_delay = std::chrono::milliseconds(0);
      error_code e;
      // A peer that left before its address could be read is dropped, and the socket closes as it
      // goes out of scope.
      auto peer = sock.remote_endpoint(e);
      if (!e) {
        sock.set_option(tcp::no_delay(true), e);
        auto stream = std::make_unique<TlsStream>(std::move(sock), ssl);
        // The Handshake keeps itself alive through the shared pointers its pending handlers
        // capture.
        std::make_shared<Handshake>(core, std::move(stream), Endpoint(peer))->Start();
      }
      Accept();
    });
  }

  // Declaration order matters: the I/O context goes first, while everything
  // its pending handlers refer to still exists.
  ServerCore core;
  // Shared by every TLS stream; set up once by LoadTls.
  asio::ssl::context ssl;
  uint16_t port = 0;
  bool listening = false;        // set by Listen, before serving
  // exchange in Serve keeps a second Serve from running; Shutdown reads the flag to know whether
  // anyone runs the context.
  std::atomic<bool> serving{false};
  std::optional<Error> serve_error;  // guarded by core.mu
  std::chrono::milliseconds accept_delay{0};  // acceptor strand only
  asio::io_context ioc;
  tcp::acceptor acceptor;  // on its own strand
  std::optional<asio::steady_timer> accept_timer;  // acceptor strand only
  asio::executor_work_guard<asio::io_context::executor_type> work;  // reset under core.mu
};

HttpsServer::HttpsServer(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpsServer::~HttpsServer() = default;

Status HttpsServer::Listen() { return impl_->Listen(); }

uint16_t HttpsServer::port() const { return impl_->port; }

// The first accept is posted to the acceptor's strand. The context then runs on the calling thread
// plus extra threads, up to four in total. hardware_concurrency returns 0 when unknown, which the
// clamp turns into 1. The call returns once every thread's run ends, which happens after the work
// guard is released and the queue drains, or after a stop.
Status HttpsServer::Serve() {
  if (!impl_->listening) return Fail("http: server is not listening");
  if (impl_->serving.exchange(true)) return Fail("http: server is already serving");
  asio::post(impl_->acceptor.get_executor(), [this] { impl_->Accept(); });
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < n; ++i) extra.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : extra) t.join();
  std::lock_guard lock(impl_->core.mu);
  if (impl_->serve_error) return Fail(*impl_->serve_error);
  return {};
}

// Connections are copied out under the lock and told to stop after it is released; shutting_down
// keeps new ones from registering meanwhile. The acceptor is closed on its own strand, because
// Accept's handler touches it there.
Status HttpsServer::Shutdown(std::chrono::milliseconds limit) {
  auto& core = impl_->core;
  auto deadline = Clock::now() + limit;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(core.mu);
    core.shutting_down = true;
    for (auto& [ptr, weak] : core.conns)
      if (auto c = weak.lock()) conns.push_back(std::move(c));
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
    if (impl->accept_timer) impl->accept_timer->cancel();
  });
  for (auto& c : conns) asio::post(c->executor(), [c] { c->BeginShutdown(); });
  // Clearing drops this thread's references, so the wait is not holding connections alive, and
  // empties the vector for reuse below.
  conns.clear();

  bool finished;
  {
    std::unique_lock lock(core.mu);
    // If Serve never started, nothing would run the posted work, so no wait is made. Otherwise the
    // wait ends when the registry empties or the deadline passes.
    finished = !impl_->serving || core.cv.wait_until(lock, deadline, [&] { return core.conns.empty(); });
    if (!finished)
      for (auto& [ptr, weak] : core.conns)
        if (auto c = weak.lock()) conns.push_back(std::move(c));
  }
  // Connections still registered after the deadline are closed outright. Releasing the work guard
  // then lets Serve return once they wind down.
  for (auto& c : conns) asio::post(c->executor(), [c] { c->ForceClose(); });
  // Serve returns once the closed connections have wound down; handlers still
  // running past the limit keep their threads and find their reply unwanted.
  impl_->ReleaseWork();
  if (!finished) return Fail("context deadline exceeded", ErrorKind::kTimeout);
  return {};
}

}  // namespace quarvel::platform
