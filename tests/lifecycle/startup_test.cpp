// Start-up of the real binary: messages in order, fatal ends and their
// statuses, the log file and the certificate it leaves behind.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/subprocess.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using testing::ProxyBinary;
using testing::RunProcess;
using testing::ScratchDir;

// The messages of a process log, each line checked for the date prefix.
std::vector<std::string> Messages(const std::string& log) {
  // Every log line gives exactly one entry. The result can then be compared in full, and an extra
  // or missing line fails the test.
  std::vector<std::string> out;
  for (const auto& line : testing::Lines(log)) {
    std::string msg;
    // The prefix must be a full "YYYY/MM/DD HH:MM:SS " stamp, and only the text after it is
    // captured. A line without the stamp is kept with a "<no date> " marker, so a missing prefix
    // fails the comparisons instead of passing.
    if (RE2::FullMatch(line, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))", &msg))
      out.push_back(msg);
    else
      out.push_back("<no date> " + line);
  }
  return out;
}

TEST(StartUp, EmptyCertificatePathEndsBeforeTheStartLine) {
  // Each flag is given with an empty value, and each one alone is enough to stop start-up.
  for (const char* flag : {"-cert=", "-private-key="}) {
    auto r = RunProcess({ProxyBinary(), flag}, 10s);
    EXPECT_EQ(r.status, 1);
    // The single expected message shows the process ends before "Starting up" is logged.
    EXPECT_EQ(Messages(r.err),
              std::vector<std::string>{"certificate or private key file not provided"});
  }
}

TEST(StartUp, MessagesInOrderUntilCertificateGenerationFails) {
  ScratchDir tmp;
  // The "missing" folder is never created, so the certificate cannot exist and cannot be written.
  const std::string crt = tmp / "missing/proxy.crt", key = tmp / "missing/proxy.key";
  auto r = RunProcess({ProxyBinary(), "-debug", "-cert", crt, "-private-key", key, "-server",
                       "https://backend.test", "-hostname", "proxy.internal"},
                      20s);
  EXPECT_EQ(r.status, 1);
  // With -debug, the full order is: start, backend, existence check, generation, then the fatal
  // error naming the certificate path.
  EXPECT_EQ(Messages(r.err),
            (std::vector<std::string>{
                "Starting up quarvel-proxy (" QUARVEL_VERSION ")",
                "Sending data to backend server: https://backend.test",
                "Does the SSL Certificate exist? false",
                "Generating certificate from private key file " + key,
                "failed to generate certificates: open " + crt + ": no such file or directory",
            }));
  // Nothing goes to standard output; the whole process log goes to standard error.
  EXPECT_EQ(r.out, "");
}

TEST(StartUp, WithoutDebugNoDebugLines) {
  ScratchDir tmp;
  auto r = RunProcess(
      {ProxyBinary(), "-cert", tmp / "missing/c", "-private-key", tmp / "missing/k"}, 20s);
  EXPECT_EQ(r.status, 1);
  auto messages = Messages(r.err);
  // Without -debug, the five lines of the debug run shrink to three, and the fatal error is still
  // last.
  ASSERT_EQ(messages.size(), 3u) << r.err;
  EXPECT_TRUE(messages[2].starts_with("failed to generate certificates: ")) << messages[2];
}

TEST(StartUp, CertificateCheckErrorIsFatal) {
  ScratchDir tmp;
  testing::WriteFile(tmp / "file", "x");
  // "file/c" goes through a regular file, so stat fails with "not a directory" rather than "no
  // such file". That failure is fatal instead of being taken as "does not exist".
  auto r = RunProcess({ProxyBinary(), "-cert", tmp / "file/c", "-private-key", tmp / "k"}, 20s);
  EXPECT_EQ(r.status, 1);
  auto messages = Messages(r.err);
  ASSERT_EQ(messages.size(), 3u) << r.err;
  EXPECT_EQ(messages[2], "failed to check whether TLS certificate exists: stat " +
                             (tmp / "file/c") + ": not a directory");
}

TEST(StartUp, LogFileThatCannotBeOpenedGoesToStandardError) {
  ScratchDir tmp;
  // When the log file itself cannot be opened, the error goes to standard error and the status is
  // 1.
  auto r = RunProcess({ProxyBinary(), "-log", tmp / "missing/proxy.log"}, 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Messages(r.err),
            std::vector<std::string>{"error opening file: open " + (tmp / "missing/proxy.log") +
                                     ": no such file or directory"});
}

