// Throughput of the streaming multipart reader: one large field read whole
// (as the trace relay does) from a body arriving in 16 KiB reads.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/multipart_reader.h"
#include "support/fake_http.h"

namespace {

// The content has a CR or LF every 997 bytes (LF at even offsets, CR at odd ones), so the reader
// must scan past bare line breaks that are not a boundary. The body holds this single part,
// followed by the closing boundary.
std::string BodyWithField(size_t size) {
  std::string content(size, 'x');
  for (size_t i = 0; i < size; i += 997) content[i] = (i % 2) ? '\r' : '\n';
  return "--0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab\r\n"
         "Content-Disposition: form-data; name=\"key\"\r\n\r\n" +
         content + "\r\n--0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab--\r\n";
}

void BM_MultipartReadField(benchmark::State& state) {
  const std::string body = BodyWithField(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh reader for each iteration hands out the body in 16384-byte reads.
    quarvel::testing::FakeBody reader(body, 16384);
    quarvel::platform::MultipartReader mr(
        reader, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab");
    auto part = mr.NextPart();
    std::string out;
    // The reservation keeps string regrowth out of the timing.
    out.reserve(body.size());
    auto st = mr.ReadPartInto(out);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_MultipartReadField)->Arg(1 << 20)->Arg(10 << 20);

}  // namespace
