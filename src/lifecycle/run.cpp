#include "lifecycle/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/front.h"
#include "api/routes.h"
#include "hub/orchestrator.h"
#include "delivery/sender.h"
#include "lifecycle/certificate.h"
#include "lifecycle/crash_guard.h"
#include "lifecycle/flags.h"
#include "lifecycle/path_error.h"
#include "lifecycle/platform_text.h"
#include "platform/guard.h"
#include "platform/https_server.h"
#include "platform/logger.h"
#include "wire/config.h"
#include "wire/proxy_debug_info.h"

namespace quarvel {
namespace {

using platform::debugLog;
using platform::ProcessLogger;

// How long a requested stop waits for requests in progress.
constexpr std::chrono::seconds SHUTDOWN_LIMIT{10};

// Both log-file handles stay open until Run returns; on fatal ends the
// process leaves without closing them.
struct LogFiles {
  int process = -1;
  int sender = -1;
  ~LogFiles() {
    if (process >= 0) {
      ProcessLogger().SetFd(2);
      ::close(process);
    }
    if (sender >= 0) {
      SenderLogger().SetFd(1);
      ::close(sender);
    }
  }
};

int OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) ProcessLogger().Fatalf("error opening file: {}", PathError("open", path, errno));
  return fd;
}

void WriteFd(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Steps 5 to 19 of start-up, run under the "proxy" guard.
int StartUp(LogFiles& logFiles) {
  if (conf.CertFile.empty() || conf.PrivateKeyFile.empty())
    ProcessLogger().Fatalf("certificate or private key file not provided");

  ProcessLogger().Printf("Starting up quarvel-proxy ({})", conf.ProxyVersion);
  ProcessLogger().Printf("Sending data to backend server: {}", conf.ProfilerAddr);

  if (conf.Hostname.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
      ProcessLogger().Print("Cannot determine hostname. Aborting..");
      return 0;
    }
    conf.Hostname = name;
  }

  platformOs = linuxDistributionFromLSBFile("/etc/lsb-release");

  auto exists = CertificateExists(conf.CertFile, conf.PrivateKeyFile);
  if (!exists)
    ProcessLogger().Fatalf("failed to check whether TLS certificate exists: {}\n",
                           exists.error().message);
  debugLog("Does the SSL Certificate exist? {}\n", *exists);

  if (!*exists) {
    if (conf.Hostname.empty())
      ProcessLogger().Fatalf("no certificate host provided to generate certificate");
    debugLog("Generating certificate from private key file {}", conf.PrivateKeyFile);
    if (auto st = GenerateCertificate(conf.CertFile, conf.PrivateKeyFile, conf.Hostname); !st)
      ProcessLogger().Fatalf("failed to generate certificates: {}\n", st.error().message);
  }

  if (auto expiry = GetCertificateExpirationTime(conf.CertFile); !expiry) {
    debugInfo.ProxyCertificateReadError = true;
    debugLog("Failed to parse certificate for debug information: {}\n", expiry.error().message);
  } else {
    debugInfo.ProxyCertificateExpirationTime = UnixSeconds(*expiry);
    debugInfo.ProxyCertificateReadError = false;
  }

  debugInfo.ProxyStartupTime = UnixSeconds(std::chrono::system_clock::now());
  debugInfo.ProxyVersion = conf.ProxyVersion;

  // The config cache is a process-wide map that starts empty.

  if (!conf.LogFile.empty()) {
    logFiles.sender = OpenLogFile(conf.LogFile);
    SenderLogger().SetFd(logFiles.sender);
  }

  // The sender is stored before its error is looked at.
  auto created =
      NewHttpSender(conf.ProfilerAddr, "Quarvel Proxy (Go) " + conf.ProxyVersion, conf.Proxy, "",
                    conf.DryRun, conf.Debug, conf.InsecureHTTPS, &SenderLogger(),
                    conf.RetryOnNetworkFailure ? HTTP_RETRY_MANAGED_BUFFER : HTTP_RETRY_SIMPLE);
  sender = created ? *created : nullptr;
  if (!created) {
    ProcessLogger().Print("Cannot create sender object. Aborting...");
    return 0;
  }

  Router router;
  registerRoutes(router);
  platform::Handler handler = HttpLoggingHandler(
      [&router](platform::ResponseWriter& w, platform::Request& r) { router.ServeHTTP(w, r); });

  platform::ServerOptions options;
  options.address = conf.HttpAddress;
  options.cert_file = conf.CertFile;
  options.key_file = conf.PrivateKeyFile;
  // Shared by the serving task and the shutdown below; lives until the
  // process ends.
  auto server = std::make_shared<platform::HttpsServer>(options, std::move(handler));
  std::thread([server] {
    ProcessLogger().Printf("Starting HTTP server, listening on {}", conf.HttpAddress);
    platform::Status st = server->Listen();
    if (st) st = server->Serve();
    // Serve returns without error once a requested shutdown closed it.
    if (!st) ProcessLogger().Fatalf("HTTP server error: {}\n", st.error().message);
  }).detach();

  // SIGINT and SIGTERM have been blocked in every thread since start-up
  // began, so they wait here; once the first is taken the rest stay pending
  // and never cut the shutdown short.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  ProcessLogger().Printf("Caught signal: '{}'. Shutting down...", SignalName(sig));
  const auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_LIMIT;
  if (auto st = server->Shutdown(SHUTDOWN_LIMIT); !st)
    ProcessLogger().Printf("Failed to shutdown server gracefully: {}\n", st.error().message);
  else
    ProcessLogger().Print("Server gracefully stopped.");
  // With no request left to add to them, the merged minute so far is handed to
  // submission at once and waited for within the same limit, so a restart
  // does not throw it away. Requests parked in the retry buffer are dropped.
  FlushHubForShutdown(deadline);
  platform::Logger::ExitNow(0);
}

}  // namespace

platform::Logger& SenderLogger() {
  static platform::Logger logger("sender: ", 1);
  return logger;
}

std::string VersionText(std::string_view version, bool debug) {
  std::string out = std::string(version) + "\n";
#if defined(__clang__)
  if (debug) out += "Built with clang " __clang_version__ "\n";
#else
  if (debug) out += "Built with gcc " __VERSION__ "\n";
#endif
  return out;
}

int Run(std::string_view version, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  FlagParseOutcome parsed = ParseCommandLine(argc > 0 ? argv[0] : "quarvel-proxy", args);
  if (parsed.exitStatus >= 0) {
    WriteFd(2, parsed.diagnostics);
    return parsed.exitStatus;
  }
  conf = parsed.commandLine.conf;
  conf.ProxyVersion = std::string(version);
  platform::SetDebugLogging(conf.Debug);

  if (parsed.commandLine.showVersion) {
    WriteFd(1, VersionText(version, conf.Debug));
    return 0;
  }

  LogFiles logFiles;
  if (!conf.LogFile.empty()) {
    logFiles.process = OpenLogFile(conf.LogFile);
    ProcessLogger().SetFd(logFiles.process);
  }

  // Blocked before any other thread exists so that every thread inherits the
  // mask and the signals can only be taken by the wait at the end of start-up.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  InstallCrashGuard();
  try {
    return platform::Guard("proxy", [&] { return StartUp(logFiles); });
  } catch (const std::exception& e) {
    WriteFd(2, std::string("panic: ") + e.what() + "\n");
  } catch (...) {
    WriteFd(2, "panic: unknown failure\n");
  }
  platform::Logger::ExitNow(2);
}

}  // namespace quarvel
