/*
 * Serves the daemon-facing HTTP front. Router matches request paths exactly after CleanPath has
 * normalized them: unclean paths get a 301 to the cleaned form, and unknown ones get a 404.
 * HttpLoggingHandler wraps each handler in a LoggingResponseWriter that captures the status and
 * start time, then builds a debug line through accessLogLine, AccessLogTime and formatDuration.
 * The file also provides JSON error replies, extraction of the daemon version from User-Agent, and
 * a minimum-version check for profiling.
 */
#include "api/front.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <exception>

#include "platform/json_writer.h"
#include "platform/logger.h"
#include "platform/semver.h"
#include "wire/config.h"

namespace quarvel {
namespace {

using platform::debugLog;

// Rooted lexical clean: empty and "." segments dropped, ".." removes the one
// before it (never above the root).
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  // Using <= also handles the text after the last slash, or the whole string if it has none.
  // Example: "/a/./b/../c" leaves segments a and c and gives "/a/c".
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg == "..") {
      // A ".." at the root is dropped, so "/../x" becomes "/x".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  // When every segment was dropped, the result is the root.
  if (out.empty()) out = "/";
  // A trailing slash stays: "/api/config/" is clean (and unknown).
  if (p.size() > 1 && p.back() == '/' && out != "/") out += '/';
  return out;
}

// Escapes the five HTML-special characters so the location can sit inside a quoted href.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void NotFound(platform::ResponseWriter& w) {
  // Drops any Content-Length already set, since the body here is fixed text.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void MovedPermanently(platform::ResponseWriter& w, const platform::Request& r,
                      const std::string& location) {
  // The type and body are added only if the caller set no Content-Type. HEAD gets the type but no
  // body, and other methods get neither.
  bool hadContentType = w.Header().Has("Content-Type");
  w.Header().Set("Location", location);
  if (!hadContentType && (r.method == "GET" || r.method == "HEAD"))
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (!hadContentType && r.method == "GET")
    w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

std::string AccessLogTime(std::chrono::system_clock::time_point now) {
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Uses UTC via gmtime_r, with tm_mon (0–11) indexing the month names. The day is unpadded, the
  // year has four digits, and the time fields have two.
  return fmt::format("{}/{}/{:04}:{:02}:{:02}:{:02}", tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Writes the fraction of v's last `prec` digits, trailing zeros dropped, in
// front of `tail`; returns v without those digits.
uint64_t PrependFraction(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Digits are taken from the least significant end, and zeros are dropped until the first
  // non-zero one. Example: v=1500000 with prec=6 gives tail ".5ms" and returns 1, so the caller
  // writes "1.5ms".
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

}  // namespace

void Router::HandleFunc(std::string path, platform::Handler handler) {
  // Routes are appended in order; with a duplicate path, only the first registered one is ever
  // matched.
  routes_.emplace_back(std::move(path), std::move(handler));
}

bool Router::Has(std::string_view path) const {
  for (const auto& [p, h] : routes_)
    if (p == path) return true;
  return false;
}

void Router::ServeHTTP(platform::ResponseWriter& w, platform::Request& r) const {
  // The asterisk request target gets a 400, with Connection: close on every protocol except
  // HTTP/1.0.
  if (r.path == "*") {
    if (r.proto != "HTTP/1.0") w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  // A path without a leading '/' gets one before cleaning, so it never equals its clean form and
  // is always redirected.
  std::string clean = CleanPath(r.path.empty() || r.path[0] != '/' ? "/" + r.path : r.path);
  if (clean != r.path) {
    MovedPermanently(w, r, r.query.empty() ? clean : clean + "?" + r.query);
    return;
  }
  // Linear scan with exact comparison for any method.
  for (const auto& [path, handler] : routes_) {
    if (path == r.path) {
      handler(w, r);
      return;
    }
  }
  NotFound(w);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negation is done in unsigned arithmetic so the magnitude of the most negative value still
  // fits.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    // Below one second, the unit follows the magnitude and prec is the number of digits after the
    // point.
    if (u < 1'000) {
      prec = 0, out = "ns";
    } else if (u < 1'000'000) {
      prec = 3, out = "µs";
    } else {
      prec = 6, out = "ms";
    }
    u = PrependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // Example: 3,723,000,000,000 ns has no fraction, leaving 3723; 3723 % 60 gives "3s", 62 % 60
    // gives "2m", and 1 gives "1h", so the result is "1h2m3s".
    u = PrependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  return neg ? "-" + out : out;
}

std::string accessLogLine(const platform::Request& r, int statusCode,
                          std::chrono::system_clock::time_point now,
                          std::chrono::nanoseconds elapsed) {
  // Fields in order: remote address, two dashes, UTC time, request line, status, the request's
  // content length, "-" for the referrer, User-Agent, and duration.
  return fmt::format("{} - - [{} +0000] \"{} {} {}\" {} {} \"-\" \"{}\" {}\n", r.remote_addr,
                     AccessLogTime(now), r.method, r.path, r.proto, statusCode, r.content_length,
                     r.headers.Value("User-Agent"), formatDuration(elapsed));
}

platform::Handler HttpLoggingHandler(platform::Handler next) {
  return [next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) {
    LoggingResponseWriter lw(w, std::chrono::steady_clock::now());
    // Logs only when debug logging is on; elapsed time is measured on the steady clock from
    // lw.Start.
    auto log = [&] {
      if (!platform::DebugLoggingEnabled()) return;
      debugLog("{}", accessLogLine(r, lw.StatusCode, std::chrono::system_clock::now(),
                                   std::chrono::steady_clock::now() - lw.Start));
    };
    try {
      next(lw, r);
    } catch (...) {
      log();
      // Rethrows after logging so the failure still reaches the server.
      throw;
    }
    log();
  };
}

void sendErrorResponse(platform::ResponseWriter& w, int statusCode, std::string_view msg) {
  // The content type must be settled before WriteHeader sends the status.
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(statusCode);
  std::string body = "{\"msg\":";
  // The message is escaped as a JSON string.
  platform::AppendJsonString(body, msg);
  body += ",\"status\":";
  platform::AppendJsonInt(body, statusCode);
  body += "}\n";
  w.Write(body);
}

std::string getDaemonVersion(const platform::Request& r) {
  std::string ua = r.headers.Value("User-Agent");
  if (ua.empty()) return "";
  for (std::string_view prefix : {"Brisko Profiler Daemon (Go)", "Quarvel Profiler Daemon (Go)"}) {
    if (ua.find(prefix) == std::string::npos) continue;
    // The cut is at a fixed position, wherever the prefix stands.
    return ua.size() > prefix.size() + 1 ? ua.substr(prefix.size() + 1) : "";
  }
  return "";
}

bool isDaemonVersionSupportedForProfiling(std::string_view daemonVersionString) {
  constexpr std::string_view dev = "@@@DEV@@@";
  // The placeholder is accepted only when the proxy itself also carries it.
  if (daemonVersionString == dev && conf.ProxyVersion == dev) return true;
  auto version = platform::ParseVersion(daemonVersionString);
  // Anything that fails to parse, empty text included, is refused with a debug line.
  if (!version) {
    debugLog("Found invalid daemon version string {} while checking for profiling support.",
             daemonVersionString);
    return false;
  }
  // Parsed once; the dereference relies on the literal always parsing.
  static const platform::Version minimum = *platform::ParseVersion("1.3.0");
  return platform::CompareVersions(*version, minimum) >= 0;
}

}  // namespace quarvel
