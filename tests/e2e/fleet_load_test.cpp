// The fleet load tool against the real binary and the stand-in backend: a
// short run over each protocol must succeed end to end, and the proxy must
// come to know the simulated servers (replies with their cached config).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/standin_backend.h"
#include "support/subprocess.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

std::string BinaryDir() {
  const char* dir = std::getenv("QUARVEL_BINARY_DIR");
  return dir ? dir : "build";
}

// The number after " name=" in the tool's summary line, -1 when absent.
long Field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::strtol(line.c_str() + at + name.size() + 2, nullptr, 10);
}

TEST(FleetLoad, ShortRunAgainstTheProxyOverEachProtocol) {
  testing::StandinBackend backend;
  ASSERT_TRUE(backend.ok());
  testing::TempDir dir;
  const int port = testing::FreePort();
  testing::ChildProcess proxy;
  ASSERT_TRUE(
      proxy.Start({BinaryDir() + "/quarvel-proxy", "-listen", "127.0.0.1:" + std::to_string(port),
                   "-cert", dir.path() + "/p.crt", "-private-key", dir.path() + "/p.key",
                   "-hostname", "localhost", "-server", backend.url(), "-insecure"},
                  dir.path() + "/proxy.log"));
  ASSERT_TRUE(testing::WaitForPort(port, 20s));

  for (const char* protocol : {"http/1.1", "h2"}) {
    SCOPED_TRACE(protocol);
    std::vector<std::string> argv = {BinaryDir() + "/tools/fleet-load",
                                     "--url",
                                     "https://127.0.0.1:" + std::to_string(port),
                                     "--servers",
                                     "3",
                                     "--apps",
                                     "2",
                                     "--small",
                                     "--connections",
                                     "4",
                                     "--seconds",
                                     "2"};
    if (std::string(protocol) == "h2") argv.push_back("--http2");
    auto r = testing::RunProcess(argv, 30s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("protocol=" + std::string(protocol) + " "), std::string::npos) << r.out;
    EXPECT_GT(Field(r.out, "ok"), 3) << r.out;
    EXPECT_EQ(Field(r.out, "failed"), 0) << r.out;
    // The first payload of each server goes to the backend, whose reply
    // teaches the proxy that server's config.
    EXPECT_GT(Field(r.out, "cached"), 0) << r.out;
  }
  // The new-server path reached the backend with the tool's envelopes.
  EXPECT_FALSE(backend.Requests("/api/performance/proxy").empty());
}

TEST(FleetLoad, BadUsageAndUnreachableProxy) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--servers", "0"}, 2},
      {{"--bogus"}, 2},
      {{"--apps", "x"}, 2},
      {{"--url", "https://127.0.0.1:" + std::to_string(testing::FreePort()), "--requests", "2",
        "--small"},
       1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BinaryDir() + "/tools/fleet-load"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing::RunProcess(argv, 30s);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
  }
}

}  // namespace
}  // namespace quarvel
