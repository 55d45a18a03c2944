// Wire-model benchmarks on one measurement field: the generated aggregate, or
// the field named by QUARVEL_BENCH_PAYLOAD (base64 text of gzip JSON whose
// only member is the application's key), so other decoders can be compared
// on the same bytes.
//
// Goals: BM_DecodePayload within 2x of BM_DecodeRawBound; BM_MergeAggregate
// under a quarter of BM_DecodePayload; bytes_held at most 4x the JSON text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/base64.h"
#include "platform/gzip.h"
#include "support/aggregate_fixture.h"
#include "wire/aggregate_merge.h"
#include "wire/aggregate_new.h"
#include "wire/envelope.h"
#include "wire/envelope_decode.h"
#include "wire/histogram_snapshot.h"
#include "wire/json_codec.h"

// GCC flags free() in a replaced operator delete as a mismatch; it is the pair of malloc above.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Heap bytes in use, counted by usable size: the difference around a call
// is what its result holds.
namespace {
std::atomic<int64_t> gHeapInUse{0};
}

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  gHeapInUse.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gHeapInUse.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace quarvel {
namespace {

struct Payload {
  std::string key;
  std::string field;  // base64 text as it travels
  std::string json;   // the decoded field
};

const Payload& GetPayload() {
  static const Payload payload = [] {
    Payload p;
    if (const char* path = std::getenv("QUARVEL_BENCH_PAYLOAD"); path && *path) {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error(std::string("cannot read ") + path);
      std::ostringstream text;
      text << in.rdbuf();
      p.field = text.str();
      auto json = decodeDaemonPayloadPart(p.field);
      if (!json) throw std::runtime_error("payload does not decode: " + json.error().message);
      p.json = *json;
      simdjson::dom::parser parser;
      simdjson::dom::object object;
      if (parser.parse(p.json).get(object) != simdjson::SUCCESS || object.size() != 1) {
        throw std::runtime_error("payload is not an object with one member");
      }
      p.key = std::string((*object.begin()).key);
    } else {
      p.key = "qv_Abcdefghijklmnopqrstuv012345";
      p.field = testing::GenerateEncodedMeasurementField(p.key);
      p.json = *decodeDaemonPayloadPart(p.field);
    }
    return p;
  }();
  return payload;
}

void SetSizes(benchmark::State& state, const Payload& p) {
  state.counters["field_bytes"] = static_cast<double>(p.field.size());
  state.counters["json_bytes"] = static_cast<double>(p.json.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.json.size()));
}

AggregatedMeasurements MustDecode(const Payload& p) {
  auto decoded = decodePayload(p.key, p.field);
  if (!decoded) throw std::runtime_error("decodePayload: " + decoded.error().message);
  return std::move(*decoded);
}

// The floor: base64, gunzip and a full simdjson parse, building no records.
void BM_DecodeRawBound(benchmark::State& state) {
  const Payload& p = GetPayload();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto compressed = platform::Base64Decode(p.field);
    auto json = platform::Gunzip(*compressed, kMaxDecodedFieldBytes, simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    auto err = parser.parse(simdjson::padded_string_view(json->data(), json->size(),
                                                         json->capacity()))
                   .get(root);
    if (err) state.SkipWithError("simdjson parse failed");
    benchmark::DoNotOptimize(root);
  }
  SetSizes(state, p);
}
BENCHMARK(BM_DecodeRawBound)->Unit(benchmark::kMillisecond);

void BM_DecodePayload(benchmark::State& state) {
  const Payload& p = GetPayload();
  for (auto _ : state) {
    auto decoded = decodePayload(p.key, p.field);
    if (!decoded) state.SkipWithError(decoded.error().message.c_str());
    benchmark::DoNotOptimize(decoded);
    // Freeing the records is the consumer's cost (after its merge), not decoding's.
    state.PauseTiming();
    decoded = AggregatedMeasurements();
    state.ResumeTiming();
  }
  // Measured after the loop, so per-thread scratch buffers already exist.
  int64_t before = gHeapInUse.load();
  {
    AggregatedMeasurements held = MustDecode(p);
    int64_t after = gHeapInUse.load();
    state.counters["bytes_held"] = static_cast<double>(after - before);
    state.counters["held_per_json_byte"] =
        static_cast<double>(after - before) / static_cast<double>(p.json.size());
  }
  SetSizes(state, p);
}
BENCHMARK(BM_DecodePayload)->Unit(benchmark::kMillisecond);

// One daemon's decoded aggregate merged into an environment aggregate that
// already holds the same services (the steady state of a minute).
void BM_MergeAggregate(benchmark::State& state) {
  const Payload& p = GetPayload();
  AggregatedMeasurements env = NewAggregatedMeasurements();
  Merge(env, MustDecode(p));
  for (auto _ : state) {
    state.PauseTiming();
    AggregatedMeasurements decoded = MustDecode(p);
    state.ResumeTiming();
    Merge(env, std::move(decoded));
    state.PauseTiming();
    decoded = AggregatedMeasurements();
    state.ResumeTiming();
  }
  SetSizes(state, p);
}
BENCHMARK(BM_MergeAggregate)->Unit(benchmark::kMillisecond);

// A minute's submission of one application: export, JSON writing, Encode.
void BM_EncodeAggregate(benchmark::State& state) {
  const Payload& p = GetPayload();
  AggregatedMeasurements env = NewAggregatedMeasurements();
  Merge(env, MustDecode(p));
  Merge(env, MustDecode(p));
  size_t encoded = 0, written = 0;
  for (auto _ : state) {
    ExportHistograms(env);
    std::string json;
    WriteMeasurementField(p.key, env, json);
    std::string out;
    Encode(out, json);
    written = json.size();
    encoded = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["written_json_bytes"] = static_cast<double>(written);
  state.counters["encoded_bytes"] = static_cast<double>(encoded);
  SetSizes(state, p);
}
BENCHMARK(BM_EncodeAggregate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarvel
