// Test helpers that run real peers as child processes on 127.0.0.1: the
// stand-in backend (tools/standin_backend.py) and tinyproxy. Each stops its
// process (and only it) when destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quarvel::testing {

// A request as the stand-in recorded it.
struct RecordedRequest {
  std::string method, path, target, query, peer, body;
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order
  std::string decoded;  // the decoded envelope as JSON text, "" when none
  // First value of a header (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A fresh temporary directory, removed with its files on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process; killed (SIGTERM, then SIGKILL) and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }
  // Starts argv[0] (searched in PATH) with stdout/stderr to `log_file`
  // (or inherited when empty).
  bool Start(const std::vector<std::string>& argv, const std::string& log_file = "");
  void Stop();
  // Waits up to `limit` for the child to end; returns its exit status, or
  // -1 when it is still running (128 + signal when killed by one).
  int Wait(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

int FreePort();

// A TCP listener on a free loopback port. The kernel completes handshakes;
// nothing is accepted or answered unless the test does it on fd(). Closed
// when it goes away.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit);

class StandinBackend {
 public:
  // Starts the stand-in with a certificate of its own; extra args are passed on.
  explicit StandinBackend(std::vector<std::string> extra_args = {});
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& cert() const { return cert_; }

  // Queues a behaviour, given as the JSON object of POST /_standin/behave.
  void Behave(const std::string& json);
  void Reset();
  std::vector<RecordedRequest> Requests(const std::string& path = "");
  // Polls until at least `n` requests (for `path`, if given) are recorded.
  std::vector<RecordedRequest> WaitForRequests(
      size_t n, const std::string& path = "",
      std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::string Control(const std::string& method, const std::string& route, const std::string& body);
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
  std::string cert_;
};

// tinyproxy on 127.0.0.1 with Basic credentials, allowing CONNECT to any port.
class TinyProxy {
 public:
  TinyProxy(const std::string& user, const std::string& password);
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string Log() const;

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace quarvel::testing
