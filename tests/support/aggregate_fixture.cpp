/*
 * Builds a large JSON aggregate by appending text into one string. Generator holds the options, a
 * 64-bit Mersenne Twister seeded from them and the output buffer. Aggregate walks services, each
 * with operations, histograms, downstream records and process groups, then errors, fixed vars and
 * deprecations, with each helper appending one JSON member. Keys come from loop indices while
 * values are drawn from the generator, so the seed changes numbers but not names. The free
 * functions return the bare aggregate, that aggregate under an API key, or that text passed
 * through Encode.
 */
#include "aggregate_fixture.h"

#include <fmt/format.h>

#include <random>
#include <vector>

#include "wire/envelope.h"

namespace quarvel::testing {
namespace {

class Generator {
 public:
  explicit Generator(const AggregateFixtureOptions& o) : o_(o), rng_(o.seed) {}

  std::string Aggregate() {
    // The capacity is about 900 bytes per operation plus 64 KiB for everything else, which saves
    // repeated regrowth of a multi-megabyte string.
    out_.reserve(static_cast<size_t>(o_.services) * o_.operationsPerService * 900 + 65536);
    out_ += "{\"services\":{";
    for (int s = 0; s < o_.services; ++s) {
      if (s) out_ += ',';
      Service(s);
    }
    out_ += "},\"errors\":{";
    for (int e = 0; e < o_.errors; ++e) {
      if (e) out_ += ',';
      Error(fmt::format("err-{:02}", e), e, false);
    }
    out_ += "},\"vars\":{\"dv\":\"1.4.0\",\"php\":\"8.3.1\"},\"Deprecations\":{";
    for (int d = 0; d < o_.deprecations; ++d) {
      if (d) out_ += ',';
      Error(fmt::format("dep-{:02}", d), d, true);
    }
    out_ += "}}";
    // The buffer is moved out, so Aggregate is meant to be called once per Generator.
    return std::move(out_);
  }

 private:
  // Both bounds are inclusive.
  int64_t Uniform(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }

  // A latency histogram of about `entries` run-length entries around a
  // typical value, in the (1, 60000, 2) layout; returns the request count.
  int64_t Histogram(int entries) {
    int64_t count = 0;
    out_ += "\"histogram\":{\"ltv\":1,\"htv\":60000,\"sf\":2,\"v\":[";
    int64_t position = Uniform(0, 200);
    for (int written = 0; written < entries;) {
      if (written) out_ += ',';
      // At every third written entry, a negative skip entry is written two times in three (a draw
      // of 1 or 2 out of 0..2), followed by a count. For example, draws could give "-3,5,2,-1,4,9"
      // for six entries and return 5 + 2 + 4 + 9 = 20. Written can grow by two per pass, so the
      // entry count is approximate.
      if (written % 3 == 0 && Uniform(0, 2) > 0) {
        int64_t skip = Uniform(1, 12);
        position += skip;
        // The skip is dropped when it would move the position to 1279 or beyond.
        if (position >= 1279) break;
        out_ += fmt::format("-{},", skip);
        ++written;
      }
      int64_t c = Uniform(1, 9);
      out_ += fmt::format("{}", c);
      ++written;
      count += c;
      if (++position >= 1279) break;
    }
    out_ += "]}";
    return count;
  }

  void Downstream(const std::string& name, int entries) {
    out_ += fmt::format("\"{}\":{{", name);
    int64_t n = Histogram(entries);
    out_ += fmt::format(",\"requests\":{}", n);
    // About one downstream in ten also gets a dropped count.
    if (Uniform(0, 9) == 0) out_ += fmt::format(",\"dropped\":{}", Uniform(1, 5));
    out_ += '}';
  }

