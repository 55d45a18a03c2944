// The HTTPS server against real clients (curl, h2load) and hand-made TLS
// peers, with short time-outs.
#include "platform/https_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Result of a shell command: its exit code and everything it wrote to stdout. The code stays -1
// when popen fails or the child did not exit normally.
struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs `cmd` through the shell with stderr discarded, so `out` holds stdout only. It reads to EOF
// before pclose, so the child never blocks on a full pipe.
CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // A child that did not exit normally (for example, one killed by a signal) maps to -1, so a
  // check for status 0 fails in that case too.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A self-signed certificate for 127.0.0.1, made once per test run.
class TempCert {
 public:
  // The function-local static builds the certificate on first use, once per process. Every test
  // shares it, including the listen test that has no fixture.
  static const TempCert& Get() {
    static TempCert cert;
    return cert;
  }
  // dir is the mkdtemp directory. Tests also put their own scratch files in it (body.bin, h.txt,
  // other.key).
  fs::path dir, cert, key;

 private:
  // Ignoring SIGPIPE makes such a write fail with EPIPE instead of ending the test binary. It is
  // set before any server starts, because Start and the listen test both go through Get().
  TempCert() {
    std::signal(SIGPIPE, SIG_IGN);  // writes to connections the server closed
    char tmpl[] = "/tmp/https_server_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl must be a writable array rather than a string
    // literal.
    dir = ::mkdtemp(tmpl);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    auto r = RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key.string() + " -out " + cert.string());
    // No server test can run without the certificate, so a failed openssl call ends the whole
    // process.
    if (r.status != 0) std::abort();
  }
};

// Blocking TLS client on 127.0.0.1 for the cases curl cannot make.
class TlsClient {
 public:
  // Each handle is released only if Connect got far enough to create it. The SSL object is freed
  // before the context it was made from.
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Makes a plain TCP connection to loopback and returns -1 on failure. The 50 ms receive time-out
  // turns each blocking read into a short poll, so the deadline loops in Connect, ReadUntilClose
  // and ReadPlain can check the clock.
  static int Dial(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    timeval tv{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // Empty `alpn` sends no ALPN extension.
  bool Connect(uint16_t port, const std::vector<std::string>& alpn = {}) {
    fd_ = Dial(port);
    if (fd_ < 0) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    std::string wire;
    // ALPN wire format puts a one-byte length before each name. For example, {"http/1.1", "h2"}
    // becomes "\x08http/1.1\x02h2", which is 12 bytes.
    for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
    if (!wire.empty())
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    SSL_set_fd(ssl_, fd_);
    // Retries SSL_connect only while it stopped on the 50 ms receive time-out (WANT_READ with
    // EAGAIN). Any other error, or 3 s in total, gives up and returns false.
    for (auto until = std::chrono::steady_clock::now() + 3s;
         std::chrono::steady_clock::now() < until;) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) return true;
      int err = SSL_get_error(ssl_, rc);
      if (err != SSL_ERROR_WANT_READ || errno != EAGAIN) break;
    }
    // Empties OpenSSL's per-thread error queue so that a failed handshake leaves no stale error
    // for later SSL calls.
    ERR_clear_error();
    return false;
  }

  // Returns the protocol the server selected, or an empty string when none was negotiated (p stays
  // null).
  std::string Alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), p ? len : 0);
  }

  // True only when the whole buffer went out in a single SSL_write.
  bool Write(std::string_view data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }

  // Reads until the server closes (closed = true) or `limit` passes.
  std::string ReadUntilClose(std::chrono::milliseconds limit, bool* closed) {
    std::string out;
    *closed = false;
    char buf[4096];
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      // WANT_READ with EAGAIN is only the 50 ms poll running out, so the loop goes on until
      // `limit`. Any other result (a clean close, a reset or a TLS alert) counts as closed.
      if (err == SSL_ERROR_WANT_READ && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      *closed = true;
      break;
    }
    ERR_clear_error();
    return out;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Reads from a plain socket until the peer closes or `limit` passes.
std::string ReadPlain(int fd, std::chrono::milliseconds limit, bool* closed) {
  std::string out;
  *closed = false;
  char buf[4096];
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Uses the same poll as ReadUntilClose. recv returning 0 (the peer closed) or failing with a
    // real error sets closed.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    *closed = true;
    break;
  }
  return out;
}

