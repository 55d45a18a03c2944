/*
 * Tests for the proxy's HTTP front end: the exact-path router and its redirects for unclean paths,
 * the access-log line and its duration text, JSON error replies, and reading and checking the
 * daemon version from the User-Agent. Requests are built with MakeRequest and answered into fake
 * response writers whose status, headers and body are then checked. LogCapture swaps the process
 * logger's capture and the global debug flag for one scope. The last test changes the global
 * conf.ProxyVersion and puts it back at the end.
 */
#include "api/front.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <stdexcept>

#include "api/routes.h"
#include "platform/logger.h"
#include "support/fake_http.h"
#include "wire/config.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// The target joins path and query with "?" only when there is a query. The fixed remote address is
// the first field of every expected log line below.
platform::Request MakeRequest(std::string method, std::string path, std::string query = "") {
  platform::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.target = r.query.empty() ? r.path : r.path + "?" + r.query;
  r.proto = "HTTP/1.1";
  r.remote_addr = "127.0.0.1:50312";
  return r;
}

// Captures the process log and switches debug logging for one test.
class LogCapture {
 public:
  // Debug logging is switched first, then every log entry is appended to entries until the
  // destructor clears the capture.
  explicit LogCapture(bool debug) {
    platform::SetDebugLogging(debug);
    platform::ProcessLogger().SetCapture([this](std::string_view e) { entries.emplace_back(e); });
  }
  // Always leaves debug logging off, so a test that captured with true does not leak debug lines
  // into later tests.
  ~LogCapture() {
    platform::ProcessLogger().SetCapture(nullptr);
    platform::SetDebugLogging(false);
  }
  std::vector<std::string> entries;
};

TEST(Router, ExactPathsForEveryMethodAndNotFound) {
  Router router;
  int calls = 0;
  router.HandleFunc("/api/config", [&](platform::ResponseWriter& w, platform::Request&) {
    ++calls;
    w.Write("ok");
  });
  // Matching ignores the method and the query: the same handler answers all four methods for
  // "a=1".
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    testing::FakeResponseWriter w;
    auto r = MakeRequest(method, "/api/config", "a=1");
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.body, "ok") << method;
  }
  EXPECT_EQ(calls, 4);

  // Only the exact registered text matches: a trailing slash, a longer or shorter path, or
  // different letter case all fall through to the 404 reply.
  for (const char* path : {"/api/config/", "/api/other", "/", "/api/configs", "/API/config"}) {
    testing::FakeResponseWriter w;
    auto r = MakeRequest("GET", path);
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.headers.Value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Value("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(calls, 4);
}

TEST(Router, UncleanPathsRedirectToTheCleanedPathWithoutRunningAHandler) {
  Router router;
  int calls = 0;
  router.HandleFunc("/api/config", [&](platform::ResponseWriter&, platform::Request&) { ++calls; });
  struct Case {
    std::string path, query, location;
  } cases[] = {
      {"/api//config", "", "/api/config"},   {"//api/config", "x=1&y=2", "/api/config?x=1&y=2"},
      {"/api/./config", "", "/api/config"},  {"/api/x/../config", "k=v", "/api/config?k=v"},
      {"/../api/config", "", "/api/config"}, {"/api/config/.", "", "/api/config"},
      {"/api/config//", "", "/api/config/"}, {"/api/..", "", "/"},
  };
  // Each unclean path gets a 301 to the cleaned path with the query kept, for example
  // "/api/x/../config" with "k=v" goes to "/api/config?k=v". A trailing slash survives cleaning
  // ("/api/config//" goes to "/api/config/"), and ".." above the root stops at "/".
  for (const auto& c : cases) {
    testing::FakeResponseWriter w;
    auto r = MakeRequest("POST", c.path, c.query);
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 301) << c.path;
    EXPECT_EQ(w.headers.Value("Location"), c.location) << c.path;
    EXPECT_EQ(w.body, "") << c.path;  // no body for POST
  }
  // A GET redirect carries a small HTML link as its body, unlike the empty POST body above. The
  // handler never runs in any case.
  testing::FakeResponseWriter w;
  auto r = MakeRequest("GET", "/api//config");
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.body, "<a href=\"/api/config\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(calls, 0);
}