  void Operation(int s, int op) {
    // The operation index becomes the three-digit controller number and the service index the
    // action. For s = 1, op = 7 this gives key Controller007::action1 and id "op-1-7", with
    // backslashes escaped for JSON.
    out_ += fmt::format("\"App\\\\Controller\\\\Controller{:03}::action{}\":{{\"id\":\"op-{}-{}\",",
                        op, s, s, op);
    int64_t n = Histogram(o_.histogramEntries);
    // max is 2 to 8 times avg. Below, impact is avg times the request count, and wt95 lies between
    // max - avg and max.
    int64_t avg = Uniform(20, 900), max = avg * Uniform(2, 8);
    out_ += fmt::format(
        ",\"requests\":{},{}\"avg\":{},\"max\":{},\"impact\":{},\"wt95\":{},\"errors\":{},"
        "\"rtx\":{},\"mem_avg\":{},\"mem_max\":{},\"downstream\":{{",
        n, Uniform(0, 4) == 0 ? fmt::format("\"pageCacheHits\":{},", Uniform(1, 50)) : "", avg,
        max, avg * n, max - Uniform(0, avg), Uniform(0, 3), Uniform(0, 2),
        Uniform(1000000, 4000000), 8000000);
    // Keys cycle through five kinds, with the index added from the sixth on, so d = 5 gives
    // "http5" and keys stay unique.
    static const char* kKinds[] = {"http", "redis", "sql", "memcache", "s3"};
    for (int d = 0; d < o_.downstreamPerOperation; ++d) {
      if (d) out_ += ',';
      Downstream(kKinds[d % 5] + (d >= 5 ? std::to_string(d) : std::string()), 10);
    }
    out_ += "}}";
  }

  void ProcessGroup(int g) {
    // Only time, pid and name depend on g. Requests is drawn at random.
    out_ += fmt::format(
        "\"pool-{}\":{{\"process_group\":{{\"identifier\":\"fpm-pool-{}\",\"php_version\":\"8.3.1\","
        "\"name\":\"www{}\",\"type\":1}},\"phpinfo\":{{\"time\":{},\"service\":\"web\","
        "\"api_key\":\"\",\"sapi\":\"fpm-fcgi\",\"fpm_args\":\"--nodaemonize\",\"pid\":{},"
        "\"ppid\":1,\"extensions\":{{\"Core\":\"8.3.1\",\"json\":\"8.3.1\",\"redis\":\"6.0.2\"}},"
        "\"composer\":{{\"symfony/http-kernel\":\"v7.0.3\"}},\"is_web_request\":true,"
        "\"request_type\":\"web\",\"build_provider\":\"debian\",\"threads\":\"NTS\"}},"
        "\"requests\":{}}}",
        g, g, g, 1765700000 + g, 1000 + g, Uniform(100, 5000));
  }

  void Service(int s) {
    static const char* kNames[] = {"web", "api", "cli", "worker", "admin"};
    // Service names follow the same scheme, so s = 7 gives "cli7".
    std::string name = kNames[s % 5] + (s >= 5 ? std::to_string(s) : std::string());
    // The id is UUID-shaped, with s in the first group and seed * 1000 + s in hex in the last.
    // Seed 1, s = 2 gives "...-0000000003ea".
    out_ += fmt::format("\"{}\":{{\"id\":\"{:08x}-1111-4111-8111-{:012x}\",\"operations\":{{",
                        name, s, o_.seed * 1000 + static_cast<uint64_t>(s));
    for (int op = 0; op < o_.operationsPerService; ++op) {
      if (op) out_ += ',';
      Operation(s, op);
    }
    out_ += "},";
    // A service histogram is four times as long as an operation histogram.
    int64_t n = Histogram(4 * o_.histogramEntries);
    // The count for status 200 equals the request count from the histogram.
    out_ += fmt::format(
        ",\"requests\":{},\"errors\":{},\"rtx\":{},\"errorTypes\":{{\"E_WARNING\":{},"
        "\"RuntimeException\":{}}},\"statusCodes\":{{\"200\":{},\"302\":{},\"404\":{},\"500\":{}}},"
        "\"downstream\":{{",
        n, Uniform(0, 20), Uniform(0, 10), Uniform(0, 9), Uniform(0, 9), n, Uniform(0, 50),
        Uniform(0, 50), Uniform(0, 5));
    for (int d = 0; d < o_.serviceDownstreams; ++d) {
      if (d) out_ += ',';
      Downstream(fmt::format("db-{:02}.internal:5432", d), 16);
    }
    out_ += fmt::format(
        "}},\"observations\":[{{\"state\":1,\"origin\":\"{}\",\"type\":\"deploy\","
        "\"value\":\"v{}\"}}],\"process_groups\":{{",
        o_.serverHost, o_.seed);
    for (int g = 0; g < o_.processGroups; ++g) {
      if (g) out_ += ',';
      ProcessGroup(g);
    }
    out_ += "},\"process_group\":null,\"error_observations\":[\"E_WARNING\",\"E_NOTICE\"],"
            "\"ignored_transactions\":{\"healthcheck\":true}}";
  }

