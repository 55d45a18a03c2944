// Timestamp: a point in time that remembers the zone offset it was read or
// made with, so RFC 3339 text written back keeps that offset. The zero value
// is 0001-01-01T00:00:00Z, which is what a missing time reads as.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quarvel::platform {

struct Timestamp {
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds = kZeroSeconds;  // Unix seconds (UTC)
  int32_t nanos = 0;               // 0 .. 999999999
  int32_t offsetSeconds = 0;       // zone offset east of UTC; 0 is written as "Z"

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  bool operator==(const Timestamp&) const = default;

  // The current time with the local zone offset.
  static Timestamp Now();
  static Timestamp FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offsetSeconds = 0) {
    return Timestamp{seconds, nanos, offsetSeconds};
  }
};

// Reads RFC 3339 text ("2024-03-05T07:04:09.5+01:00"); fraction optional,
// offset "Z" or +hh:mm / -hh:mm. Anything else is an error.
Result<Timestamp> ParseRfc3339(std::string_view text);
// Appends RFC 3339 text with up to nine fraction digits, trailing zeros
// dropped (no fraction when zero), and the offset ("Z" when zero).
void AppendRfc3339(std::string& out, const Timestamp& t);
std::string FormatRfc3339(const Timestamp& t);

}  // namespace quarvel::platform