TEST(StartUp, LogFileReceivesTheProcessLogAndIsAppended) {
  ScratchDir tmp;
  const std::string log = tmp / "proxy.log";
  // A line written beforehand shows whether the file is appended to or cut down.
  testing::WriteFile(log, "earlier line\n");
  auto r = RunProcess(
      {ProxyBinary(), "-log", log, "-cert", tmp / "missing/c", "-private-key", tmp / "missing/k"},
      20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  auto lines = testing::Lines(testing::ReadFile(log));
  // The earlier line plus the three non-debug start-up lines. Standard error stays empty, because
  // everything went to the file.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "earlier line");
}

// A sender that cannot be created is a quiet abort: status 0, nothing served.
TEST(StartUp, InvalidProxyUrlAbortsQuietly) {
  ScratchDir tmp;
  auto r = RunProcess({ProxyBinary(), "-cert", tmp / "c.crt", "-private-key", tmp / "c.key",
                       "-hostname", "h", "-proxy", "http://[::1", "-listen", "127.0.0.1:0"},
                      20s);
  // Unlike the other fatal ends, this one exits with status 0.
  EXPECT_EQ(r.status, 0);
  auto messages = Messages(r.err);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Cannot create sender object. Aborting...");
  // The HTTP server is never started after the abort.
  EXPECT_EQ(r.err.find("Starting HTTP server"), std::string::npos);
}

// The sender's logger: "sender: " before the date, on standard output, or
// with -log in the same file as the process log.
TEST(StartUp, SenderLinesGoToStandardOutputOrTheLogFile) {
  for (bool withLog : {false, true}) {
    ScratchDir tmp;
    std::vector<std::string> argv = {
        ProxyBinary(), "-cert",     tmp / "c.crt", "-private-key",
        tmp / "c.key", "-hostname", "h",           "-listen",
        "127.0.0.1:0", "-dryrun",   "-proxy",      "http://127.0.0.1:3128"};
    // The second pass adds -log, which must receive both the process log and the sender's lines.
    if (withLog) argv.insert(argv.end(), {"-log", tmp / "proxy.log"});
    testing::Child proxy(argv);
    auto senderLine = [&] {
      // The source is chosen per pass: the log file with -log, otherwise the child's standard
      // output.
      std::string text = withLog ? testing::ReadFile(tmp / "proxy.log") : proxy.Stdout();
      return RE2::PartialMatch(
          text,
          R"((?m)^sender: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d Using HTTP Proxy: .*127\.0\.0\.1:3128)");
    };
    // Polls for at most 1000 × 20 ms = 20 s, and stops as soon as the line appears.
    for (int i = 0; i < 1000 && !senderLine(); ++i) std::this_thread::sleep_for(20ms);
    // On failure, both possible sources are printed, so a line that went to the wrong place shows
    // up.
    EXPECT_TRUE(senderLine()) << withLog << "\n"
                              << proxy.Stdout() << testing::ReadFile(tmp / "proxy.log");
    // SIGTERM is the normal way to end the process: the status must be 0.
    proxy.Signal(SIGTERM);
    EXPECT_EQ(proxy.Wait(20s), 0);
    if (withLog) {
      // With -log, both standard streams stay completely empty.
      EXPECT_EQ(proxy.Stdout(), "");
      EXPECT_EQ(proxy.Stderr(), "");
      EXPECT_TRUE(testing::ReadFile(tmp / "proxy.log").find("Starting up quarvel-proxy") !=
                  std::string::npos);
    }
  }
}

// A blank -hostname is replaced by the system's host name, which names the
// generated certificate; SIGTERM then ends the process with status 0.
TEST(StartUp, BlankHostnameUsesTheSystemName) {
  ScratchDir tmp;
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name is
  // NUL-terminated even if it is cut short.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  testing::Child proxy({ProxyBinary(), "-hostname", "  ", "-cert", tmp / "c.crt", "-private-key",
                        tmp / "c.key", "-listen", "127.0.0.1:0", "-dryrun", "-debug"});
  ASSERT_TRUE(proxy.WaitForStderr(
      [](const std::string& s) { return s.find("Generating certificate") != std::string::npos; },
      20s))
      << proxy.Stderr();
  // Generation done once the key file is written.
  for (int i = 0; i < 500 && testing::ReadFile(tmp / "c.key").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Wait(20s), 0) << proxy.Stderr();
  // The system openssl reads back the generated certificate's subject.
  auto x =
      RunProcess({"/usr/bin/openssl", "x509", "-in", tmp / "c.crt", "-noout", "-subject"}, 10s);
  // The CN equals the system host name, which shows that the "  " hostname was replaced and not
  // used as given.
  EXPECT_EQ(x.out, std::string("subject=C = Deutschland, O = Quarvel, CN = ") + host + "\n");
}

}  // namespace
}  // namespace quarvel