TEST(Routes, UnregisteredHandlersLeaveTheirPathsAbsent) {
  Router router;
  registerRoutes(router);
  for (const char* path :
       {"/api/performance/multipart", "/api/profile/create", "/api/profile/create/multipart",
        "/api/config", "/api/crash", "/api/daemon-partner-claims"}) {
    // Paths that are already registered are skipped, so this only asserts 404 for handlers not yet
    // added.
    if (router.Has(path)) continue;  // its handler has landed
    testing::FakeResponseWriter w;
    auto r = MakeRequest("POST", path);
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 404) << path;
  }
}

TEST(AccessLog, LineFormat) {
  auto r = MakeRequest("POST", "/api/config", "secret=1");
  r.proto = "HTTP/2.0";
  r.content_length = 1234;
  r.headers.Add("User-Agent", "Quarvel Profiler Daemon (Go) 1.3.0");
  // 2024-03-05 07:04:09 UTC
  auto when = std::chrono::system_clock::from_time_t(1709622249);
  // The request line shows the path without its query, the day is not zero-padded, and 1500us is
  // written as "1.5ms".
  EXPECT_EQ(accessLogLine(r, 201, when, 1500us),
            "127.0.0.1:50312 - - [5/Mar/2024:07:04:09 +0000] \"POST /api/config HTTP/2.0\" 201 "
            "1234 \"-\" \"Quarvel Profiler Daemon (Go) 1.3.0\" 1.5ms\n");
  r.headers = {};
  r.content_length = -1;  // chunked
  // Three hundred days later gives 30/Dec/2024. A length of -1 is printed as it stands, and a
  // missing User-Agent becomes "".
  EXPECT_EQ(accessLogLine(r, 200, when + 24h * 300, 0ns),
            "127.0.0.1:50312 - - [30/Dec/2024:07:04:09 +0000] \"POST /api/config HTTP/2.0\" 200 "
            "-1 \"-\" \"\" 0s\n");
}

TEST(AccessLog, DebugLineWithStatusAlsoWhenTheHandlerThrows) {
  struct Case {
    const char* name;
    platform::Handler handler;
    int logged;
    bool throws;
  } cases[] = {
      {"body without status", [](auto& w, auto&) { w.Write("x"); }, 200, false},
      {"nothing written", [](auto&, auto&) {}, 200, false},
      {"status set", [](auto& w, auto&) { w.WriteHeader(503); }, 503, false},
      {"throws after status",
       [](auto& w, auto&) {
         w.WriteHeader(502);
         throw std::runtime_error("boom");
       },
       502, true},
  };
  // The status defaults to 200 when the handler writes only a body or nothing at all. The line is
  // logged even when the handler throws, and the exception still reaches the caller.
  for (auto& c : cases) {
    LogCapture log(true);
    auto handler = HttpLoggingHandler(c.handler);
    testing::FakeResponseWriter w;
    auto r = MakeRequest("GET", "/api/crash");
    if (c.throws)
      EXPECT_THROW(handler(w, r), std::runtime_error) << c.name;
    else
      handler(w, r);
    ASSERT_EQ(log.entries.size(), 1u) << c.name;
    EXPECT_TRUE(RE2::FullMatch(
        log.entries[0],
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1:50312 - - \[\d{1,2}/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] "GET /api/crash HTTP/1\.1" )" +
            std::to_string(c.logged) + R"( -1 "-" "" [0-9.]+(ns|µs|ms|s)\n)"))
        << c.name << ": " << log.entries[0];
  }
  // With debug logging off, the wrapper logs nothing.
  LogCapture quiet(false);
  testing::FakeResponseWriter w;
  auto r = MakeRequest("GET", "/x");
  HttpLoggingHandler([](auto&, auto&) {})(w, r);
  EXPECT_TRUE(quiet.entries.empty());
}

TEST(AccessLog, GoStyleDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1100ns, "1.1µs"},
      {1500us, "1.5ms"},
      {1ms, "1ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2s + 500ms, "2.5s"},
      {60s + 500ms, "1m0.5s"},
      {123040ms, "2m3.04s"},
      {2h + 3s, "2h0m3s"},
      {1h, "1h0m0s"},
      {-2ns, "-2ns"},
      {std::chrono::nanoseconds(1000000001), "1.000000001s"},
  };
  // Zero is "0s". Below 1µs the unit is ns, below 1ms it is µs, and below 1s it is ms. Fractions
  // drop trailing zeros, and from one minute up the hours and minutes are shown even when zero:
  // 123040ms is 2m plus 3.04s.
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

