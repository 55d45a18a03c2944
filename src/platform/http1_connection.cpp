// HTTP/1.1 over TLS: Beast parses requests; bodies stream to the handler
// through a BodyPipe; replies are written by hand once the handler returns.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <array>
#include <deque>
#include <optional>

#include "platform/body_pipe.h"
#include "platform/server_internal.h"

namespace quarvel::platform::server_detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// The standard replies to requests that cannot be parsed.
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Accepts the HTTP token characters: ASCII digits, letters and the listed punctuation. OR-ing with
// 0x20 folds an upper-case letter onto lower case, so 'Q' (0x51) becomes 'q' (0x71) and passes the
// range test.
bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Checks reply header names. A name that is empty or holds a space, colon, CR or LF is rejected,
// so a handler cannot break the header block.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsTokenChar(c)) return false;
  return true;
}

// Serves one request at a time on a TLS stream. gen_ numbers the current request. Each timer and
// completion that captures it does nothing once it no longer matches, so leftovers from a finished
// request cannot touch the next one.
class Http1Connection final : public Connection,
                              public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(ServerCore& core, std::unique_ptr<TlsStream> stream, std::string remote)
      : core_(core),
        stream_(std::move(stream)),
        exec_(stream_->get_executor()),
        remote_(std::move(remote)),
        read_timer_(stream_->get_executor()),
        write_timer_(stream_->get_executor()) {}

  Executor executor() override { return exec_; }

  void Start() {
    // Registration must succeed before any I/O, and a refused connection is closed straight away.
    // The read deadline is armed before the first header read, so a client that never sends a
    // request is dropped after read_timeout.
    if (!core_.Register(shared_from_this())) {
      CloseNow();
      return;
    }
    ArmReadDeadline();
    ReadHeader();
  }

  void BeginShutdown() override {
    // An idle connection closes at once. A busy one carries on: the flag makes OnHandlerDone drop
    // keep-alive and makes ReadHeader close instead of reading another request.
    shutdown_requested_ = true;
    if (!active_) CloseNow();
  }

  void ForceClose() override { CloseNow(); }

 private:
  // --- reading ---

  void ArmReadDeadline() {
    // Each arming bumps read_arm_ and the callback carries its own number, so a wait that
    // completes after a re-arm is ignored by OnReadTimeout. Re-arming with expires_after also
    // cancels the earlier wait, whose error code is then non-zero.
    read_timer_.expires_after(core_.options.read_timeout);
    read_timer_.async_wait([self = shared_from_this(), arm = ++read_arm_](error_code ec) {
      if (!ec) self->OnReadTimeout(arm);
    });
  }

  void ReadHeader() {
    if (closed_) return;
    if (shutdown_requested_) {
      CloseNow();
      return;
    }
    // A new parser is made for each request. No body limit is set because the body flows through
    // the bounded pipe. The header limit is clamped to what the uint32_t setter can hold.
    active_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(core_.options.max_header_bytes, std::numeric_limits<uint32_t>::max())));
    parser_->body_limit(boost::none);
    reading_ = true;
    http::async_read_header(*stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) {
                              self->reading_ = false;
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(error_code ec) {
    if (closed_) return;
    // Only Beast HTTP-category errors mean a malformed request and earn a 400. end_of_stream and
    // partial_message in that category mean the peer stopped sending, and any other category
    // (socket, TLS, aborted read) just closes.
    if (ec) {
      if (ec == http::error::header_limit) {
        WriteRawAndClose("HTTP/1.1 431 Request Header Fields Too Large" + std::string(kErrorHeaders) +
                         "431 Request Header Fields Too Large");
      } else if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        WriteRawAndClose("HTTP/1.1 400 Bad Request" + std::string(kErrorHeaders) + "400 Bad Request");
      } else {
        CloseNow();  // peer gone, time-out or TLS failure
      }
      return;
    }
    // From here the write deadline covers running the handler and writing the reply, while the
    // read deadline stays armed for the body.
    active_ = true;
    ++gen_;
    write_timer_.expires_after(core_.options.write_timeout);
    write_timer_.async_wait([self = shared_from_this(), gen = gen_](error_code ec) {
      if (!ec) self->OnWriteTimeout(gen);
    });

    auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    // Splits the target at the first '?': "/a?b=1" gives path "/a" and query "b=1". Without a '?',
    // substr with npos keeps the whole target as the path.
    auto q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) req->query = req->target.substr(q + 1);
    http10_ = msg.version() < 11;
    req->proto = http10_ ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    req->host = req->headers.Value("Host");
    req->remote_addr = remote_;
    // -1 marks a chunked body of unknown size. 0 is used when neither chunked encoding nor
    // Content-Length is present.
    if (parser_->chunked())
      req->content_length = -1;
    else if (auto n = parser_->content_length())
      req->content_length = static_cast<int64_t>(*n);
    else
      req->content_length = 0;
    keep_alive_ = msg.keep_alive();
    head_request_ = msg.method() == http::verb::head;

    // is_done() right after the header means there is no body. 100 Continue is offered only to
    // HTTP/1.1 clients that asked for it and still owe a body.
    body_done_ = parser_->is_done();
    body_failed_ = false;
    bool expect_continue = !body_done_ && !http10_ &&
                           EqualFoldAscii(req->headers.Value("Expect"), "100-continue");
    std::weak_ptr<Http1Connection> weak = shared_from_this();
    auto gen = gen_;
    // The pipe holds only a weak pointer, so it does not keep the connection alive. Both callbacks
    // hop onto exec_ and check gen, so a late call from an earlier request's pipe does nothing.
    // The first restarts ReadBody; the second sends 100 Continue unless a reply is already queued.
    pipe_ = std::make_shared<BodyPipe>(
        kBodyBufferBytes,
        [weak, gen](size_t) {
          if (auto self = weak.lock())
            asio::post(self->exec_, [self, gen] {
              if (gen == self->gen_) self->ReadBody();
            });
        },
        expect_continue ? std::function<void()>([weak, gen] {
          if (auto self = weak.lock())
            asio::post(self->exec_, [self, gen] {
              if (gen == self->gen_ && !self->reply_queued_)
                self->Send("HTTP/1.1 100 Continue\r\n\r\n", false);
            });
        })
                        : nullptr);
    // Finished here because ReadBody, the only other place that calls Finish, returns early when
    // body_done_ is set.
    if (body_done_) pipe_->Finish();
    reply_queued_ = false;
    handler_running_ = true;

    // The handler runs on the worker pool, with req->body pointing at the pipe only for the
    // duration of the call. The lambda's own copy of the pipe keeps it alive after pipe_ is reset.
    // The result is posted back to exec_ tagged with this request's gen.
    core_.pool.Submit([self = shared_from_this(), req, pipe = pipe_, gen]() mutable {
      auto writer = std::make_shared<CollectingWriter>();
      req->body = pipe.get();
      bool ok = RunHandler(self->core_, *writer, *req);
      req->body = nullptr;
      asio::post(self->exec_, [self, writer, ok, gen] { self->OnHandlerDone(*writer, ok, gen); });
    });

    if (!body_done_) ReadBody();
  }

  void ReadBody() {
    // reading_ keeps a single read outstanding on the stream. A full pipe stops reading until the
    // pipe's callback calls ReadBody again, so unread data stays with the client rather than in
    // memory here.
    if (closed_ || body_done_ || body_failed_ || reading_ || !pipe_ || pipe_->full()) return;
    // With buffer_body the parser copies body bytes into chunk_ and lowers body.size by the amount
    // written. more=true tells it that further data follows.
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    body.more = true;
    reading_ = true;
    http::async_read_some(*stream_, buffer_, *parser_,
                          [self = shared_from_this(), gen = gen_](error_code ec, size_t) {
                            self->reading_ = false;
                            self->OnBody(ec, gen);
                          });
  }

  void OnBody(error_code ec, uint64_t gen) {
    if (closed_ || gen != gen_ || body_failed_) return;
    // need_buffer only means chunk_ is full, which is normal. got is what the parser wrote: with
    // 16384 bytes offered and 15384 left, got = 1000.
    if (ec == http::error::need_buffer) ec = {};
    size_t got = chunk_.size() - parser_->get().body().size;
    if (got > 0) pipe_->Push(chunk_.data(), got);
    if (ec) {
      // Every end-of-stream form, whether from Beast, the socket or a TLS stream cut without
      // close_notify, is reported to the handler as an unexpected EOF.
      bool eof = ec == http::error::partial_message || ec == http::error::end_of_stream ||
                 ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      FailBody(eof ? NetError(ErrorKind::kNetwork, "unexpected EOF")
                   : NetError(ErrorKind::kNetwork, ec.message()));
      return;
    }
    if (parser_->is_done()) {
      body_done_ = true;
      pipe_->Finish();
      return;
    }
    ReadBody();
  }

  void FailBody(Error e) {
    // A failed body leaves unread bytes of unknown length on the stream, so the connection cannot
    // carry another request.
    body_failed_ = true;
    keep_alive_ = false;
    if (pipe_) pipe_->Abort(std::move(e));
  }

  void OnReadTimeout(uint64_t arm) {
    // The arm check ignores deadlines that were re-armed. Idle means no request yet. During a
    // request, only an unfinished body is failed; once the body is complete, the write deadline
    // alone governs.
    if (closed_ || arm != read_arm_) return;
    if (!active_) {
      CloseNow();  // handshake done but no request in time, or idle keep-alive
    } else if (!body_done_ && !body_failed_) {
      FailBody(NetError(ErrorKind::kTimeout, "i/o timeout"));
    }
  }

  void OnWriteTimeout(uint64_t gen) {
    if (closed_ || gen != gen_ || !active_) return;
    // The handler (or the reply) took too long: it can no longer answer.
    CloseNow();
  }

  // --- replying ---

  void OnHandlerDone(CollectingWriter& w, bool ok, uint64_t gen) {
    // handler_running_ is cleared first so that MaybeUnregister can finish a connection that
    // closed while the handler ran. A reply for a closed connection or an older request is
    // dropped, and a failed handler gets no reply at all.
    handler_running_ = false;
    if (gen != gen_ || closed_) {
      MaybeUnregister();
      return;
    }
    if (!ok) {
      CloseNow();
      return;
    }
    // Unread body bytes would be parsed as the next request, so an unfinished body forces the
    // connection to close.
    if (!body_done_) keep_alive_ = false;  // the rest of the body is not worth reading
    if (shutdown_requested_) keep_alive_ = false;
    auto conn = w.headers().Get("Connection");
    if (conn && EqualFoldAscii(*conn, "close")) keep_alive_ = false;

    int status = w.status();
    // A status outside 100..999 is replaced: 42 and 1000 both go out as 500.
    if (status < 100 || status > 999) status = 500;
    std::string out;
    out.reserve(256 + w.body().size());
    out += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += StatusText(status);
    out += "\r\n";
    bool has_date = false;
    for (const auto& [name, value] : w.headers().entries()) {
      // Framing headers are computed here, so the handler's Content-Length, Transfer-Encoding and
      // Connection are dropped. CR and LF in values become spaces, so a value cannot start a new
      // header line.
      if (!ValidHeaderName(name) || EqualFoldAscii(name, "Content-Length") ||
          EqualFoldAscii(name, "Transfer-Encoding") || EqualFoldAscii(name, "Connection"))
        continue;
      if (EqualFoldAscii(name, "Date")) has_date = true;
      out += name;
      out += ": ";
      for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
      out += "\r\n";
    }
    if (!has_date) out += "Date: " + HttpDate() + "\r\n";
    // A status that forbids a body gets neither Content-Length nor a body. A HEAD reply keeps the
    // Content-Length of the body it omits.
    bool no_body = BodyForbidden(status);
    if (!no_body) out += "Content-Length: " + std::to_string(w.body().size()) + "\r\n";
    // HTTP/1.0 closes by default, so keep-alive must be stated there; HTTP/1.1 stays open unless
    // told to close.
    if (!keep_alive_)
      out += "Connection: close\r\n";
    else if (http10_)
      out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!no_body && !head_request_) out += w.body();
    // reply_queued_ stops a late 100 Continue from being written after the reply.
    reply_queued_ = true;
    Send(std::move(out), true);
  }

  void Send(std::string data, bool is_reply) {
    // Only one async_write is outstanding at a time. Later data waits in outbox_ and goes out in
    // order.
    outbox_.push_back({std::move(data), is_reply});
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (closed_ || outbox_.empty()) return;
    writing_ = true;
    // The buffer points into outbox_.front(). deque push_back keeps references to existing
    // elements valid, so Send may queue more while this write runs.
    asio::async_write(*stream_, asio::buffer(outbox_.front().data),
                      [self = shared_from_this()](error_code ec, size_t) {
                        self->writing_ = false;
                        self->OnWritten(ec);
                      });
  }

  void OnWritten(error_code ec) {
    if (closed_) return;
    if (ec) {
      CloseNow();
      return;
    }
    // A 100 Continue is not the reply, so writing simply moves on to the next item.
    bool reply = outbox_.front().is_reply;
    outbox_.pop_front();
    if (!reply) {
      WriteNext();
      return;
    }
    // The reply is out, so the write deadline ends here. Bumping gen_ before the next read makes
    // the finished request's callbacks stale, and resetting pipe_ drops this side's reference.
    write_timer_.cancel();
    if (!keep_alive_) {
      CloseGracefully();
      return;
    }
    // Next request: a fresh read deadline covers the idle wait and the request.
    ++gen_;
    pipe_.reset();
    active_ = false;
    ArmReadDeadline();
    ReadHeader();
  }

  // Used for parse errors before any handler runs. reply_queued_ blocks 100 Continue, and because
  // keep_alive_ is false, OnWritten closes after the write.
  void WriteRawAndClose(std::string data) {
    active_ = true;  // not idle: shutdown lets the error reply go out
    keep_alive_ = false;
    reply_queued_ = true;
    Send(std::move(data), true);
  }

  // --- closing ---

  // Half-closes and lingers briefly so that the peer reads the whole reply
  // before unread request bytes could make the kernel reset the connection.
  void CloseGracefully() {
    // Sends FIN but keeps the socket open for at most 500 ms, or read_timeout if that is shorter.
    // The timer callback ignores its error code, so even a cancelled wait ends in CloseNow, which
    // may be called repeatedly.
    if (closed_ || lingering_) return;
    lingering_ = true;
    error_code ec;
    stream_->lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
    read_timer_.cancel();
    write_timer_.expires_after(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(500), core_.options.read_timeout));
    write_timer_.async_wait([self = shared_from_this()](error_code) { self->CloseNow(); });
  }

  void CloseNow() {
    // Runs once; later calls only retry MaybeUnregister. Aborting the pipe hands the handler a
    // connection-closed error for its body.
    if (!closed_) {
      closed_ = true;
      error_code ec;
      read_timer_.cancel();
      write_timer_.cancel();
      stream_->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
      stream_->lowest_layer().close(ec);
      if (pipe_) pipe_->Abort(NetError(ErrorKind::kNetwork, "connection closed"));
    }
    MaybeUnregister();
  }

  void MaybeUnregister() {
    // Unregisters exactly once, and only after the connection is closed and no handler is running,
    // so the core is not told the connection is gone while a handler still uses it.
    if (closed_ && !handler_running_ && !unregistered_) {
      unregistered_ = true;
      core_.Unregister(this);
    }
  }

  struct Outgoing {
    std::string data;
    bool is_reply;
  };

  // Everything below is touched only on exec_ (the connection's strand).
  ServerCore& core_;
  std::unique_ptr<TlsStream> stream_;
  Executor exec_;
  std::string remote_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  // A single body read fills at most these 16 KiB before its bytes are pushed into the pipe.
  std::array<char, 16384> chunk_{};
  std::shared_ptr<BodyPipe> pipe_;  // shared with the running handler
  std::deque<Outgoing> outbox_;
  uint64_t gen_ = 0;  // bumps per request; stale timers and completions compare it
  uint64_t read_arm_ = 0;  // bumps per read deadline
  bool active_ = false;  // a request is being handled or answered
  bool reading_ = false;
  bool writing_ = false;
  bool body_done_ = false;
  bool body_failed_ = false;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool head_request_ = false;
  // Set once a reply or error reply is queued, and checked before sending 100 Continue.
  bool reply_queued_ = false;
  bool handler_running_ = false;
  bool shutdown_requested_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  bool unregistered_ = false;
};

}  // namespace

void StartHttp1(ServerCore& core, std::unique_ptr<TlsStream> stream, std::string remote) {
  // Start needs an owning shared_ptr for shared_from_this, so it is called after make_shared
  // rather than from the constructor.
  auto conn = std::make_shared<Http1Connection>(core, std::move(stream), std::move(remote));
  conn->Start();
}

}  // namespace quarvel::platform::server_detail
