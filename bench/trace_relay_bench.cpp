// Forward-mode trace relay inside the proxy: rebuilding a daemon's envelope
// under a new boundary (copyMultipartBody) from a body arriving in 16 KiB
// reads. Reports the bytes held for the rebuilt body per request.
#include <benchmark/benchmark.h>

#include <string>

#include "api/traces.h"
#include "platform/multipart_reader.h"
#include "support/fake_http.h"
#include "support/multipart_body.h"

namespace {

std::string TraceEnvelope(size_t traceBytes) {
  std::string trace(traceBytes, 'A');
  for (size_t i = 0; i < traceBytes; i += 76) trace[i] = '/';
  return quarvel::testing::BuildMultipart(
      "daemon-boundary",
      {{"metadata", R"({"apps":[{"apiKey":"qvAbCdEfGhIjKlMnOpQrStUvWxYz012345","traces":3}],)"
                    R"("env":"prod","server":"web-1"})"},
       {"qvAbCdEfGhIjKlMnOpQrStUvWxYz012345", trace}});
}

void BM_CopyMultipartBody(benchmark::State& state) {
  const std::string body = TraceEnvelope(static_cast<size_t>(state.range(0)));
  size_t held = 0;
  for (auto _ : state) {
    quarvel::testing::FakeBody reader(body, 16384);
    auto mr = quarvel::platform::OpenMultipart(
        "multipart/form-data; boundary=daemon-boundary", reader, true);
    auto data = quarvel::copyMultipartBody(**mr, static_cast<int64_t>(body.size()));
    if (!data) state.SkipWithError("copy failed");
    held = data->Buffer.capacity();
    benchmark::DoNotOptimize(data->Buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  // Rebuilt body plus the reader's 64 KiB buffer.
  state.counters["held_bytes"] = static_cast<double>(held + 64 * 1024);
}
BENCHMARK(BM_CopyMultipartBody)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
