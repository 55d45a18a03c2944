/*
 * Parses the proxy's command-line flags from one table. Flags() lists each name with a pointer to
 * a string or bool member of Config or a bool of CommandLine, and the member's type decides
 * whether the flag takes a value. ParseCommandLine first writes string defaults, then walks the
 * arguments and writes through Assign; Usage renders the table sorted by name and is appended to
 * every error text. Errors give exit status 2, while -help or -h give status 0 with the usage
 * only.
 */
#include "lifecycle/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <variant>

namespace quarvel {
namespace {

struct FlagDef {
  std::string_view name;
  // A std::string member takes a value; the two bool kinds are switched on or off, in Config or in
  // the CommandLine itself.
  std::variant<std::string Config::*, bool Config::*, bool CommandLine::*> target;
  std::string_view defaultValue;  // text form; "" or "false" are not listed
  std::string_view help;
};

// Registration order; the usage listing sorts by name.
const std::vector<FlagDef>& Flags() {
  static const std::vector<FlagDef> flags = {
      {"server", &Config::ProfilerAddr, DEFAULT_PROFILER_ADDR, "Profiler server url"},
      {"log", &Config::LogFile, "", "Logfile to send output to"},
      {"cert", &Config::CertFile, DEFAULT_CERT_FILE, "Certificate file for TLS"},
      {"private-key", &Config::PrivateKeyFile, DEFAULT_PRIVATE_KEY_FILE,
       "Private key file for TLS"},
      {"cert-hosts", &Config::CertHosts, "",
       "If certificate not provided, will use this comma-separated list of hostnames and IPs "
       "when generating new certificate."},
      {"hostname", &Config::Hostname, "", "Hostname to use when transfering to Profiler UI"},
      {"env", &Config::Environment, "", "Environment this Server is in"},
      {"proxy", &Config::Proxy, "", "Proxy to use when sending data to Profiler."},
      {"listen", &Config::HttpAddress, DEFAULT_LISTEN_ADDRESS,
       "Proxy listens on this address for daemon communication. Must be on the same network."},
      {"debug", &Config::Debug, "false", "Debug mode"},
      {"log-outgoing", &Config::LogOutgoingPayloads, "false",
       "Can be used to check what data is sent to Quarvel if you want to control the privacy "
       "settings."},
      {"insecure", &Config::InsecureHTTPS, "false",
       "Allow to use insecure HTTPs (no peer verification)"},
      {"dryrun", &Config::DryRun, "false", "Dry run mode not sending the data"},
      {"retry-on-network-failure", &Config::RetryOnNetworkFailure, "false",
       "Retry HTTP requests when network failed"},
      {"resample-traces", &Config::ResampleTraces, "false", "Resample traces collected by daemons"},
      {"version", &CommandLine::showVersion, "false",
       "Show the current version of the Profiler and quit."},
  };
  return flags;
}

bool IsBool(const FlagDef& f) { return !std::holds_alternative<std::string Config::*>(f.target); }

// The spellings a boolean flag accepts after '='.
std::optional<bool> ParseBool(std::string_view s) {
  // Only these twelve spellings parse; anything else, such as "yes", is rejected.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return false;
  return std::nullopt;
}

void Assign(const FlagDef& f, CommandLine& cl, std::string_view text, bool boolean) {
  // Each call writes exactly one member: string members get text, bool members get boolean, and
  // the other argument is ignored.
  std::visit(
      [&](auto member) {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, std::string Config::*>)
          cl.conf.*member = std::string(text);
        else if constexpr (std::is_same_v<M, bool Config::*>)
          cl.conf.*member = boolean;
        else
          cl.*member = boolean;
      },
      f.target);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quote and backslash are escaped: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Usage(std::string_view program) {
  std::vector<const FlagDef*> sorted;
  for (const auto& f : Flags()) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagDef* a, const FlagDef* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagDef* f : sorted) {
    // Value flags show " string" after the name; the help goes on a second, tab-indented line.
    out += fmt::format("  -{}{}\n    \t{}", f->name, IsBool(*f) ? "" : " string", f->help);
    // Empty and "false" defaults are not printed; string defaults are quoted, as in (default "x").
    if (!f->defaultValue.empty() && f->defaultValue != "false")
      out += fmt::format(" (default {})",
                         IsBool(*f) ? std::string(f->defaultValue) : Quote(f->defaultValue));
    out += '\n';
  }
  return out;
}

FlagParseOutcome ParseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  FlagParseOutcome outcome;
  CommandLine& cl = outcome.commandLine;
  // Only string members get defaults; bool members keep whatever CommandLine was constructed with.
  for (const auto& f : Flags())
    if (!IsBool(f)) Assign(f, cl, f.defaultValue, false);

  auto fail = [&](std::string complaint) {
    outcome.exitStatus = 2;
    outcome.diagnostics = complaint + "\n" + Usage(program);
    return outcome;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any argument without a leading dash ends parsing; it and the rest are not
    // read.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", arg));

    std::optional<std::string_view> value;
    // Splits at the first '=': "-cert=a=b" sets cert to "a=b", and "-debug=" gives an empty value,
    // which ParseBool rejects.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = std::find_if(Flags().begin(), Flags().end(),
                           [&](const FlagDef& f) { return f.name == name; });
    if (it == Flags().end()) {
      // help and h are recognised only because no table entry uses those names.
      if (name == "help" || name == "h") {
        outcome.exitStatus = 0;
        outcome.diagnostics = Usage(program);
        return outcome;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    // A bool flag never takes the next argument: "-debug false" switches debug on, and parsing
    // stops at "false".
    if (IsBool(*it)) {
      bool on = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed)
          return fail(
              fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
        on = *parsed;
      }
      Assign(*it, cl, {}, on);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like: "-log -debug" sets the log file to
      // "-debug".
      value = args[++i];
    }
    Assign(*it, cl, *value, false);
  }
  return outcome;
}

}  // namespace quarvel
