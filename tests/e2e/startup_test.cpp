// The real binary serving HTTPS: start-up messages in order, HTTP/1.1 and
// HTTP/2 to curl, graceful stop on SIGTERM and SIGINT, address in use.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/standin_backend.h"
#include "support/subprocess.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ProxyBinary;
using testing::RunProcess;
using testing::ScratchDir;

// Used by Messages and by the checks on standard error and log files below.
bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The messages of a process log without the server's own lines about
// connections (readiness probes close without a handshake).
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& line : testing::Lines(log)) {
    // WaitForPort's readiness probes connect and close without a TLS handshake, so the server logs
    // this line a varying number of times; dropping it keeps the exact-order comparisons of the
    // messages stable.
    if (Contains(line, " http: TLS handshake error from ")) continue;
    std::string msg;
    // A dated line such as "<date> <time> Server gracefully stopped." becomes "Server gracefully
    // stopped."; a line without the date prefix keeps its full text behind "<no date> ", so it
    // still shows up as a mismatch in a failed comparison.
    out.push_back(RE2::FullMatch(line, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))", &msg)
                      ? msg
                      : "<no date> " + line);
  }
  return out;
}

// A proxy on a free port with its own certificate for "localhost".
class RunningProxy {
 public:
  // port_ is set in the initializer list and dir_ is constructed before it, so address() and the
  // scratch paths are ready when argv is built. The tests pass overrides such as "-server" and
  // "-dryrun=false" as `extra`, which land after these defaults, so they rely on the later flag
  // taking effect.
  explicit RunningProxy(std::vector<std::string> extra = {}) : port_(testing::FreePort()) {
    std::vector<std::string> argv = {
        ProxyBinary(),      "-cert",     dir_ / "proxy.crt", "-private-key",
        dir_ / "proxy.key", "-hostname", "localhost",        "-listen",
        address(),          "-dryrun",   "-server",          "https://backend.invalid"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv);
  }
  // Waits for the listening line (on standard error, or in `logFile`) and
  // for the port to accept.
  bool WaitServing(const std::string& logFile = "") {
    const std::string line = "Starting HTTP server, listening on " + address();
    bool logged = child_->WaitForStderr(
        [&](const std::string& s) {
          // With a log file given, the standard error text `s` is ignored and the file is read
          // again on every check of the predicate.
          return Contains(logFile.empty() ? s : testing::ReadFile(logFile), line);
        },
        30s);
    // The port check runs only after the line is seen, and both must pass.
    return logged && testing::WaitForPort(port_, 20s);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  std::string cert() const { return dir_ / "proxy.crt"; }
  std::string key() const { return dir_ / "proxy.key"; }
  Child& child() { return *child_; }

  // curl with the proxy's certificate; returns "<http version> <status>\n<body>".
  std::string Curl(const std::string& protocolFlag, const std::string& path,
                   const std::vector<std::string>& extra = {}) {
    // The -w format adds "\n<version> <code>" after the body. For example, a 404 body "404 page
    // not found\n" over HTTP/1.1 yields "404 page not found\n\n1.1 404".
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-sS",
                                     protocolFlag,
                                     "--max-time",
                                     "10",
                                     "--cacert",
                                     cert(),
                                     "--resolve",
                                     "localhost:" + std::to_string(port_) + ":127.0.0.1",
                                     "-w",
                                     "\n%{http_version} %{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url(path));
    return RunProcess(argv, 20s).out;
  }

 private:
  // Declared first, so it is built before port_ and child_ and destroyed after child_.
  ScratchDir dir_;
  int port_;
  std::unique_ptr<Child> child_;
};

TEST(Serving, Http11AndHttp2ToCurlWithAccessLog) {
  RunningProxy proxy({"-debug"});
  ASSERT_TRUE(proxy.WaitServing()) << proxy.child().Stderr();

  EXPECT_EQ(proxy.Curl("--http1.1", "/api/unknown"), "404 page not found\n\n1.1 404");
  EXPECT_EQ(proxy.Curl("--http2", "/api/unknown"), "404 page not found\n\n2 404");
  std::string redirect = proxy.Curl("--http2", "//api/x?q=1");
  // A chunked body has no declared length.
  EXPECT_EQ(proxy.Curl("--http1.1", "/api/chunked",
                       {"-H", "Transfer-Encoding: chunked", "-d", "payload"}),
            "404 page not found\n\n1.1 404");
  // The redirect reply was fetched above, before the chunked request; only its final status and
  // protocol are checked here.
  EXPECT_TRUE(redirect.ends_with("\n2 301")) << redirect;

  // The access-log line may be written after curl already has its reply, so the test waits for the
  // last request's line before reading the log.
  ASSERT_TRUE(proxy.child().WaitForStderr(
      [](const std::string& s) { return Contains(s, "\"GET //api/x HTTP/2.0\" 301"); }, 10s))
      << proxy.child().Stderr();
  std::string log = proxy.child().Stderr();
  EXPECT_TRUE(RE2::PartialMatch(
      log,
      R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1:\d+ - - \[\d+/\w{3}/\d{4}:\d\d:\d\d:\d\d \+0000\] "GET /api/unknown HTTP/1\.1" 404 0 "-" "curl/[^"]+" [0-9.]+(ns|µs|ms|s)\n)"))
      << log;
  EXPECT_TRUE(Contains(log, "\"GET /api/unknown HTTP/2.0\" 404 0 \"-\" \"curl/")) << log;
  // The size field here is the request's declared length: 0 for the body-less GETs above and -1
  // for the chunked POST.
  EXPECT_TRUE(Contains(log, "\"POST /api/chunked HTTP/1.1\" 404 -1 \"-\" \"curl/")) << log;