  void Error(const std::string& key, int e, bool deprecation) {
    // The id is 'e' or 'd' plus the two-digit index, so error 3 is "e03".
    out_ += fmt::format("\"{}\":{{\"id\":\"{}{:02}\",\"error\":{{", key, deprecation ? 'd' : 'e',
                        e);
    if (deprecation) {
      out_ += fmt::format(
          "\"source\":\"php\",\"file\":\"/srv/app/vendor/lib{}.php\",\"line\":{},\"code\":\"\","
          "\"type\":8192,\"trace\":null,\"message\":\"Deprecated call\",\"annotations\":null,"
          "\"RecordedAt\":0}},\"ops\":null,\"num\":{}}}",
          e, 9 + e, Uniform(1, 20));
      // A deprecation has no trace and null ops, and ends here.
      return;
    }
    out_ += fmt::format(
        "\"source\":\"php\",\"file\":\"/srv/app/src/Kernel.php\",\"line\":{},\"code\":\"E{}\","
        "\"type\":\"RuntimeException\",\"trace\":[",
        100 + e, e);
    for (int f = 0; f < 10; ++f) {
      if (f) out_ += ',';
      out_ += fmt::format(
          "{{\"function\":\"App\\\\Service{}::call\",\"arguments\":[\"int\",\"string\"],"
          "\"file\":\"/srv/app/src/Service{}.php\",\"line\":{},\"code\":\"$this->call($x);\"}}",
          f, f, 10 + f);
    }
    // ops names Controller{e}::action0. That matches an operation key of service 0 only while e is
    // below operationsPerService.
    out_ += fmt::format(
        "],\"message\":\"Something <failed> & was logged\",\"annotations\":{{\"server.host\":"
        "\"{}\"}},\"RecordedAt\":{}}},\"ops\":{{\"App\\\\Controller\\\\Controller{:03}::action0\":{}}},"
        "\"num\":{}}}",
        o_.serverHost, 1765700000 + e, e, Uniform(1, 5), Uniform(1, 20));
  }

  // Only a reference is held, so the options must outlive the Generator.
  const AggregateFixtureOptions& o_;
  std::mt19937_64 rng_;
  std::string out_;
};

}  // namespace

std::string GenerateAggregateJson(const AggregateFixtureOptions& options) {
  return Generator(options).Aggregate();
}

std::string GenerateMeasurementFieldJson(const std::string& apiKey,
                                         const AggregateFixtureOptions& options) {
  std::string out = "{\"";
  out += apiKey;  // test keys need no escaping
  out += "\":";
  out += GenerateAggregateJson(options);
  out += '}';
  return out;
}

std::string GenerateEncodedMeasurementField(const std::string& apiKey,
                                            const AggregateFixtureOptions& options) {
  std::string out;
  // Encode comes from wire/envelope.h and writes its result into out.
  Encode(out, GenerateMeasurementFieldJson(apiKey, options));
  return out;
}

}  // namespace quarvel::testing