// Start runs the server on a kernel-chosen loopback port, with Serve on a background thread, and
// TearDown stops it. The handler lambda reads handler_ at each request, so a test may assign
// handler_ after Start or between requests.
class HttpsServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}) {
    const auto& cert = TempCert::Get();
    // Port 0 lets the kernel pick a free port; Url() reads it back through port().
    opts.address = "127.0.0.1:0";
    opts.cert_file = cert.cert;
    opts.key_file = cert.key;
    // Only time-outs left at their defaults are cut to 2 s, so that a hung test ends quickly. A
    // test that sets its own time-out keeps it.
    if (opts.read_timeout == ServerOptions{}.read_timeout) opts.read_timeout = 2s;
    if (opts.write_timeout == ServerOptions{}.write_timeout) opts.write_timeout = 2s;
    // Error-log entries arrive from server threads, so they are appended under log_mu_.
    log_.SetCapture([this](std::string_view e) {
      std::lock_guard lock(log_mu_);
      log_text_ += e;
    });
    opts.error_log = &log_;
    server_ = std::make_unique<HttpsServer>(
        opts, [this](ResponseWriter& w, Request& r) { handler_(w, r); });
    auto st = server_->Listen();
    ASSERT_TRUE(st.has_value()) << st.error().message;
    // Serve blocks until shutdown; Stop collects its Status from this future.
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override { Stop(); }

  // Also waits for every handler: call it before locals they use go away.
  void Stop() {
    // Does nothing when Start never ran or Stop already ran, since both leave server_ empty.
    if (!server_) return;
    // Tests that called Shutdown themselves set stopped_ so that it is not called twice. Serve's
    // result is still waited for and checked.
    if (!stopped_) {
      auto st = server_->Shutdown(3s);
      EXPECT_TRUE(st.has_value()) << st.error().message;
    }
    auto served = serve_.get();
    EXPECT_TRUE(served.has_value()) << served.error().message;
    server_.reset();
  }

  std::string Url(std::string_view path = "/") const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  // -s hides progress, -k accepts the self-signed certificate, and --max-time caps each call at 5
  // s.
  CommandResult Curl(const std::string& args) {
    return RunCommand("curl -sk --max-time 5 " + args);
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_text_;
  }

  // Entries are written after the client sees the connection end: wait (a
  // little) until `count` of them match.
  long CountLog(const std::string& pattern, long count) {
    // Polls every 10 ms for up to 2 s. On time-out it returns the last count, which may be below
    // `count`, so callers compare the result with the number they expect.
    std::regex re(pattern);
    long n = 0;
    for (auto until = std::chrono::steady_clock::now() + 2s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      auto log = Log();
      n = std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator());
      if (n >= count) break;
    }
    return n;
  }

  // The default handler writes nothing, which gives a 200 with an empty body.
  Handler handler_ = [](ResponseWriter&, Request&) {};
  std::unique_ptr<HttpsServer> server_;
  std::future<Status> serve_;
  bool stopped_ = false;
  Logger log_;
  std::mutex log_mu_;
  std::string log_text_;
};

