#include "standin_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "delivery/curl_client.h"
#include "platform/base64.h"
#include "platform/http.h"

extern char** environ;

namespace quarvel::testing {

// Scans in arrival order, so the first matching header wins; names compare ASCII
// case-insensitively.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (platform::EqualFoldAscii(k, name)) return v;
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (platform::EqualFoldAscii(k, name)) return true;
  return false;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarvel-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty and the destructor removes
  // nothing.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a removal failure from throwing out of a destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& log_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!log_file.empty()) {
    // The log file becomes fd 1 in the child and dup2 points fd 2 at it, so stdout and stderr
    // interleave in one appended file; without a log file both are inherited.
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The trailing nullptr ends the exec-style argument list; argv[0] is looked up in PATH.
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Resetting pid_ makes Wait and Stop treat a failed start as no process at all.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

// Polls with WNOHANG every 20 ms instead of blocking, so a hung child cannot hold the test past
// `limit`. Example: exit(3) returns 3, and death by SIGTERM (15) returns 143.
int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    // A waitpid error also forgets the pid, so later calls return -1 at once.
    if (r < 0) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// SIGTERM, up to 5 s, then SIGKILL and up to 5 s more. The pid is saved first because Wait sets
// pid_ to -1 once it reaps; the pid_ > 0 check skips SIGKILL when Wait gave up because waitpid
// failed.
void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  pid_t pid = pid_;
  if (Wait(std::chrono::seconds(5)) == -1 && pid_ > 0) {
    kill(pid, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

namespace {
// Binds `fd` to a free loopback port; the port, or -1.
int BindFreeLoopbackPort(int fd) {
  // Port 0 lets the kernel choose a free port, and getsockname reads back the one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  return ntohs(addr.sin_port);
}
}  // namespace

// Gives a port number to a peer that binds it itself, as TinyProxy does; -1 when binding fails.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = BindFreeLoopbackPort(fd);
  close(fd);
  return port;
}

LoopbackListener::LoopbackListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  int port = BindFreeLoopbackPort(fd_);
  // Backlog 16. On failure port_ stays -1, so ok() is false, yet fd_ is still closed by the
  // destructor.
  if (port > 0 && listen(fd_, 16) == 0) port_ = port;
}

LoopbackListener::~LoopbackListener() { close(fd_); }

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt uses a fresh socket; a successful connect only proves something listens, and
    // the probe is closed at once.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

std::string ReadFile(const std::string& path) {
  // Text-mode read of the whole file; a missing file yields "".
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CurlClient& ControlClient() {
  static CurlClient client([] {
    TransportOptions o;
    o.Insecure = true;
    o.ConnectTimeout = std::chrono::seconds(5);
    o.StallTimeout = std::chrono::seconds(10);
    return o;
  }());
  return client;
}

}  // namespace

StandinBackend::StandinBackend(std::vector<std::string> extra_args) {
  std::string ready = dir_.path() + "/ready.json";
  std::vector<std::string> argv = {"python3", "tools/standin_backend.py", "--ready-file", ready};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  if (!process_.Start(argv, dir_.path() + "/standin.log")) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(ready)) {
      simdjson::dom::parser parser;
      std::string text = ReadFile(ready);
      auto doc = parser.parse(text);
      // A half-written file fails to parse, so the loop simply retries after 50 ms; if 20 s pass,
      // port_ stays 0 and ok() is false.
      if (!doc.error()) {
        port_ = static_cast<int>(int64_t(doc["port"]));
        cert_ = std::string(std::string_view(doc["cert"]));
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string StandinBackend::Control(const std::string& method, const std::string& route,
                                    const std::string& body) {
  HttpRequest req;
  req.Method = method;
  req.Url = url() + route;
  req.Body = body;
  if (!body.empty()) req.Headers.emplace_back("Content-Type", "application/json");
  auto reply = ControlClient().Do(req);
  // A transport failure yields "", which Requests treats as a parse error and turns into an empty
  // list.
  return reply ? reply->Body : "";
}

void StandinBackend::Behave(const std::string& json) { Control("POST", "/_standin/behave", json); }
void StandinBackend::Reset() { Control("POST", "/_standin/reset", "{}"); }

std::vector<RecordedRequest> StandinBackend::Requests(const std::string& path) {
  std::string text =
      Control("GET", "/_standin/requests" + (path.empty() ? "" : "?path=" + path), "");
  std::vector<RecordedRequest> out;
  simdjson::dom::parser parser;
  auto doc = parser.parse(text);
  if (doc.error()) return out;
  for (simdjson::dom::element e : doc.get_array()) {
    RecordedRequest r;
    r.method = std::string(std::string_view(e["method"]));
    r.path = std::string(std::string_view(e["path"]));
    r.target = std::string(std::string_view(e["target"]));
    r.query = std::string(std::string_view(e["query"]));
    r.peer = std::string(std::string_view(e["peer"]));
    std::string_view body;
    // get returns an error code, so `!` means the field is present as a string; a plain body is
    // preferred over body_base64.
    if (!e["body"].get(body)) {
      r.body = std::string(body);
    } else if (!e["body_base64"].get(body)) {
      // Bodies that are not UTF-8 are recorded in base64.
      if (auto raw = platform::Base64Decode(body)) r.body = std::move(*raw);
    }
    // Each header comes as a two-element [name, value] array, kept in arrival order.
    for (simdjson::dom::element h : e["headers"].get_array())
      r.headers.emplace_back(std::string(std::string_view(h.at(0))),
                             std::string(std::string_view(h.at(1))));
    simdjson::dom::element decoded;
    // The decoded envelope is stored re-serialized in minified form; when absent, decoded stays
    // "".
    if (!e["decoded"].get(decoded)) r.decoded = simdjson::minify(decoded);
    out.push_back(std::move(r));
  }
  return out;
}

// Refetches the full list every 50 ms and returns whatever it has at the deadline, so callers must
// check the size themselves.
std::vector<RecordedRequest> StandinBackend::WaitForRequests(size_t n, const std::string& path,
                                                             std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto got = Requests(path);
    if (got.size() >= n || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TinyProxy::TinyProxy(const std::string& user, const std::string& password) {
  // tinyproxy binds the port itself; FreePort only supplies the number written into the config.
  int port = FreePort();
  std::string conf = dir_.path() + "/tinyproxy.conf";
  std::ofstream out(conf);
  out << "Port " << port << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 30\n"
      << "MaxClients 20\n"
      << "Allow 127.0.0.1\n"
      << "LogLevel Info\n"
      << "LogFile \"" << dir_.path() << "/tinyproxy.log\"\n"
      << "BasicAuth " << user << " " << password << "\n";
  out.close();
  // -d keeps tinyproxy in the foreground so ChildProcess owns and can stop it; its console output
  // goes to tinyproxy.out.
  if (!process_.Start({"tinyproxy", "-d", "-c", conf}, dir_.path() + "/tinyproxy.out")) return;
  // If the port never accepts within 10 s, port_ stays 0 and ok() is false, while the process runs
  // until destruction.
  if (WaitForPort(port, std::chrono::seconds(10))) port_ = port;
}

std::string TinyProxy::Log() const {
  // Either file may be missing and then adds "".
  return ReadFile(dir_.path() + "/tinyproxy.log") + ReadFile(dir_.path() + "/tinyproxy.out");
}

}  // namespace quarvel::testing
