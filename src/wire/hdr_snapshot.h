// HdrSnapshot: the wire form of a latency histogram's counts array.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "wire/wire_types.h"

namespace quarvel {

struct HdrSnapshot {
  int64_t LowestTrackableValue = 0;   // "ltv"
  int64_t HighestTrackableValue = 0;  // "htv"
  int64_t SignificantFigures = 0;     // "sf"
  // Dense form: counts of consecutive positions from Skipped. "c", left out when empty.
  List<int64_t> Counts;
  int64_t Skipped = 0;  // "sk", left out when 0
  // Sparse form: position -> count. "b", left out when empty.
  IntMap<int64_t> Buckets;
  // Run-length form: -n skips n positions, n >= 0 is the count of one. "v", left out when empty.
  List<int64_t> Values;

  bool operator==(const HdrSnapshot&) const = default;
};

}  // namespace quarvel
