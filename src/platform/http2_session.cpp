// HTTP/2 over TLS through nghttp2: the session runs on the connection's
// strand and is fed with mem_recv/mem_send (never from inside a callback).
// Each stream's handler runs on the worker pool; its body arrives through a
// BodyPipe whose reads release flow-control credit, so a slow reader holds
// back the client instead of growing our buffers.
#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/body_pipe.h"
#include "platform/server_internal.h"

namespace quarvel::platform::server_detail {
namespace {

using boost::system::error_code;

// Advertised in the server SETTINGS as the number of streams a client may have open at once.
constexpr uint32_t kMaxConcurrentStreams = 250;
// Connection-level receive window of 1 MiB, applied in InitSession. Each stream's own window is
// kBodyBufferBytes.
constexpr int32_t kConnectionWindow = 1 << 20;
// Between the shutdown notice and the final GOAWAY: requests the client sent
// before it saw the notice still arrive in this time.
constexpr std::chrono::milliseconds kGoawayDelay{1000};

// Connection-specific headers are not allowed in HTTP/2, so SubmitReply drops reply headers that
// match these names.
bool ConnectionSpecific(std::string_view name) {
  for (std::string_view n :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
    if (EqualFoldAscii(name, n)) return true;
  return false;
}

// Same token rule as the HTTP/1 check: digits, letters folded with 0x20, and the listed
// punctuation. Empty names fail.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c >= '0' && c <= '9') continue;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Runs one nghttp2 server session over a TLS stream, keeping a Stream for each open request, keyed
// by stream id. Reads feed mem_recv, whose callbacks create streams, collect headers, dispatch
// handlers and push body data. Flush then drains mem_send.
class Http2Session final : public Connection, public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(ServerCore& core, std::unique_ptr<TlsStream> stream, std::string remote)
      : core_(core),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        idle_timer_(stream_->get_executor()),
        goaway_timer_(stream_->get_executor()) {}

  // The session is deleted only here because its callbacks receive this object as user data.
  ~Http2Session() override {
    if (session_) nghttp2_session_del(session_);
  }

  Executor executor() override { return stream_->get_executor(); }

  void Start() {
    // The final Flush writes the SETTINGS and window update that InitSession queued.
    if (!core_.Register(shared_from_this()) || !InitSession()) {
      CloseNow();
      return;
    }
    ArmIdle();
    DoRead();
    Flush();
  }

  void BeginShutdown() override {
    // A second call does nothing. With streams open, the notice goes out first and the final
    // GOAWAY follows kGoawayDelay later; with no streams, the final GOAWAY is sent at once.
    if (closed_ || shutdown_requested_) return;
    shutdown_requested_ = true;
    if (streams_.empty()) {
      FinalGoaway();
      return;
    }
    nghttp2_submit_shutdown_notice(session_);
    Flush();
    goaway_timer_.expires_after(kGoawayDelay);
    goaway_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->FinalGoaway();
    });
  }

  void ForceClose() override { CloseNow(); }

 private:
  struct Stream {
    explicit Stream(const Executor& ex) : read_timer(ex), write_timer(ex) {}
    int32_t id = 0;
    // Filled by the header callbacks, handed to the handler in Dispatch and then reset.
    std::shared_ptr<Request> req = std::make_shared<Request>();
    // Each field counts its name plus value plus 32, the HPACK entry overhead.
    size_t header_bytes = 0;
    bool too_large = false;
    bool dispatched = false;
    bool body_ended = false;  // END_STREAM received
    bool handler_done = false;
    bool reply_sent = false;      // END_STREAM sent
    bool head = false;            // a HEAD request: the reply has no body
    int64_t content_length = -1;  // declared request body size, -1 unknown
    std::shared_ptr<BodyPipe> pipe;
    // reply_body and reply_offset are the source that ReadReplyCb copies from.
    std::string reply_body;
    size_t reply_offset = 0;
    asio::steady_timer read_timer;
    asio::steady_timer write_timer;
  };