// Header names come out in different case over HTTP/1.1 and HTTP/2, so checks on them compare
// lowercased text.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Echoes what the handler saw of the request.
void EchoHandler(ResponseWriter& w, Request& r) {
  // The limit 64 << 20 is 64 MiB, well above the 3 MiB upload in the streaming test.
  auto body = ReadAll(*r.body, 64 << 20);
  if (!body) {
    // A failed body read (for example, the read time-out) becomes a 400 with the error text as its
    // body.
    w.WriteHeader(400);
    w.Write(body.error().message);
    return;
  }
  // Packs the method, protocol, path, query, declared Content-Length and the number of bytes
  // actually read into one header. For example: "POST HTTP/1.1 /a/b q=x=1&y cl=5 len=5".
  w.Header().Set("X-Seen", r.method + " " + r.proto + " " + r.path + " q=" + r.query +
                               " cl=" + std::to_string(r.content_length) +
                               " len=" + std::to_string(body->size()));
  w.Header().Set("X-Remote", r.remote_addr);
  w.Write(*body);
}

// flag is the curl option, proto is the value handlers see in Request::proto, and status_line is
// what curl -i prints for a 200.
struct ProtoCase {
  const char* flag;
  const char* proto;
  const char* status_line;
};
const ProtoCase kProtos[] = {{"--http1.1", "HTTP/1.1", "HTTP/1.1 200 OK"},
                             {"--http2", "HTTP/2.0", "HTTP/2 200"}};

TEST_F(HttpsServerTest, ServesBothProtocolsToCurl) {
  handler_ = EchoHandler;
  Start();
  for (const auto& pc : kProtos) {
    SCOPED_TRACE(pc.flag);
    // The body "hello" is 5 bytes, hence cl=5 len=5. The URL is single-quoted so the shell leaves
    // ? and & alone.
    auto r = Curl(std::string(pc.flag) + " -i --data-binary hello '" + Url("/a/b?x=1&y") + "'");
    ASSERT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr(pc.status_line));
    EXPECT_THAT(r.out, HasSubstr(std::string("POST ") + pc.proto + " /a/b q=x=1&y cl=5 len=5"));
    // Expects a Date header laid out as weekday, two-digit day, month name and four-digit year,
    // with the header name in either case.
    EXPECT_THAT(r.out, testing::ContainsRegex(
                           "[Dd]ate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} 20[0-9]{2} "));
    EXPECT_THAT(Lower(r.out), HasSubstr("content-length: 5\r\n"));
    // The server adds no Content-Type when the handler sets none.
    EXPECT_THAT(Lower(r.out), testing::Not(HasSubstr("content-type")));
    EXPECT_THAT(r.out, testing::EndsWith("\r\n\r\nhello"));
  }
  // A handler that writes nothing answers 200 with an empty body.
  handler_ = [](ResponseWriter&, Request&) {};
  for (const auto& pc : kProtos) {
    auto r = Curl(std::string(pc.flag) + " -i " + Url());
    EXPECT_THAT(r.out, HasSubstr(pc.status_line));
    EXPECT_THAT(Lower(r.out), HasSubstr("content-length: 0\r\n"));
  }
  // None of these requests may leave an error-log entry.
  EXPECT_EQ(Log(), "");
}

// A handler may answer without reading the body. Over HTTP/2 a reset of
// the stream after the reply (allowed, with NO_ERROR) makes curl 7.88 fail
// the request, so a small body is read to its end instead.
TEST_F(HttpsServerTest, ReplyBeforeASmallBodyIsReadReachesTheClient) {
  handler_ = [](ResponseWriter& w, Request&) {
    w.WriteHeader(400);
    w.Write("refused");
  };
  Start();
  for (const auto& pc : kProtos) {
    SCOPED_TRACE(pc.flag);
    // Without the drain, most of these fail (the reply races the body).
    auto r = RunCommand(
        "for i in $(seq 20); do curl -sk --max-time 5 -o /dev/null -H 'Expect:' "
        "-w '%{http_code} %{exitcode}\\n' " +
        std::string(pc.flag) + " --data-binary @CMakeLists.txt " + Url() + "; done");
    // Each of the 20 runs must print "400 0": a 400 reply and curl exit code 0.
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "400 0\n";
    EXPECT_EQ(r.out, expected);
  }
}

