// JSON codec throughput on one measurement field (the test-data payload, or
// the file named by QUARVEL_BENCH_JSON holding plain JSON of one field).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/json_reader.h"
#include "wire/json_codec.h"

namespace quarvel {
namespace {

// Reads the file as raw bytes; a missing or unreadable file yields an empty string, which
// FieldJson takes as "try the next location".
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Base64 text of gzip JSON -> JSON (bench-only helper; the envelope code owns
// the real decoder).
std::string DecodeField(const std::string& b64) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bin;
  unsigned acc = 0;
  int bits = 0;
  // Characters outside the alphabet, such as '=' padding or line breaks, are skipped rather than
  // rejected.
  for (char c : b64) {
    auto p = kAlphabet.find(c);
    if (p == std::string::npos) continue;
    // Each character adds 6 bits and a byte is emitted once 8 are pending, so four characters (24
    // bits) give three bytes; the & 0xff keeps only the byte even after older bits have shifted
    // past.
    acc = (acc << 6) | static_cast<unsigned>(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bin.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header instead of a zlib one.
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(bin.data());
  zs.avail_in = static_cast<uInt>(bin.size());
  std::string out;
  char buf[1 << 16];
  int rc;
  // Inflates in 64 KiB chunks while inflate reports Z_OK; the loop ends on stream end or any error
  // and returns whatever output was produced.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return out;
}

const std::string& FieldJson() {
  // Built once on first use. The environment variable wins, and its file is used as plain JSON
  // without decoding.
  static const std::string text = [] {
    if (const char* p = std::getenv("QUARVEL_BENCH_JSON")) return Slurp(p);
    // The two relative directories are tried against the working directory, so the benchmark finds
    // the test data when run one or two levels below the shared tree.
    for (const char* d : {"../shared/testdata/payloads/", "../../shared/testdata/payloads/"}) {
      std::string b64 = Slurp(std::string(d) + "measurement-field.b64");
      if (!b64.empty()) return DecodeField(b64);
    }
    // Empty when nothing was found; the benchmarks then skip with an error.
    return std::string();
  }();
  return text;
}

void BM_JsonReadMeasurementField(benchmark::State& state) {
  const std::string& text = FieldJson();
  if (text.empty()) {
    state.SkipWithError("no payload");
    return;
  }
  for (auto _ : state) {
    MeasurementsByApp m;
    auto st = FromJson(text, m);
    // A failed read marks the run as errored, but the loop keeps going.
    if (!st) state.SkipWithError(st.error().message.c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["json_bytes"] = static_cast<double>(text.size());
  // Labels the result with the name of simdjson's built-in implementation.
  state.SetLabel(simdjson::builtin_implementation()->name());
}

void BM_JsonSkimMeasurementField(benchmark::State& state) {
  // The parser alone, values walked without mapping: a floor for the reader.
  const std::string& text = FieldJson();
  for (auto _ : state) {
    platform::JsonValue v;
    auto st = platform::ReadJsonDocument(text, [](platform::od::document& doc) -> platform::Status {
      platform::od::value root;
      if (auto e = doc.get_value().get(root)) return platform::JsonError(e);
      return platform::SkipValue(root);
    });
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_JsonWriteMeasurementField(benchmark::State& state) {
  MeasurementsByApp m;
  // Decoded once outside the loop, so only the writing is timed.
  if (!FromJson(FieldJson(), m)) {
    state.SkipWithError("unreadable payload");
    return;
  }
  size_t size = 0;
  for (auto _ : state) {
    std::string out;
    // Null aggregates are skipped and write nothing.
    for (const auto& [key, agg] : m) {
      if (agg) WriteMeasurementField(key, *agg, out);
    }
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Uses the output size of the last iteration; every iteration writes the same map.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_JsonReadMeasurementField)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonSkimMeasurementField)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWriteMeasurementField)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarvel
