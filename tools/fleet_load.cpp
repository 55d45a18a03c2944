// fleet-load: simulates a fleet of daemons posting measurement payloads to a
// running proxy and reports the request rate and latency percentiles.
//
//   fleet-load [--url https://127.0.0.1:8137] [--servers 1000] [--apps 2]
//              [--requests N | --seconds S] [--connections 64] [--http2 [--streams K]]
//              [--env prod] [--variants 8] [--seed 1] [--small]
//   fleet-load --write-field FILE | --write-body FILE  [shape options]
//
// Each simulated server has its own name and posts one envelope carrying all
// of its applications (realistic aggregates from the fixture generator).
// Servers are visited round-robin, so every server posts once before any
// posts twice. TLS verification is off: the proxy's certificate is
// self-signed. `cached` counts replies that carried the server's cached
// configuration rather than the default record, i.e. servers the proxy knows.
//
// --write-field writes the first application's encoded field (what the
// wire benchmarks read from QUARVEL_BENCH_PAYLOAD); --write-body writes server
// 0's envelope and its content type to FILE.type. Both exit without sending.
//
// `protocol` is the one the replies came over (as negotiated).
// Exit status: 0 when every request got 200, 1 otherwise, 2 for bad usage.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/fleet_payload.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string url = "https://127.0.0.1:8137";
  int servers = 100;
  int apps = 2;
  long requests = 0;  // 0: as many as fit in `seconds`
  double seconds = 10;
  int connections = 64;
  bool http2 = false;
  int streams = 1;  // HTTP/2 streams per connection
  std::string env = "prod";
  int variants = 8;
  unsigned seed = 1;
  bool small = false;
  std::string writeField;
  std::string writeBody;
};

[[noreturn]] void usage(const std::string& complaint) {
  std::fprintf(
      stderr,
      "%s\nusage: fleet-load [--url U] [--servers N] [--apps M] [--requests N | --seconds S]\n"
      "                  [--connections C] [--http2 [--streams K]] [--env E] [--variants V]\n"
      "                  [--seed S] [--small] [--write-field FILE | --write-body FILE]\n",
      complaint.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    try {
      if (a == "--url")
        o.url = next();
      else if (a == "--servers")
        o.servers = std::stoi(next());
      else if (a == "--apps")
        o.apps = std::stoi(next());
      else if (a == "--requests")
        o.requests = std::stol(next());
      else if (a == "--seconds")
        o.seconds = std::stod(next());
      else if (a == "--connections")
        o.connections = std::stoi(next());
      else if (a == "--http2")
        o.http2 = true;
      else if (a == "--streams")
        o.streams = std::stoi(next());
      else if (a == "--env")
        o.env = next();
      else if (a == "--variants")
        o.variants = std::stoi(next());
      else if (a == "--seed")
        o.seed = static_cast<unsigned>(std::stoul(next()));
      else if (a == "--small")
        o.small = true;
      else if (a == "--write-field")
        o.writeField = next();
      else if (a == "--write-body")
        o.writeBody = next();
      else
        usage("unknown argument " + a);
    } catch (const std::logic_error&) {
      usage("not a number after " + a);
    }
  }
  if (o.servers < 1 || o.apps < 1 || o.connections < 1 || o.variants < 1 || o.streams < 1 ||
      o.requests < 0 || o.seconds <= 0)
    usage("bad numbers");
  return o;
}

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out.flush());
}

struct Slot {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Clock::time_point started;
  std::string body;  // this slot's request, rebuilt for every launch
  std::string reply;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t idx = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(idx, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);