TEST_F(HttpsServerTest, KeepAliveReusesTheConnection) {
  handler_ = EchoHandler;
  Start();
  for (const auto& pc : kProtos) {
    SCOPED_TRACE(pc.flag);
    // Three URLs in one curl call let curl send all three requests over one connection if the
    // server keeps it open.
    auto r = Curl(std::string(pc.flag) + " -i " + Url("/1") + " " + Url("/2") + " " + Url("/3"));
    ASSERT_EQ(r.status, 0);
    std::smatch m;
    std::vector<std::string> remotes;
    // X-Remote echoes the client's address and port, so three equal values mean one TCP connection
    // served all three requests.
    std::regex re("X-Remote: (\\S+)", std::regex::icase);
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), re);
         it != std::sregex_iterator(); ++it)
      remotes.push_back((*it)[1]);
    ASSERT_EQ(remotes.size(), 3u);
    EXPECT_EQ(remotes[0], remotes[1]);
    EXPECT_EQ(remotes[1], remotes[2]);
    EXPECT_THAT(remotes[0], testing::StartsWith("127.0.0.1:"));
  }
}

TEST_F(HttpsServerTest, StreamsLargeAndChunkedBodies) {
  // The handler reads slowly so the body must wait in bounded buffers.
  handler_ = [](ResponseWriter& w, Request& r) {
    std::this_thread::sleep_for(200ms);
    EchoHandler(w, r);
  };
  Start();
  auto file = TempCert::Get().dir / "body.bin";
  {
    std::ofstream f(file, std::ios::binary);
    // 48 blocks of 64 KiB give 48 × 65536 = 3145728 bytes, the len the handler must report.
    std::string block(1 << 16, '\0');
    for (int i = 0; i < 48; ++i) {
      for (size_t j = 0; j < block.size(); ++j)
        block[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
      f << block;
    }
  }
  // Keeps only the 64 hex digits of the digest and drops the rest of sha256sum's line.
  auto want = RunCommand("sha256sum < " + file.string()).out.substr(0, 64);
  for (const auto& pc : kProtos) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(pc.flag) + (chunked ? " chunked" : ""));
      bool h1 = std::string(pc.flag) == "--http1.1";
      // On HTTP/1.1 the client waits for "100 Continue" (longer than --max-time allows).
      std::string extra = h1 ? "-H 'Expect: 100-continue' --expect100-timeout 10 " : "";
      // On HTTP/1.1 the body is chunked through Transfer-Encoding. On HTTP/2 an empty
      // Content-Length header stops curl from sending one. Either way the server sees no declared
      // length and reports cl=-1.
      if (chunked) extra += h1 ? "-H 'Transfer-Encoding: chunked' " : "-H 'Content-Length:' ";
      // -D saves the response headers to h.txt while the echoed body is piped into sha256sum, so
      // the body's digest must match the file's.
      auto r = Curl(std::string(pc.flag) + " -D " + (TempCert::Get().dir / "h.txt").string() + " " +
                    extra + "--data-binary @" + file.string() + " " + Url("/up") + " | sha256sum");
      EXPECT_EQ(r.out.substr(0, 64), want);
      std::ifstream h(TempCert::Get().dir / "h.txt");
      std::string headers((std::istreambuf_iterator<char>(h)), {});
      EXPECT_THAT(headers,
                  HasSubstr(std::string(" cl=") + (chunked ? "-1" : "3145728") + " len=3145728"));
    }
  }
}