TEST(ErrorReply, JsonBodyStatusAndContentType) {
  testing::FakeResponseWriter w;
  sendErrorResponse(w, 400, "Request is not multipart.");
  EXPECT_EQ(w.Status(), 400);
  // The message comes first, then the status, then a newline. Content-Type falls back to
  // text/plain when none was set.
  EXPECT_EQ(w.body, "{\"msg\":\"Request is not multipart.\",\"status\":400}\n");
  EXPECT_EQ(w.headers.Value("Content-Type"), "text/plain; charset=utf-8");

  testing::FakeResponseWriter j;
  j.headers.Set("Content-Type", "application/json; charset=UTF-8");
  sendErrorResponse(j, 500, "a<b> & \"c\"\\\n\x01 \xe2\x80\xa8 \xff é");
  EXPECT_EQ(j.body,
            "{\"msg\":\"a\\u003cb\\u003e \\u0026 \\\"c\\\"\\\\\\n\\u0001 \\u2028 \\ufffd "
            "é\",\"status\":500}\n");
  EXPECT_EQ(j.headers.Value("Content-Type"), "application/json; charset=UTF-8");

  // Through the access-log wrapper the status reaches the log.
  testing::FakeResponseWriter inner;
  LoggingResponseWriter lw(inner, std::chrono::steady_clock::now());
  sendErrorResponse(lw, 413, "too big");
  // The wrapper both records the status for the access log and passes it on to the inner writer.
  EXPECT_EQ(lw.StatusCode, 413);
  EXPECT_EQ(inner.Status(), 413);
}

TEST(DaemonVersion, FromUserAgent) {
  struct Case {
    std::string ua, version;
  } cases[] = {
      {"Quarvel Profiler Daemon (Go) 1.2.0", "1.2.0"},
      {"Brisko Profiler Daemon (Go) 1.4.1", "1.4.1"},
      {"Quarvel Profiler Daemon (Go)", ""},
      {"Quarvel Profiler Daemon (Go) ", ""},
      {"Quarvel Profiler Daemon (Go)  1.3.0 ", " 1.3.0 "},
      {"x/Quarvel Profiler Daemon (Go) 1.3.0", ") 1.3.0"},  // cut at a fixed position
      {"curl/8.0", ""},
      {"", ""},
  };
  // The version is the text after the first 29 characters of the header, whatever they are. This
  // is why a different product name of the same length still works, and a two-character prefix
  // yields ") 1.3.0".
  for (const auto& c : cases) {
    auto r = MakeRequest("GET", "/api/config");
    if (!c.ua.empty()) r.headers.Add("User-Agent", c.ua);
    EXPECT_EQ(getDaemonVersion(r), c.version) << c.ua;
  }
}

TEST(DaemonVersion, ProfilingSupport) {
  // conf is global, so the saved value is restored at the end.
  const std::string saved = conf.ProxyVersion;
  conf.ProxyVersion = "0.7.8";
  struct Case {
    std::string version;
    bool supported;
  } cases[] = {
      {"1.3.0", true},    {"1.3", true},        {"v1.10.0", true}, {"1.3.0+abc", true},
      {"2", true},        {"1.3.0.1", true},    {"1.2.9", false},  {"1.3.0-beta1", false},
      {"1.3beta", false}, {"1.2.99999", false}, {"", false},       {"@@@DEV@@@", false},
      {"1.3.x", false},   {"1.3.0 x", false},   {" 1.3.0", false}, {"1.4.0-rc.1", true},
  };
  {
    LogCapture log(true);
    // The minimum is 1.3.0. A leading v and a build suffix after + are accepted, and missing parts
    // count as zero. A pre-release such as 1.3.0-beta1 ranks below its release, and text that does
    // not parse is rejected and logged.
    for (const auto& c : cases)
      EXPECT_EQ(isDaemonVersionSupportedForProfiling(c.version), c.supported) << c.version;
    bool found = false;
    for (const auto& e : log.entries)
      found |= e.ends_with(
          " Found invalid daemon version string @@@DEV@@@ while checking for profiling "
          "support.\n");
    EXPECT_TRUE(found);
  }
  // With this proxy version, the daemon version "@@@DEV@@@" is accepted, while other versions are
  // still compared against 1.3.0.
  conf.ProxyVersion = "@@@DEV@@@";
  EXPECT_TRUE(isDaemonVersionSupportedForProfiling("@@@DEV@@@"));
  EXPECT_TRUE(isDaemonVersionSupportedForProfiling("1.3.0"));
  EXPECT_FALSE(isDaemonVersionSupportedForProfiling("1.2.0"));
  conf.ProxyVersion = saved;
}

}  // namespace
}  // namespace quarvel
