// fleet-load: simulates a fleet of daemons posting measurement payloads to a
// running proxy and reports the request rate and latency percentiles.
//
//   fleet-load --url https://127.0.0.1:8137 --servers 1000 --apps 2
//              [--requests N | --seconds S] [--connections 64] [--http2]
//              [--env prod] [--variants 8] [--seed 1]
//
// Each simulated server has its own name and posts one envelope carrying all
// of its applications (realistic aggregates from the fixture generator).
// Servers are visited round-robin, so every server posts once before any
// posts twice. TLS verification is off: the proxy's certificate is
// self-signed.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  std::string env = "prod";
  int variants = 8;
  unsigned seed = 1;
};

[[noreturn]] void usage(const char* complaint) {
  std::fprintf(stderr,
               "%s\nusage: fleet-load [--url U] [--servers N] [--apps M] [--requests N | --seconds S]\n"
               "                  [--connections C] [--http2] [--env E] [--variants V] [--seed S]\n",
               complaint);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--url") o.url = next();
    else if (a == "--servers") o.servers = std::stoi(next());
    else if (a == "--apps") o.apps = std::stoi(next());
    else if (a == "--requests") o.requests = std::stol(next());
    else if (a == "--seconds") o.seconds = std::stod(next());
    else if (a == "--connections") o.connections = std::stoi(next());
    else if (a == "--http2") o.http2 = true;
    else if (a == "--env") o.env = next();
    else if (a == "--variants") o.variants = std::stoi(next());
    else if (a == "--seed") o.seed = static_cast<unsigned>(std::stoul(next()));
    else usage(("unknown argument " + a).c_str());
  }
  if (o.servers < 1 || o.apps < 1 || o.connections < 1 || o.variants < 1) usage("bad numbers");
  return o;
}

struct Payload {
  std::string body;
  std::string contentType;
};

struct Slot {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Clock::time_point started;
  std::string reply;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t idx = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(idx, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);

  // Per server one envelope; the aggregates come from a few variants so that
  // building a large fleet stays quick, while names and metadata differ.
  std::fprintf(stderr, "building %d payloads...\n", opt.servers);
  quarvel::testing::FleetPayloadFactory factory(opt.apps, opt.variants, opt.seed);
  std::vector<Payload> payloads;
  payloads.reserve(static_cast<size_t>(opt.servers));
  size_t totalBytes = 0;
  for (int s = 0; s < opt.servers; ++s) {
    auto p = factory.Envelope(fmt::format("fleet-server-{:05}", s), opt.env);
    totalBytes += p.body.size();
    payloads.push_back({std::move(p.body), std::move(p.contentType)});
  }
  std::fprintf(stderr, "average payload %zu bytes\n", totalBytes / payloads.size());

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, opt.http2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(opt.connections));

  const std::string url = opt.url + "/api/performance/multipart";
  std::vector<Slot> slots(static_cast<size_t>(opt.connections));
  std::vector<double> latencies;
  long sent = 0, ok = 0, failed = 0, next = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(opt.seconds));
  auto more = [&] { return opt.requests > 0 ? sent < opt.requests : Clock::now() < until; };

  auto launch = [&](Slot& slot) {
    const Payload& p = payloads[static_cast<size_t>(next++ % opt.servers)];
    if (!slot.easy) {
      slot.easy = curl_easy_init();
      curl_easy_setopt(slot.easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(slot.easy, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(slot.easy, CURLOPT_HTTP_VERSION,
                       opt.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
      curl_easy_setopt(slot.easy, CURLOPT_PIPEWAIT, opt.http2 ? 1L : 0L);
      curl_easy_setopt(slot.easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &slot.reply);
      curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, &slot);
      curl_easy_setopt(slot.easy, CURLOPT_TIMEOUT, 60L);
    }
    if (slot.headers) curl_slist_free_all(slot.headers);
    slot.headers = curl_slist_append(nullptr, ("Content-Type: " + p.contentType).c_str());
    slot.headers = curl_slist_append(slot.headers, "User-Agent: Quarvel Daemon 1.17.0 (fleet-load)");
    slot.headers = curl_slist_append(slot.headers, "Expect:");
    curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, slot.headers);
    curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDS, p.body.data());
    curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(p.body.size()));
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
      } else {
        if (failed < 5)
          std::fprintf(stderr, "request failed: %s status %ld\n",
                       curl_easy_strerror(msg->data.result), status);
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
      "servers=%d apps=%d connections=%d protocol=%s requests=%ld ok=%ld failed=%ld "
      "seconds=%.2f rate=%.1f/s latency_ms p50=%.2f p90=%.2f p99=%.2f max=%.2f\n",
      opt.servers, opt.apps, opt.connections, opt.http2 ? "h2" : "http/1.1", sent, ok, failed,
      elapsed, static_cast<double>(ok) / elapsed, percentile(latencies, 50),
      percentile(latencies, 90), percentile(latencies, 99),
      latencies.empty() ? 0.0 : latencies.back());

  for (auto& slot : slots) {
    if (slot.easy) curl_easy_cleanup(slot.easy);
    if (slot.headers) curl_slist_free_all(slot.headers);
  }
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  return failed == 0 ? 0 : 1;
}