  bool InitSession() {
    // Automatic WINDOW_UPDATE is switched off, so flow-control credit returns only through
    // Consume. Consume is called from the pipe's callback and wherever data is dropped. The
    // per-stream initial window equals the pipe size.
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeadersCb);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeaderCb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecvCb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunkCb);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamCloseCb);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &OnFrameSendCb);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    // session_ is reset to null so the destructor skips it.
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kBodyBufferBytes)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(std::min<size_t>(core_.options.max_header_bytes, UINT32_MAX))},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
      return false;
    // Stream id 0 sets the connection window, so there is 1 MiB of unconsumed data in total across
    // all streams.
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 kConnectionWindow) == 0;
  }

  // --- I/O ---

  void DoRead() {
    // reading_ keeps a single read into rbuf_ outstanding.
    if (closed_ || reading_) return;
    reading_ = true;
    stream_->async_read_some(asio::buffer(rbuf_),
                             [self = shared_from_this()](error_code ec, size_t n) {
                               self->reading_ = false;
                               self->OnRead(ec, n);
                             });
  }

  void OnRead(error_code ec, size_t n) {
    if (closed_) return;
    if (ec) {
      CloseNow();  // peer gone or reset
      return;
    }
    // mem_recv handles all n bytes and runs the callbacks below before it returns. Flush
    // afterwards sends whatever they queued.
    ssize_t rv = nghttp2_session_mem_recv(session_, rbuf_.data(), n);
    if (rv < 0) {
      // Not HTTP/2, a flood or a fatal protocol error: send what nghttp2
      // queued (GOAWAY) on a best-effort basis and drop the connection.
      fatal_ = true;
      Flush();
      return;
    }
    Flush();
    // Reading stops once the session no longer wants input, for example after a GOAWAY with no
    // streams left.
    if (nghttp2_session_want_read(session_)) DoRead();
  }

  void Flush() {
    // Only one write runs at a time, and wbuf_ is cleared only when no write is using it.
    if (closed_ || writing_) return;
    wbuf_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      // The pointer from mem_send is valid only until the next call, hence the copy. Frames are
      // batched up to about 64 KiB, and the write's completion calls Flush again for the rest.
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        CloseNow();
        return;
      }
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (wbuf_.size() >= 64 * 1024) break;
    }
    // With nothing left to send, the connection closes after a fatal or idle GOAWAY, or when the
    // session wants neither to read nor to write.
    if (wbuf_.empty()) {
      if (fatal_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
        CloseNow();
      return;
    }
    writing_ = true;
    asio::async_write(*stream_, asio::buffer(wbuf_),
                      [self = shared_from_this()](error_code ec, size_t) {
                        self->writing_ = false;
                        if (ec) {
                          self->CloseNow();
                          return;
                        }
                        self->Flush();
                      });
  }

  // --- time-outs ---

  // With no stream open the connection may wait for the read time-out.
  void ArmIdle() {
    // Re-armed each time the last stream closes and cancelled when a stream begins. If it fires
    // with no stream open, a GOAWAY naming the last processed stream is queued, and fatal_ closes
    // the connection once that is written.
    idle_timer_.expires_after(core_.options.read_timeout);
    idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_ || !self->streams_.empty()) return;
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(self->session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      self->fatal_ = true;  // close once the GOAWAY is out
      self->Flush();
    });
  }

  // `flush` is false inside nghttp2 callbacks, whose caller flushes.
  void FinalGoaway(bool flush = true) {
    // Submitted once. If streams remain, fatal_ stays clear, and the connection closes later when
    // Flush finds that the session wants neither to read nor to write.
    if (closed_ || goaway_sent_) return;
    goaway_sent_ = true;
    goaway_timer_.cancel();
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    if (streams_.empty()) fatal_ = true;
    if (flush) Flush();
  }

  // --- streams ---

  Stream* Find(int32_t id) {
    // Returns null for ids never seen or already erased on close, and every caller checks for it.
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void Consume(int32_t id, size_t n) {
    // Returns n bytes of credit to the client. Nothing is done after close.
    if (n > 0 && !closed_) nghttp2_session_consume(session_, id, n);
  }

  void Dispatch(Stream& s, bool end_stream) {
    // Called once a request's HEADERS frame is complete. Content-Length is used only if the whole
    // value parses: "42" gives 42, while "42x" leaves -1. END_STREAM on the HEADERS means no body,
    // so 0.
    s.dispatched = true;
    auto& req = *s.req;
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.proto = "HTTP/2.0";
    req.remote_addr = remote_;
    req.content_length = -1;
    if (end_stream) {
      req.content_length = 0;
    } else if (auto cl = req.headers.Get("content-length")) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
      if (ec == std::errc() && p == cl->data() + cl->size()) req.content_length = v;
    }
    // The write deadline covers the handler and the reply. OnFrameSendCb cancels it once
    // END_STREAM goes out.
    s.write_timer.expires_after(core_.options.write_timeout);
    s.write_timer.async_wait([self = shared_from_this(), id = s.id](error_code ec) {
      if (!ec) self->OnWriteTimeout(id);
    });
    // Oversized headers get a 431 without running a handler. No pipe is created, and handler_done
    // makes arriving body data give its credit back at once.
    if (s.too_large) {
      s.handler_done = true;
      CollectingWriter w;
      w.WriteHeader(431);
      SubmitReply(s, w);
      return;
    }
    std::weak_ptr<Http2Session> weak = shared_from_this();
    int32_t id = s.id;
    // Bytes the handler reads return their credit. The callback hops to the strand, so Consume and
    // Flush never run inside an nghttp2 callback, and it skips streams that are already gone.
    s.pipe = std::make_shared<BodyPipe>(kBodyBufferBytes, [weak, id](size_t n) {
      if (auto self = weak.lock())
        asio::post(self->executor(), [self, id, n] {
          if (self->Find(id)) {
            self->Consume(id, n);
            self->Flush();
          }
        });
    });
    if (end_stream) s.pipe->Finish();
    s.content_length = s.req->content_length;  // s.req goes to the handler below
    // Counted so the session is not unregistered while a handler may still post back.
    ++handlers_running_;
    core_.pool.Submit([self = shared_from_this(), req = s.req, pipe = s.pipe, id] {
      auto writer = std::make_shared<CollectingWriter>();
      req->body = pipe.get();
      bool ok = RunHandler(self->core_, *writer, *req);
      req->body = nullptr;
      asio::post(self->executor(),
                 [self, writer, ok, id] { self->OnHandlerDone(id, *writer, ok); });
    });
    // From here on only the handler holds the request.
    s.req.reset();
  }

  void EndBody(Stream& s) {
    // The whole body has arrived, so the stream's read deadline ends.
    s.body_ended = true;
    s.read_timer.cancel();
    if (s.pipe) s.pipe->Finish();
  }

  void OnHandlerDone(int32_t id, CollectingWriter& w, bool ok) {
    // Decremented first so a closed session can unregister once its last handler returns. If the
    // stream is gone, the reply is dropped.
    --handlers_running_;
    if (closed_) {
      MaybeUnregister();
      return;
    }
    Stream* s = Find(id);
    if (!s) return;  // reset by the client or by a time-out
    s->handler_done = true;
    // Unread body left in the pipe is dropped and its credit returned, so the client is not stuck
    // on a full window. A failed handler's stream is reset with INTERNAL_ERROR.
    Consume(id, s->pipe->Discard());
    if (!ok) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    } else {
      SubmitReply(*s, w);
    }
    // Flush is needed here because this runs outside mem_recv.
    Flush();
  }

  void SubmitReply(Stream& s, CollectingWriter& w) {
    int status = w.status();
    // Same status clamp as HTTP/1: 42 or 1000 goes out as 500.
    if (status < 100 || status > 999) status = 500;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    bool has_date = false;
    for (const auto& [name, value] : w.headers().entries()) {
      // Names are lower-cased as HTTP/2 requires, so "X-Id" becomes "x-id". CR, LF and NUL in
      // values become spaces. Connection-specific and length headers are replaced by the computed
      // ones.
      if (!ValidFieldName(name) || ConnectionSpecific(name) ||
          EqualFoldAscii(name, "content-length"))
        continue;
      std::string lower(name);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "date") has_date = true;
      std::string v(value);
      for (char& c : v)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
      fields.emplace_back(std::move(lower), std::move(v));
    }
    if (!has_date) fields.emplace_back("date", HttpDate());
    bool no_body = BodyForbidden(status);
    if (!no_body) fields.emplace_back("content-length", std::to_string(w.body().size()));
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    // nv points into the strings in fields, which stay alive through the submit call below.
    for (auto& [n, v] : fields)
      nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                    n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    // With no body (forbidden status, HEAD or empty), no data provider is passed, and the HEADERS
    // frame ends the stream.
    bool send_body = !no_body && !s.head && !w.body().empty();
    s.reply_body = send_body ? std::move(w.body()) : std::string();
    s.reply_offset = 0;
    nghttp2_data_provider prd{};
    // The provider points at the Stream itself. Streams are held by unique_ptr, so the address
    // stays put while the map changes.
    prd.source.ptr = &s;
    prd.read_callback = &ReadReplyCb;
    // If nghttp2 rejects the response, the stream is reset instead.
    if (nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), send_body ? &prd : nullptr) !=
        0)
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  }

  void OnWriteTimeout(int32_t id) {
    Stream* s = Find(id);
    // reply_sent means END_STREAM has already gone out. Otherwise the stream is reset, and the
    // handler's later result finds no stream.
    if (closed_ || !s || s->reply_sent) return;
    // Too late to answer: the handler's reply, if any, is no longer wanted.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    Flush();
  }

  void OnReadTimeout(int32_t id) {
    Stream* s = Find(id);
    // Only a stream whose pipe still waits for body data is affected. The handler sees a timeout
    // on its body, and the credit of the aborted bytes is returned.
    if (closed_ || !s || s->body_ended || !s->pipe) return;
    Consume(id, s->pipe->Abort(NetError(ErrorKind::kTimeout, "i/o timeout")));
    // Already answered, waiting only for the rest of a small body.
    if (s->reply_sent) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    Flush();
  }

  // A declared request body small enough to read to its end after replying.
  static bool SmallBody(const Stream& s) {
    // A body of known size up to 64 KiB qualifies: 10000 does, -1 (unknown) does not.
    constexpr int64_t kDrainLimit = 64 * 1024;
    return s.content_length >= 0 && s.content_length <= kDrainLimit;
  }

  // --- nghttp2 callbacks (inside mem_recv/mem_send, on the strand) ---

  static int OnBeginHeadersCb(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    // Only request HEADERS open a Stream; trailer HEADERS are ignored here. The stream's read
    // deadline starts now and covers headers and body, and the idle timer stays off while any
    // stream is open.
    auto* self = static_cast<Http2Session*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_unique<Stream>(self->executor());
    s->id = frame->hd.stream_id;
    s->read_timer.expires_after(self->core_.options.read_timeout);
    s->read_timer.async_wait([self = self->shared_from_this(), id = s->id](error_code ec) {
      if (!ec) self->OnReadTimeout(id);
    });
    self->streams_[s->id] = std::move(s);
    self->idle_timer_.cancel();
    return 0;
  }

  static int OnHeaderCb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = static_cast<Http2Session*>(ud);
    Stream* s = self->Find(frame->hd.stream_id);
    if (!s || s->dispatched || s->too_large) return 0;  // trailers are dropped
    // Counting stops at the first overflow, and Dispatch then answers with 431.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self->core_.options.max_header_bytes) {
      s->too_large = true;
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = *s->req;
    // Three pseudo-headers fill request fields, other pseudo-headers are ignored, and regular
    // headers are kept as sent.
    if (n == ":method") {
      s->head = v == "HEAD";
      req.method = std::move(v);
    } else if (n == ":path") {
      req.target = std::move(v);
    } else if (n == ":authority") {
      req.host = std::move(v);
    } else if (!n.empty() && n[0] != ':') {
      req.headers.Add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int OnFrameRecvCb(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Http2Session*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = self->Find(frame->hd.stream_id);
    if (!s) return 0;
    // END_STREAM may arrive on HEADERS or on the last DATA frame. Dispatch runs before EndBody so
    // the pipe exists when the body is ended.
    bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->dispatched) self->Dispatch(*s, end_stream);
    if (end_stream) self->EndBody(*s);
    return 0;
  }

  static int OnDataChunkCb(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* ud) {
    auto* self = static_cast<Http2Session*>(ud);
    Stream* s = self->Find(id);
    // If the stream is gone, its handler has finished, it has no pipe (the 431 case), or Push
    // returns false, the credit is returned at once.
    if (!s || s->handler_done || !s->pipe ||
        !s->pipe->Push(reinterpret_cast<const char*>(data), len))
      self->Consume(id, len);  // nobody will read it: give the credit back at once
    return 0;
  }

  static int OnStreamCloseCb(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    // Erasing the Stream destroys its timers. Before that, the timers are cancelled and the pipe
    // is aborted, with its credit returned.
    auto* self = static_cast<Http2Session*>(ud);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto& s = *it->second;
    s.read_timer.cancel();
    s.write_timer.cancel();
    if (s.pipe) self->Consume(id, s.pipe->Abort(NetError(ErrorKind::kNetwork, "stream closed")));
    self->streams_.erase(it);
    // When the last stream is gone, a pending shutdown sends the final GOAWAY without flushing,
    // because the surrounding mem_recv or mem_send caller flushes. Otherwise the idle timer
    // starts.
    if (self->streams_.empty()) {
      if (self->shutdown_requested_)
        self->FinalGoaway(false);
      else
        self->ArmIdle();
    }
    return 0;
  }

  static int OnFrameSendCb(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Http2Session*>(ud);
    // Only a frame carrying END_STREAM, on HEADERS or DATA, marks the reply as complete.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    Stream* s = self->Find(frame->hd.stream_id);
    if (!s) return 0;
    s->reply_sent = true;
    s->write_timer.cancel();
    // Answered before the request body ended: tell the client to stop
    // sending, unless the rest is small. Some clients (curl 7.88) report
    // such a reset as a failed request, so a small body is read to its end
    // and dropped; the read time-out still ends a client that stalls.
    if (!s->body_ended && !SmallBody(*s))
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static ssize_t ReadReplyCb(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*) {
    // Copies up to length bytes per call and flags EOF when the body is used up: 40000 bytes with
    // length 16384 go out as 16384, 16384 and 7232. Only non-empty bodies get a provider.
    auto* s = static_cast<Stream*>(source->ptr);
    size_t n = std::min(length, s->reply_body.size() - s->reply_offset);
    std::memcpy(buf, s->reply_body.data() + s->reply_offset, n);
    s->reply_offset += n;
    if (s->reply_offset == s->reply_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // --- closing ---

  void CloseNow() {
    // Runs once. It aborts every pipe so handlers see the close, drops all streams and closes the
    // socket. session_ stays until the destructor.
    if (!closed_) {
      closed_ = true;
      error_code ec;
      idle_timer_.cancel();
      goaway_timer_.cancel();
      for (auto& [id, s] : streams_) {
        s->read_timer.cancel();
        s->write_timer.cancel();
        if (s->pipe) s->pipe->Abort(NetError(ErrorKind::kNetwork, "connection closed"));
      }
      streams_.clear();
      stream_->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
      stream_->lowest_layer().close(ec);
    }
    MaybeUnregister();
  }

  void MaybeUnregister() {
    // Unregisters exactly once, after close, when no handler is left to post back.
    if (closed_ && handlers_running_ == 0 && !unregistered_) {
      unregistered_ = true;
      core_.Unregister(this);
    }
  }

  // Everything below is touched only on the connection's strand.
  ServerCore& core_;
  std::unique_ptr<TlsStream> stream_;
  std::string remote_;
  // Owned here and freed in the destructor.
  nghttp2_session* session_ = nullptr;
  // unique_ptr keeps each Stream's address stable for the data provider.
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::array<uint8_t, 16384> rbuf_{};
  std::string wbuf_;  // being written; nghttp2 output is copied here
  asio::steady_timer idle_timer_;
  asio::steady_timer goaway_timer_;
  // Handlers submitted to the pool that have not yet reported back.
  int handlers_running_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool fatal_ = false;  // close once the queued output is written
  bool shutdown_requested_ = false;
  // Ensures the final GOAWAY is submitted only once.
  bool goaway_sent_ = false;
  bool closed_ = false;
  bool unregistered_ = false;
};

}  // namespace

void StartHttp2(ServerCore& core, std::unique_ptr<TlsStream> stream, std::string remote) {
  // Start is called after make_shared because it uses shared_from_this.
  std::make_shared<Http2Session>(core, std::move(stream), std::move(remote))->Start();
}

}  // namespace quarvel::platform::server_detail
