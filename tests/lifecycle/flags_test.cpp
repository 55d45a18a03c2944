#include "lifecycle/flags.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/subprocess.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

TEST(Flags, DefaultsWithoutArguments) {
  auto parsed = ParseCommandLine("quarvel-proxy", {});
  ASSERT_EQ(parsed.exitStatus, -1);
  const Config& c = parsed.commandLine.conf;
  EXPECT_EQ(c.ProfilerAddr, "https://ingest.quarvel.io");
  EXPECT_EQ(c.CertFile, "/etc/quarvel-proxy/proxy.crt");
  EXPECT_EQ(c.PrivateKeyFile, "/etc/quarvel-proxy/proxy.key");
  EXPECT_EQ(c.HttpAddress, "127.0.0.1:8137");
  EXPECT_EQ(c.LogFile, "");
  EXPECT_EQ(c.Hostname, "");
  EXPECT_FALSE(c.Debug || c.LogOutgoingPayloads || c.InsecureHTTPS || c.DryRun ||
               c.RetryOnNetworkFailure || c.ResampleTraces || parsed.commandLine.showVersion);
}

TEST(Flags, EverySpellingOfEveryFlag) {
  auto parsed = ParseCommandLine("p", {"-server",
                                       "https://b.example",
                                       "--log=/tmp/x.log",
                                       "-cert=c.crt",
                                       "--private-key",
                                       "k.key",
                                       "-cert-hosts",
                                       "a,b",
                                       "-hostname= h ",
                                       "--env",
                                       "prod",
                                       "-proxy",
                                       "http://u:p@px:3128",
                                       "-listen=0.0.0.0:9000",
                                       "-debug",
                                       "--log-outgoing=true",
                                       "-insecure=1",
                                       "-dryrun=false",
                                       "--retry-on-network-failure",
                                       "-resample-traces=T",
                                       "-version=true"});
  ASSERT_EQ(parsed.exitStatus, -1) << parsed.diagnostics;
  const Config& c = parsed.commandLine.conf;
  EXPECT_EQ(c.ProfilerAddr, "https://b.example");
  EXPECT_EQ(c.LogFile, "/tmp/x.log");
  EXPECT_EQ(c.CertFile, "c.crt");
  EXPECT_EQ(c.PrivateKeyFile, "k.key");
  EXPECT_EQ(c.CertHosts, "a,b");
  EXPECT_EQ(c.Hostname, " h ");
  EXPECT_EQ(c.Environment, "prod");
  EXPECT_EQ(c.Proxy, "http://u:p@px:3128");
  EXPECT_EQ(c.HttpAddress, "0.0.0.0:9000");
  EXPECT_TRUE(c.Debug);
  EXPECT_TRUE(c.LogOutgoingPayloads);
  EXPECT_TRUE(c.InsecureHTTPS);
  EXPECT_FALSE(c.DryRun);
  EXPECT_TRUE(c.RetryOnNetworkFailure);
  EXPECT_TRUE(c.ResampleTraces);
  EXPECT_TRUE(parsed.commandLine.showVersion);
}

TEST(Flags, ValueMayLookLikeAFlagAndParsingStopsAtNonFlags) {
  auto parsed = ParseCommandLine("p", {"-log", "-debug", "-cert=", "extra", "-dryrun"});
  ASSERT_EQ(parsed.exitStatus, -1);
  EXPECT_EQ(parsed.commandLine.conf.LogFile, "-debug");
  EXPECT_FALSE(parsed.commandLine.conf.Debug);
  EXPECT_EQ(parsed.commandLine.conf.CertFile, "");
  EXPECT_FALSE(parsed.commandLine.conf.DryRun);  // after the first non-flag argument

  parsed = ParseCommandLine("p", {"-debug", "--", "-dryrun"});
  EXPECT_TRUE(parsed.commandLine.conf.Debug);
  EXPECT_FALSE(parsed.commandLine.conf.DryRun);
}

TEST(Flags, MalformedLinesAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string complaint;  // first line of the diagnostics
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope"},
      {{"-debug=yes"}, 2, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-debug", "-dryrun=maybe"}, 2, "invalid boolean value \"maybe\" for -dryrun: parse error"},
      {{"-server"}, 2, "flag needs an argument: -server"},
      {{"---debug"}, 2, "bad flag syntax: ---debug"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, "Usage of p:"},
      {{"--help"}, 0, "Usage of p:"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCommandLine("p", c.args);
    EXPECT_EQ(parsed.exitStatus, c.status) << c.args[0];
    EXPECT_EQ(parsed.diagnostics.substr(0, parsed.diagnostics.find('\n')), c.complaint);
    EXPECT_NE(parsed.diagnostics.find(Usage("p")), std::string::npos) << c.args[0];
  }
}

TEST(Flags, UsageListsEveryFlagWithHelpAndDefault) {
  std::string usage = Usage("quarvel-proxy");
  EXPECT_EQ(usage.substr(0, usage.find('\n')), "Usage of quarvel-proxy:");
  for (std::string_view entry : {
           "  -cert string\n    \tCertificate file for TLS (default "
           "\"/etc/quarvel-proxy/proxy.crt\")\n",
           "  -debug\n    \tDebug mode\n",
           "  -listen string\n    \tProxy listens on this address for daemon communication. Must "
           "be on the same network. (default \"127.0.0.1:8137\")\n",
           "  -log string\n    \tLogfile to send output to\n",
           "  -server string\n    \tProfiler server url (default \"https://ingest.quarvel.io\")\n",
           "  -version\n    \tShow the current version of the Profiler and quit.\n",
       })
    EXPECT_NE(usage.find(entry), std::string::npos) << entry;
  for (std::string_view name :
       {"cert-hosts", "dryrun", "env", "hostname", "insecure", "log-outgoing", "private-key",
        "proxy", "resample-traces", "retry-on-network-failure"})
    EXPECT_NE(usage.find(fmt::format("  -{}", name)), std::string::npos) << name;
  EXPECT_EQ(usage.find("(default false)"), std::string::npos);
  EXPECT_EQ(usage.find("(default \"\")"), std::string::npos);
}

// The binary's exit statuses and its standard streams.
TEST(CommandLineBinary, ExitStatuses) {
  testing::ScratchDir tmp;
  const std::string log = tmp / "proxy.log", crt = tmp / "p.crt", key = tmp / "p.key";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, errStart;
  } cases[] = {
      {{"-version"}, 0, QUARVEL_VERSION "\n", ""},
      {{"--version", "-log", log, "-cert", crt, "-private-key", key}, 0, QUARVEL_VERSION "\n", ""},
      {{"-h"}, 0, "", "Usage of "},
      {{"-help"}, 0, "", "Usage of "},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of "},
      {{"-debug=nah"}, 2, "", "invalid boolean value \"nah\" for -debug: parse error\nUsage of "},
      {{"-cert="}, 1, "", ""},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv = {testing::ProxyBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing::RunProcess(argv, 10s);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << c.args[0];
  }
  // -version touched neither the log file nor the certificate files.
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(crt));
  EXPECT_FALSE(std::filesystem::exists(key));
}

TEST(CommandLineBinary, VersionWithDebugNamesTheCompiler) {
  auto r = testing::RunProcess({testing::ProxyBinary(), "-debug", "-version"}, 10s);
  EXPECT_EQ(r.status, 0);
  auto lines = testing::Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], QUARVEL_VERSION);
  EXPECT_TRUE(lines[1].starts_with("Built with ")) << lines[1];
}

}  // namespace
}  // namespace quarvel
