// The command-line configuration and the other process-wide facts that
// start-up settles before serving starts. Written only by start-up, read-only
// afterwards, so readers take no lock.
#pragma once

#include <string>

namespace quarvel {

struct Config {
  std::string ProxyVersion;
  std::string ProfilerAddr;
  std::string LogFile;
  std::string CertFile;
  std::string PrivateKeyFile;
  std::string CertHosts;    // accepted, never read
  std::string Hostname;
  std::string Environment;  // accepted, never read
  std::string Proxy;
  std::string HttpAddress;
  bool Debug = false;
  bool LogOutgoingPayloads = false;
  bool InsecureHTTPS = false;
  bool DryRun = false;
  bool RetryOnNetworkFailure = false;
  bool ResampleTraces = false;
};

extern Config conf;
// Linux distribution text, e.g. "Ubuntu 22.04".
extern std::string platformOs;

}  // namespace quarvel
