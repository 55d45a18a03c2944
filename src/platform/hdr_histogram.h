// A high-dynamic-range histogram with the classic HDR counts layout: buckets
// of sub-buckets whose width doubles from one bucket to the next, so every
// value keeps a fixed number of significant decimal digits.
//
// The layout (positions, counts length, equivalent values) is exactly that of
// the dense array, but only positions with a count are held: a sorted list of
// (position, count) pairs in one allocation. A typical latency histogram uses
// a few dozen of its 1280+ positions, and thousands of them live at once.
//
// Not thread-safe: each histogram belongs to one owner at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace quarvel::platform {

class HdrHistogram {
 public:
  // One held position: its index in the dense layout and its count (never 0).
  // Packed to 12 bytes: the entries are most of a histogram's memory.
  struct [[gnu::packed]] Entry {
    int32_t index;
    int64_t count;
    bool operator==(const Entry& o) const { return index == o.index && count == o.count; }
  };

  // Clamps `significantFigures` to 1..5 and `lowest` to at least 1. Fails
  // only when the first bucket cannot be represented in 64 bits (lowest too
  // large for the precision asked), where no layout exists.
  static Result<HdrHistogram> Create(int64_t lowest, int64_t highest, int significantFigures);


  HdrHistogram(const HdrHistogram& other);
  HdrHistogram& operator=(const HdrHistogram& other);
  HdrHistogram(HdrHistogram&& other) noexcept;
  HdrHistogram& operator=(HdrHistogram&& other) noexcept;
  ~HdrHistogram() = default;

  int64_t LowestDiscernibleValue() const { return lowest_; }
  int64_t HighestTrackableValue() const { return highest_; }
  int SignificantFigures() const { return sigFigs_; }
  // Number of positions of the dense counts array.
  int32_t CountsLen() const { return countsLen_; }
  int64_t TotalCount() const { return total_; }

  // Position of a value (v >= 0); may be >= CountsLen() for a value too large.
  int64_t IndexOf(int64_t value) const;
  int64_t LowestEquivalentValueAt(int32_t index) const;
  int64_t LowestEquivalentValue(int64_t value) const;
  int64_t HighestEquivalentValue(int64_t value) const;

  // Adds `count` at the value's position and to the total. A negative value
  // or count, or a value beyond the layout records nothing (returns false).
  bool RecordValues(int64_t value, int64_t count);

  // Adds every count of `other`, walked in position order until its total is
  // reached, at the lowest equivalent value of its position. Counts that fall
  // beyond this layout are dropped; returns how many positions were dropped.
  int64_t Merge(const HdrHistogram& other);

  // The value at percentile p (0..100, clamped); 0 for an empty histogram.
  int64_t ValueAtPercentile(double percentile) const;

  // Replaces all counts by (position, count) writes applied in order: a later
  // write to a position replaces an earlier one. Positions outside the counts
  // array are ignored and a count <= 0 leaves its position empty; the total
  // count becomes the sum of the counts kept. May reorder `writes`.
  void SetCounts(std::span<Entry> writes);

  int64_t CountAtIndex(int32_t index) const;
  // Held positions in ascending order (every count is non-zero).
  const Entry* begin() const { return entries_.get(); }
  const Entry* end() const { return entries_.get() + size_; }
  uint32_t HeldPositions() const { return size_; }
  // The dense counts array; for tests and tools, not the data path.
  std::vector<int64_t> DenseCounts() const;
  // Heap bytes held by this histogram besides the object itself.
  size_t HeapBytes() const { return capacity_ * sizeof(Entry); }

 private:
  HdrHistogram() = default;
  int64_t BucketIndexOf(int64_t value) const;
  void Reserve(uint32_t capacity);
  // Merges sorted, de-duplicated additions (positions < CountsLen()) into the entries.
  void AddSorted(const Entry* adds, uint32_t n);
  // Everything but the entries, shared by copy and move.
  void CopyLayoutAndTotal(const HdrHistogram& other);

  int64_t lowest_ = 1;
  int64_t highest_ = 1;
  int64_t total_ = 0;
  int64_t subBucketMask_ = 0;
  int32_t countsLen_ = 0;
  uint8_t sigFigs_ = 1;
  uint8_t halfCountMagnitude_ = 0;  // h
  uint8_t unitMagnitude_ = 0;       // u
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  std::unique_ptr<Entry[]> entries_;
};

}  // namespace quarvel::platform