TEST_F(HttpsServerTest, ReadTimeoutCutsStalledClients) {
  // Counts handler entries. Only requests whose headers complete can reach the handler.
  std::atomic<int> calls{0};
  std::string body_error;
  std::mutex mu;
  handler_ = [&](ResponseWriter& w, Request& r) {
    ++calls;
    // For the short POST this blocks on the 91 missing bytes (100 declared, 9 sent) until the 300
    // ms read time-out. body_error records the message.
    auto body = ReadAll(*r.body, 1 << 20);
    std::lock_guard lock(mu);
    body_error = body ? "" : body.error().message;
    w.WriteHeader(400);
  };
  ServerOptions opts;
  // A short read time-out, so that all four stalled cases finish inside the 4 s bound checked
  // below.
  opts.read_timeout = 300ms;
  Start(opts);
  bool closed = false;
  auto begin = std::chrono::steady_clock::now();

  {  // Headers byte by byte, then nothing.
    TlsClient c;
    ASSERT_TRUE(c.Connect(server_->port()));
    // The header block is never finished, so no handler runs and the client must see the
    // connection close with nothing written.
    for (char ch : std::string("GET / HTTP/1.1\r\nHost: x\r\nX-A: ")) {
      c.Write(std::string_view(&ch, 1));
      std::this_thread::sleep_for(5ms);
    }
    auto got = c.ReadUntilClose(3s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
  }
  {  // A body shorter than its Content-Length.
    TlsClient c;
    ASSERT_TRUE(c.Connect(server_->port()));
    c.Write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly this");
    auto got = c.ReadUntilClose(3s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 400 Bad Request"));
    EXPECT_THAT(got, HasSubstr("Connection: close"));
    std::lock_guard lock(mu);
    // The read time-out reaches the handler as the body read error "i/o timeout".
    EXPECT_EQ(body_error, "i/o timeout");
  }
  {  // Idle after a kept-alive request.
    TlsClient c;
    ASSERT_TRUE(c.Connect(server_->port()));
    // After the 400 reply, the connection sits idle until the read time-out closes it.
    c.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto got = c.ReadUntilClose(3s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 400 Bad Request"));
  }
  {  // TCP without a TLS handshake.
    // A connection that never starts TLS must also be closed by the read time-out; it is logged as
    // a handshake error.
    int fd = TlsClient::Dial(server_->port());
    ReadPlain(fd, 3s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed);
  }
  // Every case must be cut by the 300 ms time-out, well before the 3 s read limits.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
  // Only the short POST and the idle GET get as far as the handler.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(CountLog("http: TLS handshake error from 127\\.0\\.0\\.1:[0-9]+: i/o timeout\n", 1), 1)
      << Log();
}

TEST_F(HttpsServerTest, HandlerSlowerThanWriteTimeoutGetsNoReply) {
  handler_ = [](ResponseWriter& w, Request& r) {
    // 700 ms is longer than the 250 ms write time-out, so the reply deadline has passed before
    // "late" is written.
    if (r.path == "/slow") std::this_thread::sleep_for(700ms);
    w.Write("late");
  };
  ServerOptions opts;
  opts.write_timeout = 250ms;
  Start(opts);
  for (const auto& pc : kProtos) {
    SCOPED_TRACE(pc.flag);
    auto r = Curl(std::string(pc.flag) + " " + Url("/slow"));
    // The slow request fails with no body. A new request for /fast right after it must still
    // succeed.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Curl(std::string(pc.flag) + " " + Url("/fast")).out, "late");
  }
}

TEST_F(HttpsServerTest, GracefulShutdownLetsRunningRequestsFinish) {
  std::promise<void> entered;
  // entered marks that a request is inside the handler before Shutdown is called.
  handler_ = [&](ResponseWriter& w, Request&) {
    entered.set_value();
    std::this_thread::sleep_for(400ms);
    w.Write("finished");
  };
  Start();
  auto client = std::async(std::launch::async, [&] { return Curl("--http2 " + Url()); });
  entered.get_future().wait();
  // An idle kept-alive connection must not hold up the stop.
  TlsClient idle;
  ASSERT_TRUE(idle.Connect(server_->port()));
  auto begin = std::chrono::steady_clock::now();
  // Shutdown must return once the 400 ms handler finishes, well under 2 s, even though the idle
  // connection is still open.
  auto st = server_->Shutdown(3s);
  // Tells Stop that Shutdown already ran.
  stopped_ = true;
  EXPECT_TRUE(st.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(client.get().out, "finished");
  bool closed = false;
  // The idle connection must have been closed by the shutdown.
  idle.ReadUntilClose(1s, &closed);
  EXPECT_TRUE(closed);
  // No new connections.
  EXPECT_NE(Curl("--http1.1 " + Url()).status, 0);
}

TEST_F(HttpsServerTest, GracefulShutdownReportsPassedLimit) {
  std::promise<void> entered;
  std::atomic<bool> release{false};
  // The handler spins until release is set, so it outlasts the 200 ms Shutdown limit.
  handler_ = [&](ResponseWriter&, Request&) {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(10ms);
  };
  Start();
  auto client = std::async(std::launch::async, [&] { return Curl("--http1.1 " + Url()); });
  entered.get_future().wait();
  auto st = server_->Shutdown(200ms);
  stopped_ = true;
  ASSERT_FALSE(st.has_value());
  // Passing the limit is reported as this error while the handler is still running.
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  // Releases the handler so Serve can return. Stop then skips Shutdown because stopped_ is set,
  // and waits for Serve's result.
  release = true;
  client.get();
  Stop();
}

TEST_F(HttpsServerTest, HandlerExceptionDropsOnlyThatRequest) {
  handler_ = [](ResponseWriter& w, Request& r) {
    // The thrown request must end with no body and a non-zero curl exit, while the next request is
    // served normally.
    if (r.path == "/boom") throw std::runtime_error("boom failure");
    w.Write("fine");
  };
  Start();
  for (const auto& pc : kProtos) {
    SCOPED_TRACE(pc.flag);
    auto r = Curl(std::string(pc.flag) + " " + Url("/boom"));
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Curl(std::string(pc.flag) + " " + Url("/ok")).out, "fine");
  }
  // On HTTP/2 only the stream goes: the same connection serves the next one.
  auto r = Curl("--http2 " + Url("/boom") + " " + Url("/ok"));
  EXPECT_THAT(r.out, HasSubstr("fine"));
  // One panic entry per protocol from the loop plus one from the combined HTTP/2 call: 2 + 1 = 3.
  long want = static_cast<long>(std::size(kProtos)) + 1;
  EXPECT_EQ(CountLog("http: panic serving 127\\.0\\.0\\.1:[0-9]+: boom failure\n", want), want)
      << Log();
}

TEST_F(HttpsServerTest, BadInputGetsStandardRepliesAndIsLogged) {
  handler_ = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  ServerOptions opts;
  // A 4096-byte header limit, which the 8000-byte X-Big value exceeds, giving 431.
  opts.max_header_bytes = 4096;
  Start(opts);
  bool closed = false;
  struct Case {
    std::string request, reply;
  };
  const Case cases[] = {
      {"GARBAGE\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  // Each malformed request completes the TLS handshake; it must get the listed error status and
  // then a closed connection.
  for (const auto& c : cases) {
    TlsClient client;
    ASSERT_TRUE(client.Connect(server_->port()));
    client.Write(c.request);
    auto got = client.ReadUntilClose(2s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_THAT(got, testing::StartsWith(c.reply));
  }
  {  // Plain HTTP on the TLS port.
    int fd = TlsClient::Dial(server_->port());
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    auto got = ReadPlain(fd, 2s, &closed);
    ::close(fd);
    // Plain HTTP sent to the TLS port gets this plain-text explanation back.
    EXPECT_THAT(got, HasSubstr("Client sent an HTTP request to an HTTPS server."));
  }
  {  // Malformed TLS.
    // This is not a valid handshake; the server must close the connection and log a handshake
    // error.
    int fd = TlsClient::Dial(server_->port());
    std::string junk = "\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00" + std::string(64, '\xff');
    ::send(fd, junk.data(), junk.size(), 0);
    ReadPlain(fd, 2s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed);
  }
  {  // No common application protocol.
    TlsClient client;
    // A client that offers only a protocol the server does not support must fail the handshake.
    EXPECT_FALSE(client.Connect(server_->port(), {"spdy/3"}));
  }
  {  // ALPN: the server's order wins; no ALPN means HTTP/1.1.
    TlsClient a, b;
    // The client lists http/1.1 first, yet the server selects h2.
    ASSERT_TRUE(a.Connect(server_->port(), {"http/1.1", "h2"}));
    EXPECT_EQ(a.Alpn(), "h2");
    ASSERT_TRUE(b.Connect(server_->port()));
    // With no ALPN offered nothing is selected, and the connection still serves HTTP/1.1 below.
    EXPECT_EQ(b.Alpn(), "");
    b.Write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(b.ReadUntilClose(2s, &closed), testing::EndsWith("\r\n\r\nok"));
  }
  // Expects three handshake errors: plain HTTP, the malformed bytes and the unsupported protocol.
  EXPECT_EQ(CountLog("http: TLS handshake error from 127\\.0\\.0\\.1:[0-9]+: [^\n]+\n", 3), 3)
      << Log();
  // Other clients were never disturbed.
  EXPECT_EQ(Curl("--http2 " + Url()).out, "ok");
}

TEST_F(HttpsServerTest, ManyStreamsOnOneHttp2Connection) {
  std::atomic<int> running{0}, peak{0};
  handler_ = [&](ResponseWriter& w, Request& r) {
    int now = ++running;
    // Raises peak to now unless another thread already stored a larger value.
    // compare_exchange_weak reloads p on each failure.
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::this_thread::sleep_for(20ms);
    --running;
    w.Write(r.proto);
  };
  Start();
  // 400 requests over a single connection (-c 1), with up to 100 streams in flight at once (-m
  // 100).
  auto r = RunCommand("h2load -n 400 -c 1 -m 100 " + Url());
  EXPECT_THAT(r.out, HasSubstr("400 succeeded"));
  EXPECT_THAT(r.out, HasSubstr("status codes: 400 2xx"));
  EXPECT_GT(peak.load(), 10);  // handlers of one connection run side by side
}

// Each case must make Listen fail with a message containing the expected text, and Serve after a
// failed Listen must also fail.
TEST(HttpsServerListen, ReportsUnusableAddressAndFiles) {
  const auto& cert = TempCert::Get();
  ServerOptions base;
  base.address = "127.0.0.1:0";
  base.cert_file = cert.cert;
  base.key_file = cert.key;
  HttpsServer first(base, [](ResponseWriter&, Request&) {});
  // first keeps its port bound, so the first case's bind to that same port collides.
  ASSERT_TRUE(first.Listen().has_value());
  auto other_key = cert.dir / "other.key";
  // A valid key that does not belong to cert, for the mismatch case.
  RunCommand("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out " +
             other_key.string());

  struct Case {
    std::string address, cert_file, key_file, message;
  };
  std::string busy = "127.0.0.1:" + std::to_string(first.port());
  const Case cases[] = {
      {busy, cert.cert, cert.key, "listen tcp " + busy + ": bind: address already in use"},
      {"127.0.0.1:0", (cert.dir / "missing.crt").string(), cert.key,
       "open " + (cert.dir / "missing.crt").string() + ": no such file or directory"},
      {"127.0.0.1:0", cert.key, cert.key, "tls: failed to load certificate"},
      {"127.0.0.1:0", cert.cert, cert.cert, "tls: failed to load private key"},
      {"127.0.0.1:0", cert.cert, other_key, "key values mismatch"},
      {"127.0.0.1", cert.cert, cert.key, "missing port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ServerOptions o = base;
    o.address = c.address;
    o.cert_file = c.cert_file;
    o.key_file = c.key_file;
    HttpsServer s(o, [](ResponseWriter&, Request&) {});
    auto st = s.Listen();
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message, HasSubstr(c.message));
    // Serve without a successful Listen returns an error instead of blocking.
    EXPECT_FALSE(s.Serve().has_value());
  }
}

}  // namespace
}  // namespace quarvel::platform
