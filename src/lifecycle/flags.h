// The command line: sixteen flags with one or two dashes, values after '=' or
// as the next argument, booleans by name alone or with =true / =false.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wire/config.h"

namespace quarvel {

// Used when -server is not given: route paths are appended to it directly,
// so it has no trailing slash.
inline constexpr std::string_view DEFAULT_PROFILER_ADDR = "https://ingest.quarvel.io";
inline constexpr std::string_view DEFAULT_CERT_FILE = "/etc/quarvel-proxy/proxy.crt";
inline constexpr std::string_view DEFAULT_PRIVATE_KEY_FILE = "/etc/quarvel-proxy/proxy.key";
inline constexpr std::string_view DEFAULT_LISTEN_ADDRESS = "127.0.0.1:8137";

struct CommandLine {
  Config conf;               // every field but ProxyVersion
  bool showVersion = false;  // -version
};

struct FlagParseOutcome {
  // -1: go on with `commandLine`; 0: help was asked for; 2: malformed.
  int exitStatus = -1;
  CommandLine commandLine;
  // For standard error: the complaint (if any) and the usage listing.
  std::string diagnostics;
};

// Parses the arguments after the program name. `program` names the binary in
// the usage listing. Parsing stops at "--" or the first non-flag argument.
FlagParseOutcome ParseCommandLine(std::string_view program, const std::vector<std::string>& args);

// "Usage of <program>:" and every flag, sorted by name, with its help text and
// its default when that is not empty or false.
std::string Usage(std::string_view program);

}  // namespace quarvel