  proxy.child().Signal(SIGTERM);
  EXPECT_EQ(proxy.child().Wait(20s), 0);
}

TEST(Serving, StartUpAndShutdownMessagesInOrder) {
  // Each signal gets a fresh proxy. Without a certificate in the new scratch directory, the
  // "exist? false" and "Generating certificate" lines are expected every time.
  for (int sig : {SIGTERM, SIGINT}) {
    RunningProxy proxy({"-debug"});
    ASSERT_TRUE(proxy.WaitServing()) << proxy.child().Stderr();
    proxy.child().Signal(sig);
    ASSERT_EQ(proxy.child().Wait(20s), 0) << proxy.child().Stderr();
    auto messages = Messages(proxy.child().Stderr());
    std::vector<std::string> expected = {
        "Starting up quarvel-proxy (" QUARVEL_VERSION ")",
        "Sending data to backend server: https://backend.invalid",
        "Does the SSL Certificate exist? false",
        "Generating certificate from private key file " + proxy.key(),
        "Starting HTTP server, listening on " + proxy.address(),
        std::string("Caught signal: '") + (sig == SIGTERM ? "terminated" : "interrupt") +
            "'. Shutting down...",
        "Server gracefully stopped.",
    };
    EXPECT_EQ(messages, expected);
  }
}

// A request in progress (the config relay waiting on a slow backend) is let
// finish; a second signal during the stop does not cut it short.
TEST(Serving, GracefulStopLetsARunningRequestFinish) {
  testing::StandinBackend backend;
  ASSERT_TRUE(backend.ok());
  // The backend holds /api/config for the given delay, so the relayed request is still open when
  // the signals arrive.
  backend.Behave(R"({"path": "/api/config", "delay": 2, "status": 200, "body": "{\"cfg\":1}"})");
  RunningProxy proxy({"-server", backend.url(), "-insecure", "-dryrun=false"});
  ASSERT_TRUE(proxy.WaitServing()) << proxy.child().Stderr();

  Child curl({"/usr/bin/curl", "-sS", "--http2", "--max-time", "15", "--cacert", proxy.cert(), "-w",
              "\n%{http_code}", proxy.url("/api/config")});
  // Signalling only once the backend has the request ensures the stop begins while the relay is in
  // progress.
  ASSERT_EQ(backend.WaitForRequests(1, "/api/config").size(), 1u);
  proxy.child().Signal(SIGTERM);
  // The pause lets SIGTERM start the stop first, so SIGINT lands during it; afterwards only the
  // "terminated" line may come before the final message.
  std::this_thread::sleep_for(200ms);
  proxy.child().Signal(SIGINT);

  EXPECT_EQ(curl.Wait(20s), 0) << curl.Stderr();
  EXPECT_EQ(curl.Stdout(), "{\"cfg\":1}\n200");
  EXPECT_EQ(proxy.child().Wait(20s), 0);
  auto messages = Messages(proxy.child().Stderr());
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "Caught signal: 'terminated'. Shutting down...");
  EXPECT_EQ(messages.back(), "Server gracefully stopped.");
}

TEST(Serving, LogFileTakesTheProcessLog) {
  ScratchDir logs;
  const std::string log = logs / "proxy.log";
  RunningProxy proxy({"-log", log});
  ASSERT_TRUE(proxy.WaitServing(log)) << testing::ReadFile(log);
  proxy.child().Signal(SIGTERM);
  ASSERT_EQ(proxy.child().Wait(20s), 0);
  auto messages = Messages(testing::ReadFile(log));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Starting up quarvel-proxy (" QUARVEL_VERSION ")");
  EXPECT_EQ(messages.back(), "Server gracefully stopped.");
  // With -log, all process messages go to the file and standard error stays empty.
  EXPECT_EQ(proxy.child().Stderr(), "");
}

TEST(Serving, AddressInUseEndsWithStatusOne) {
  // Holding this listener keeps the port taken, so the proxy's listen fails and it exits with
  // status 1 after logging its listening line.
  testing::LoopbackListener taken;
  ASSERT_TRUE(taken.ok());
  const std::string address = "127.0.0.1:" + std::to_string(taken.port());

  ScratchDir dir;
  auto r = RunProcess({ProxyBinary(), "-cert", dir / "c.crt", "-private-key", dir / "c.key",
                       "-hostname", "localhost", "-listen", address, "-dryrun"},
                      30s);
  EXPECT_EQ(r.status, 1) << r.err;
  auto messages = Messages(r.err);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "Starting HTTP server, listening on " + address);
  EXPECT_TRUE(messages.back().starts_with("HTTP server error: ")) << messages.back();
}

}  // namespace
}  // namespace quarvel
