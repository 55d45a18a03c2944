/*
 * Derives the sparse HDR layout in Create and maps values to dense positions and back. Every count
 * change goes through AddSorted, which merges sorted additions into the one sorted entry array;
 * RecordValues and Merge keep the total beside it, and SetCounts rebuilds the array outright.
 * Counts and totals add with wrap-around instead of overflowing.
 */
#include "platform/hdr_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace quarvel::platform {
namespace {

// Counts add up with two's-complement wrap-around: only hostile input gets
// near 2^63, and it must not be undefined behaviour there.
int64_t WrapAdd(int64_t a, int64_t b) {
  // Adds as uint64, which wraps modulo 2^64, then converts back, so no signed overflow can occur.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int BitLength(uint64_t v) { return 64 - std::countl_zero(v); }

}  // namespace

Result<HdrHistogram> HdrHistogram::Create(int64_t lowest, int64_t highest,
                                          int significantFigures) {
  int sig = std::clamp(significantFigures, 1, 5);
  lowest = std::max<int64_t>(lowest, 1);

  // h = ceil(log2(2 * 10^S)) - 1.
  int64_t largestWithSingleUnitResolution = 2;
  for (int i = 0; i < sig; ++i) largestWithSingleUnitResolution *= 10;
  // For 3 figures, 2 * 10^3 = 2000 and BitLength(1999) = 11, so h = 10 and a bucket has 2^11 =
  // 2048 sub-buckets.
  int h = std::max(BitLength(static_cast<uint64_t>(largestWithSingleUnitResolution - 1)) - 1, 0);
  // u = floor(log2(lowest)): lowest 1000 has bit length 10, so u = 9.
  int u = BitLength(static_cast<uint64_t>(lowest)) - 1;
  // The first bucket spans 2^(h+1+u) values; past 2^62 the layout would
  // overflow (and the bucket walk below would never end).
  if (h + u > 61) {
    return Fail("histogram parameters cannot be represented", ErrorKind::kParse);
  }

  int64_t subBucketCount = int64_t{1} << (h + 1);
  int64_t bucketCount = 1;
  int64_t smallestUntrackable = subBucketCount << u;
  // Doubles the top of the covered range until it reaches highest. With h = 10 and u = 0, highest
  // 1000 needs one bucket; highest 3600000000 ends at 2^32 with 22 buckets.
  while (smallestUntrackable < highest) {
    ++bucketCount;
    // Stops before the shift could pass 2^62 and overflow, so the loop always ends.
    if (smallestUntrackable >= (int64_t{1} << 62)) break;
    smallestUntrackable <<= 1;
  }

  HdrHistogram hist;
  hist.lowest_ = lowest;
  hist.highest_ = highest;
  hist.sigFigs_ = static_cast<uint8_t>(sig);
  hist.halfCountMagnitude_ = static_cast<uint8_t>(h);
  hist.unitMagnitude_ = static_cast<uint8_t>(u);
  // The value bits of bucket 0; OR-ing them into a value keeps its bucket index at 0 or more.
  hist.subBucketMask_ = (subBucketCount - 1) << u;
  // Bucket 0 uses all its sub-buckets and later buckets only their upper half, hence (buckets + 1)
  // half-counts: 23 * 1024 = 23552 in the 22-bucket case.
  hist.countsLen_ = static_cast<int32_t>((bucketCount + 1) * (subBucketCount / 2));
  return hist;
}

void HdrHistogram::CopyLayoutAndTotal(const HdrHistogram& other) {
  lowest_ = other.lowest_;
  highest_ = other.highest_;
  total_ = other.total_;
  subBucketMask_ = other.subBucketMask_;
  countsLen_ = other.countsLen_;
  sigFigs_ = other.sigFigs_;
  halfCountMagnitude_ = other.halfCountMagnitude_;
  unitMagnitude_ = other.unitMagnitude_;
}

HdrHistogram::HdrHistogram(const HdrHistogram& other) { *this = other; }

HdrHistogram& HdrHistogram::operator=(const HdrHistogram& other) {
  if (this == &other) return *this;
  CopyLayoutAndTotal(other);
  size_ = capacity_ = other.size_;
  entries_.reset(size_ ? new Entry[size_] : nullptr);
  if (size_) std::memcpy(entries_.get(), other.entries_.get(), size_ * sizeof(Entry));
  return *this;
}

HdrHistogram::HdrHistogram(HdrHistogram&& other) noexcept { *this = std::move(other); }

HdrHistogram& HdrHistogram::operator=(HdrHistogram&& other) noexcept {
  if (this == &other) return *this;
  CopyLayoutAndTotal(other);
  // The source keeps its layout but ends with size, capacity and total all zero.
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  entries_ = std::move(other.entries_);
  other.total_ = 0;
  return *this;
}

int64_t HdrHistogram::BucketIndexOf(int64_t value) const {
  // Bit length minus the first bucket's span h + 1 + u gives the bucket: with h = 10 and u = 0,
  // value 5000 has 13 bits, so it falls in bucket 2.
  int p = BitLength(static_cast<uint64_t>(value | subBucketMask_));
  return p - unitMagnitude_ - (halfCountMagnitude_ + 1);
}

int64_t HdrHistogram::IndexOf(int64_t value) const {
  int64_t b = BucketIndexOf(value);
  int64_t k = value >> (b + unitMagnitude_);
  int64_t halfCount = int64_t{1} << halfCountMagnitude_;
  // Continuing 5000: k = 5000 >> 2 = 1250 and index = (3 << 10) + 1250 - 1024 = 3298. Values below
  // 2048 map to themselves.
  return ((b + 1) << halfCountMagnitude_) + k - halfCount;
}

int64_t HdrHistogram::LowestEquivalentValueAt(int32_t index) const {
  int64_t halfCount = int64_t{1} << halfCountMagnitude_;
  int64_t b = (int64_t{index} >> halfCountMagnitude_) - 1;
  int64_t k = (index & (halfCount - 1)) + halfCount;
  // Indices below halfCount are the lower half of bucket 0, which no other bucket has. Index 3298
  // instead gives bucket 2 and k = 1250, so value 5000.
  if (b < 0) {
    k -= halfCount;
    b = 0;
  }
  return k << (b + unitMagnitude_);
}

int64_t HdrHistogram::LowestEquivalentValue(int64_t value) const {
  int64_t shift = BucketIndexOf(value) + unitMagnitude_;
  return (value >> shift) << shift;
}

int64_t HdrHistogram::HighestEquivalentValue(int64_t value) const {
  int64_t shift = BucketIndexOf(value) + unitMagnitude_;
  // lowest + 2^shift - 1, i.e. the low bits filled in: cannot overflow.
  return LowestEquivalentValue(value) | ((int64_t{1} << shift) - 1);
}

void HdrHistogram::Reserve(uint32_t capacity) {
  if (capacity <= capacity_) return;
  std::unique_ptr<Entry[]> fresh(new Entry[capacity]);
  if (size_) std::memcpy(fresh.get(), entries_.get(), size_ * sizeof(Entry));
  entries_ = std::move(fresh);
  capacity_ = capacity;
}

void HdrHistogram::AddSorted(const Entry* adds, uint32_t n) {
  if (n == 0) return;
  // Count the positions not held yet, to grow once and merge in place from the back.
  uint32_t fresh = 0;
  {
    // A two-pointer walk counts the additions whose position is not yet held, so the array grows
    // at most once.
    uint32_t i = 0;
    for (uint32_t j = 0; j < n; ++j) {
      while (i < size_ && entries_[i].index < adds[j].index) ++i;
      if (i == size_ || entries_[i].index != adds[j].index) ++fresh;
    }
  }
  uint32_t newSize = size_ + fresh;
  // Grows by at least half the capacity, so repeated single inserts stay amortised.
  if (newSize > capacity_) Reserve(std::max(newSize, capacity_ + capacity_ / 2));
  Entry* e = entries_.get();
  int64_t i = static_cast<int64_t>(size_) - 1, j = static_cast<int64_t>(n) - 1;
  int64_t k = static_cast<int64_t>(newSize) - 1;
  bool zeroed = false;
  // Merges from the back, so no held entry is overwritten before it moves; once the additions run
  // out, the remaining entries are already in place. Entries [2, 5] plus additions [3, 5] become
  // [2, 3, 5 with the summed count].
  while (j >= 0) {
    if (i >= 0 && e[i].index > adds[j].index) {
      e[k--] = e[i--];
    } else if (i >= 0 && e[i].index == adds[j].index) {
      int64_t sum = WrapAdd(e[i].count, adds[j].count);
      zeroed |= sum == 0;
      e[k--] = Entry{e[i].index, sum};
      --i;
      --j;
    } else {
      e[k--] = adds[j--];
    }
  }
  size_ = newSize;
  if (zeroed) {
    // Only reachable through wrapped counts; positions with 0 are never held.
    size_ = static_cast<uint32_t>(std::remove_if(e, e + size_, [](const Entry& x) {
                                    return x.count == 0;
                                  }) -
                                  e);
  }
}

bool HdrHistogram::RecordValues(int64_t value, int64_t count) {
  if (value < 0 || count < 0) return false;
  int64_t index = IndexOf(value);
  // The range check comes before the zero check, so a zero count beyond the layout still returns
  // false.
  if (index >= countsLen_) return false;
  // A zero count stores nothing, which keeps positions with 0 out of the entries.
  if (count == 0) return true;
  Entry add{static_cast<int32_t>(index), count};
  AddSorted(&add, 1);
  total_ = WrapAdd(total_, count);
  return true;
}

int64_t HdrHistogram::Merge(const HdrHistogram& other) {
  // Scratch reused across merges: a minute merges thousands of histograms.
  thread_local std::vector<Entry> adds;
  adds.clear();
  int64_t dropped = 0;
  int64_t found = 0;
  bool sameLayout = other.unitMagnitude_ == unitMagnitude_ &&
                    other.halfCountMagnitude_ == halfCountMagnitude_;
  for (const Entry& e : other) {
    // Stops once the walked counts reach other's total; an other with total 0 merges nothing.
    if (found >= other.total_) break;
    int64_t count = e.count;
    found = WrapAdd(found, count);
    // Equal magnitudes mean equal indices; otherwise the position is mapped through its lowest
    // equivalent value.
    int64_t index = sameLayout ? e.index : IndexOf(other.LowestEquivalentValueAt(e.index));
    // A negative count or a position past this layout counts as one dropped position, and its
    // count stays out of the total.
    if (count < 0 || index >= countsLen_) {
      ++dropped;
      continue;
    }
    total_ = WrapAdd(total_, count);
    // Positions of `other` map monotonically onto ours; several may share one.
    if (!adds.empty() && adds.back().index == index) {
      adds.back().count = WrapAdd(adds.back().count, count);
    } else {
      adds.push_back(Entry{static_cast<int32_t>(index), count});
    }
  }
  // Additions that summed to 0 are removed, since AddSorted would insert them as new positions.
  std::erase_if(adds, [](const Entry& x) { return x.count == 0; });
  AddSorted(adds.data(), static_cast<uint32_t>(adds.size()));
  // Frees the scratch after an unusually large merge so the thread does not keep that memory.
  if (adds.capacity() > 65536) std::vector<Entry>().swap(adds);
  return dropped;
}

int64_t HdrHistogram::ValueAtPercentile(double percentile) const {
  if (total_ == 0) return 0;
  double p = std::isnan(percentile) ? 0.0 : std::clamp(percentile, 0.0, 100.0);
  // Nearest-rank target: total 10 at p = 50 gives 5.5, truncated to 5; p = 100 gives 10.5,
  // truncated to 10.
  double wanted = p / 100.0 * static_cast<double>(total_) + 0.5;
  int64_t target;
  // Doubles at or past 2^63 cannot be converted to int64, so the target saturates.
  if (wanted >= 9223372036854775807.0) {
    target = std::numeric_limits<int64_t>::max();
  } else {
    target = static_cast<int64_t>(wanted);  // truncates toward zero
  }
  // At least 1, so p = 0 stops on the first held position.
  target = std::max<int64_t>(target, 1);
  int64_t sum = 0;
  for (const Entry& e : *this) {
    sum = WrapAdd(sum, e.count);
    if (sum >= target) {
      int64_t lowest = LowestEquivalentValueAt(e.index);
      // p = 0 reports the bottom of the position's range; any other p reports its top.
      return p == 0.0 ? lowest : HighestEquivalentValue(lowest);
    }
  }
  return 0;
}

void HdrHistogram::SetCounts(std::span<Entry> writes) {
  // Strictly ascending input has no duplicates and needs neither the sort nor the de-duplication.
  bool sorted = true;
  for (size_t i = 1; i < writes.size() && sorted; ++i) {
    sorted = writes[i - 1].index < writes[i].index;
  }
  size_t n = writes.size();
  if (!sorted) {
    // Later writes win: stable order within a position, keep the last one.
    std::stable_sort(writes.begin(), writes.end(),
                     [](const Entry& a, const Entry& b) { return a.index < b.index; });
    // For example, (5,1), (3,2), (5,7) sorts stably to (3,2), (5,1), (5,7) and collapses to (3,2),
    // (5,7).
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (out > 0 && writes[out - 1].index == writes[i].index) {
        writes[out - 1] = writes[i];
      } else {
        writes[out++] = writes[i];
      }
    }
    n = out;
  }
  auto kept = [this](const Entry& x) {
    return x.count > 0 && x.index >= 0 && x.index < countsLen_;
  };
  // Counts the survivors first so the array is allocated at exactly their size.
  size_t keep = static_cast<size_t>(std::count_if(writes.begin(), writes.begin() + n, kept));
  size_ = capacity_ = static_cast<uint32_t>(keep);
  entries_.reset(keep ? new Entry[keep] : nullptr);
  total_ = 0;
  Entry* o = entries_.get();
  for (size_t i = 0; i < n; ++i) {
    if (!kept(writes[i])) continue;
    *o++ = writes[i];
    total_ = WrapAdd(total_, writes[i].count);
  }
}

int64_t HdrHistogram::CountAtIndex(int32_t index) const {
  // Binary search over the sorted entries; a position that is not held reads as 0.
  const Entry* it = std::lower_bound(begin(), end(), index,
                                     [](const Entry& e, int32_t i) { return e.index < i; });
  return it != end() && it->index == index ? it->count : 0;
}

std::vector<int64_t> HdrHistogram::DenseCounts() const {
  std::vector<int64_t> counts(static_cast<size_t>(countsLen_), 0);
  for (const Entry& e : *this) counts[static_cast<size_t>(e.index)] = e.count;
  return counts;
}

}  // namespace quarvel::platform