  // Aggregates come from a few variants so that building a large fleet stays
  // quick, while server names and metadata differ per server. Envelopes are
  // built per request, so memory does not grow with the fleet.
  const auto shape = opt.small ? quarvel::testing::SmallAggregateShape()
                               : quarvel::testing::AggregateFixtureOptions{};
  const quarvel::testing::FleetPayloadFactory factory(opt.apps, opt.variants, opt.seed, shape,
                                                      !opt.small);
  if (!opt.writeField.empty() || !opt.writeBody.empty()) {
    bool ok = true;
    if (!opt.writeField.empty()) ok = writeFile(opt.writeField, factory.Field(0, 0)) && ok;
    if (!opt.writeBody.empty()) {
      auto envelope = factory.Envelope(0, opt.env);
      ok = writeFile(opt.writeBody, envelope.body) &&
           writeFile(opt.writeBody + ".type", envelope.contentType) && ok;
    }
    if (!ok) std::fprintf(stderr, "cannot write the output file\n");
    return ok ? 0 : 1;
  }
  std::fprintf(stderr, "envelope of server 0: %zu bytes\n",
               factory.Envelope(0, opt.env).body.size());

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  // One stream per connection unless --streams asks for multiplexing, so
  // --connections means the same for both protocols.
  const bool multiplex = opt.http2 && opt.streams > 1;
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, multiplex ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(opt.connections));
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(opt.connections));
  if (multiplex)
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(opt.streams));

  const std::string url = opt.url + "/api/performance/multipart";
  std::vector<Slot> slots(static_cast<size_t>(opt.connections) * static_cast<size_t>(opt.streams));
  std::vector<double> latencies;
  long sent = 0, ok = 0, failed = 0, cached = 0, next = 0;
  // The protocol the replies came over; "mixed" if they differed.
  std::string protocol;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(opt.seconds));
  auto more = [&] { return opt.requests > 0 ? sent < opt.requests : Clock::now() < until; };

  auto launch = [&](Slot& slot) {
    const int server = static_cast<int>(next++ % opt.servers);
    const std::string contentType = factory.WriteEnvelope(server, opt.env, slot.body);
    if (!slot.easy) {
      slot.easy = curl_easy_init();
      curl_easy_setopt(slot.easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(slot.easy, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(slot.easy, CURLOPT_HTTP_VERSION,
                       opt.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
      curl_easy_setopt(slot.easy, CURLOPT_PIPEWAIT, multiplex ? 1L : 0L);
      curl_easy_setopt(slot.easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &slot.reply);
      curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, &slot);
      curl_easy_setopt(slot.easy, CURLOPT_TIMEOUT, 120L);
      slot.headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
      slot.headers =
          curl_slist_append(slot.headers, "User-Agent: Quarvel Daemon 1.17.0 (fleet-load)");
      slot.headers = curl_slist_append(slot.headers, "Expect:");
      curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, slot.headers);
    }
    curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDS, slot.body.data());
    curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(slot.body.size()));
    slot.reply.clear();
    slot.started = Clock::now();
    curl_multi_add_handle(multi, slot.easy);
    ++sent;
  };

  int active = 0;
  for (auto& slot : slots) {
    if (!more()) break;
    launch(slot);
    ++active;
  }
  while (active > 0) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Slot* slot = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &slot);
      long status = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      const double ms =
          std::chrono::duration<double, std::milli>(Clock::now() - slot->started).count();
      if (msg->data.result == CURLE_OK && status == 200) {
        ++ok;
        latencies.push_back(ms);
        if (slot->reply.find("\"submit_interval\":60") != std::string::npos) ++cached;
        long version = 0;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_HTTP_VERSION, &version);
        const char* got = version == CURL_HTTP_VERSION_2_0   ? "h2"
                          : version == CURL_HTTP_VERSION_1_1 ? "http/1.1"
                                                             : "other";
        if (protocol.empty())
          protocol = got;
        else if (protocol != got)
          protocol = "mixed";
      } else {
        if (failed < 5)
          std::fprintf(stderr, "request failed: %s status %ld %s\n",
                       curl_easy_strerror(msg->data.result), status, slot->reply.c_str());
        ++failed;
      }
      curl_multi_remove_handle(multi, msg->easy_handle);
      --active;
      if (more()) {
        launch(*slot);
        ++active;
      }
    }
    if (active > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "servers=%d apps=%d connections=%d streams=%d protocol=%s requests=%ld ok=%ld failed=%ld "
      "cached=%ld seconds=%.2f rate=%.1f/s latency_ms p50=%.2f p90=%.2f p99=%.2f max=%.2f\n",
      opt.servers, opt.apps, opt.connections, multiplex ? opt.streams : 1,
      protocol.empty() ? "none" : protocol.c_str(), sent, ok, failed, cached, elapsed,
      static_cast<double>(ok) / elapsed, percentile(latencies, 50), percentile(latencies, 90),
      percentile(latencies, 99), latencies.empty() ? 0.0 : latencies.back());

  for (auto& slot : slots) {
    if (slot.easy) curl_easy_cleanup(slot.easy);
    if (slot.headers) curl_slist_free_all(slot.headers);
  }
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  return failed == 0 ? 0 : 1;
}
