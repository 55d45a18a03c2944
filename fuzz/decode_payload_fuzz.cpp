// Fuzzes the measurement-field road: decodePayload on arbitrary field text,
// and on arbitrary JSON (encoded first, to get past base64 and gzip), then
// merge, export and writing of whatever decodes.
//
// Build with a clang that libstdc++ 12 accepts for std::expected (P0848,
// so clang 16 or later, told the concepts level; untried here): Debian 12's
// clang 14 cannot build the project.
//   CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DQUARVEL_FUZZ=ON \
//     -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined"
//   ninja -C build-fuzz decode_payload_fuzz
//   build-fuzz/decode_payload_fuzz -max_len=65536 corpus/
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base64.h"
#include "wire/aggregate_merge.h"
#include "wire/aggregate_new.h"
#include "wire/envelope.h"
#include "wire/envelope_decode.h"
#include "wire/histogram_snapshot.h"
#include "wire/json_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvel;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string field;
  switch (data[0] % 3) {
    case 0:  // field text as received
      field.assign(input);
      break;
    case 1:  // the JSON inside a field
      Encode(field, input);
      break;
    default:  // the gzip member inside a field
      field = platform::Base64Encode(input);
      break;
  }
  (void)decodeDaemonPayloadPart(field);
  auto decoded = decodePayload(ApiKey("k"), field);
  if (!decoded) return 0;
  AggregatedMeasurements env = NewAggregatedMeasurements();
  auto again = decodePayload(ApiKey("k"), field);
  Merge(env, std::move(*decoded));
  if (again) Merge(env, std::move(*again));
  ExportHistograms(env);
  std::string out;
  WriteMeasurementField(ApiKey("k"), env, out);
  return 0;
}
