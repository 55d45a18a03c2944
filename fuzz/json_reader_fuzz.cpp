// Fuzzes the JSON reader: generic values and the records read from outside
// (measurement fields, traces, server metadata, configuration replies). Any
// document that reads must write text that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json_reader.h"
#include "platform/json_writer.h"
#include "wire/json_codec.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void RoundTrip(std::string_view text) {
  T first{};
  if (!quarvel::FromJson(text, first)) return;
  std::string once = quarvel::ToJson(first);
  T second{};
  Check(quarvel::FromJson(once, second).has_value());
  Check(quarvel::ToJson(second) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quarvel::platform::JsonValue v;
  if (quarvel::platform::ReadJsonValue(text, v)) {
    std::string once = quarvel::platform::JsonValueText(v);
    quarvel::platform::JsonValue again;
    Check(quarvel::platform::ReadJsonValue(once, again).has_value());
    Check(quarvel::platform::JsonValueText(again) == once);
  }
  RoundTrip<quarvel::MeasurementsByApp>(text);
  RoundTrip<quarvel::ProfileList>(text);
  RoundTrip<quarvel::AggregatedMeasurementsMap>(text);
  RoundTrip<quarvel::ConfigsByServer>(text);
  RoundTrip<quarvel::TraceMetadata>(text);
  return 0;
}
