/*
 * Tests for HdrHistogram, a sparse histogram whose positions follow the usual HDR layout. Create
 * picks a layout from lowest, highest and significant figures, and returns nothing when the layout
 * cannot be represented. The tests check positions, equivalent value ranges, percentiles, rejected
 * records, merges between layouts and SetCounts. A dense model replays merges and is compared with
 * the sparse counts after every round.
 */
#include "platform/hdr_histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quarvel::platform {
namespace {

// Flags a failed Create as a test failure and still dereferences the result, so only valid
// parameters belong here.
HdrHistogram Make(int64_t lowest, int64_t highest, int sf) {
  auto h = HdrHistogram::Create(lowest, highest, sf);
  EXPECT_TRUE(h.has_value());
  return std::move(*h);
}

TEST(HdrHistogramTest, LayoutOfParameters) {
  struct Case {
    int64_t lowest, highest;
    int sf;
    int32_t countsLen;
  } cases[] = {
      {1, 60000, 2, 1280},
      {1, 3600000000, 3, 23552},
      {1, 2, 2, 256},
      {0, 60000, 2, 1280},    // lowest clamped to 1
      {1, 60000, 9, 262144},  // sf clamped to 5: h=17, Q=2^18, one bucket
      {1000, 60000, 2, 256},  // u = 9
      {1, std::numeric_limits<int64_t>::max(), 5, 47 << 17},
  };
  // For (1, 60000, 2): values 0–255 take one position each, then each doubling adds 128 positions
  // at twice the step, up to 65535. 256 + 8 × 128 = 1280.
  for (const auto& c : cases) {
    auto h = Make(c.lowest, c.highest, c.sf);
    EXPECT_EQ(h.CountsLen(), c.countsLen) << c.lowest << " " << c.highest << " " << c.sf;
  }
  auto top = Make(1, std::numeric_limits<int64_t>::max(), 5);
  // The largest int64 maps to the last position, and its highest equivalent value does not
  // overflow past int64 max.
  EXPECT_EQ(top.IndexOf(std::numeric_limits<int64_t>::max()), top.CountsLen() - 1);
  EXPECT_EQ(top.HighestEquivalentValue(std::numeric_limits<int64_t>::max()),
            std::numeric_limits<int64_t>::max());
}

TEST(HdrHistogramTest, PositionsOfTheProxyLayout) {
  auto h = Make(1, 60000, 2);
  EXPECT_EQ(h.IndexOf(0), 0);
  EXPECT_EQ(h.IndexOf(255), 255);
  EXPECT_EQ(h.IndexOf(256), h.IndexOf(257));
  EXPECT_NE(h.IndexOf(257), h.IndexOf(258));
  // 300 lies in 256–511, where the step is 2, so the position is 256 + 300/2 − 128 = 278.
  EXPECT_EQ(h.IndexOf(300), 278);
  EXPECT_EQ(h.IndexOf(65535), 1279);
  EXPECT_GE(h.IndexOf(65536), h.CountsLen());
  EXPECT_EQ(h.LowestEquivalentValueAt(278), 300);
  EXPECT_EQ(h.HighestEquivalentValue(300), 301);
  // 5000 lies in 4096–8191, where the step is 32. 156 × 32 = 4992 is the lowest and 4992 + 31 =
  // 5023 the highest equivalent value.
  EXPECT_EQ(h.LowestEquivalentValue(5000), 4992);
  EXPECT_EQ(h.HighestEquivalentValue(5000), 5023);
  // Every position's lowest equivalent value maps back to it.
  for (int32_t i = 0; i < h.CountsLen(); ++i) ASSERT_EQ(h.IndexOf(h.LowestEquivalentValueAt(i)), i);
}

TEST(HdrHistogramTest, UnrepresentableLayoutFailsInsteadOfLooping) {
  // Lowest values of 2^55 (with 2 figures) and 2^62 (with 1) are rejected, while 2^54 with 2
  // figures is still accepted.
  EXPECT_FALSE(HdrHistogram::Create(int64_t{1} << 55, std::numeric_limits<int64_t>::max(), 2));
  EXPECT_FALSE(HdrHistogram::Create(int64_t{1} << 62, std::numeric_limits<int64_t>::max(), 1));
  EXPECT_TRUE(HdrHistogram::Create(int64_t{1} << 54, std::numeric_limits<int64_t>::max(), 2));
}

TEST(HdrHistogramTest, PercentileFigures) {
  auto a = Make(1, 60000, 2);
  a.RecordValues(100, 50);
  a.RecordValues(300, 50);
  // The 95th percentile falls among the 300s and reports that position's highest equivalent value,
  // 301.
  EXPECT_EQ(a.ValueAtPercentile(95), 301);
  EXPECT_EQ(a.ValueAtPercentile(0), 100);
  // Percentiles above 100 act as 100.
  EXPECT_EQ(a.ValueAtPercentile(250), 301);  // clamped to 100

  auto b = Make(1, 60000, 2);
  for (int v = 1; v <= 100; ++v) b.RecordValues(v, 1);
  // Below 256 every value has its own position, so the result is exact.
  EXPECT_EQ(b.ValueAtPercentile(95), 95);

  auto c = Make(1, 60000, 2);
  for (int v = 1000; v <= 5000; v += 1000) c.RecordValues(v, 1);
  // The 95th percentile of five counts is the fifth one, 5000, reported as 5023.
  EXPECT_EQ(c.ValueAtPercentile(95), 5023);

  // An empty histogram gives 0.
  EXPECT_EQ(Make(1, 60000, 2).ValueAtPercentile(95), 0);
}

TEST(HdrHistogramTest, RecordRejectsWhatDoesNotFit) {
  auto h = Make(1, 60000, 2);
  // Values above 65535, negative values and negative counts are all refused, and nothing is
  // recorded.
  EXPECT_FALSE(h.RecordValues(70000, 1));
  EXPECT_FALSE(h.RecordValues(-1, 1));
  EXPECT_FALSE(h.RecordValues(5, -1));
  EXPECT_TRUE(h.RecordValues(65535, 2));
  EXPECT_EQ(h.TotalCount(), 2);
  EXPECT_EQ(h.CountAtIndex(1279), 2);
  // 65535 is the last position, 1279, and it holds both counts in one entry.
  EXPECT_EQ(h.HeldPositions(), 1u);
}

TEST(HdrHistogramTest, MergeDropsValuesBeyondTheLayout) {
  auto wide = Make(1, 1000000, 2);
  wide.RecordValues(70000, 3);
  auto h = Make(1, 60000, 2);
  h.RecordValues(10, 1);
  // Merge returns 1 here. The 70000 entry lies beyond this layout's range, so the total stays at
  // the one count already held.
  EXPECT_EQ(h.Merge(wide), 1);
  EXPECT_EQ(h.TotalCount(), 1);
  EXPECT_EQ(h.HeldPositions(), 1u);
}

TEST(HdrHistogramTest, SetCountsLaterWritesWin) {
  auto h = Make(1, 60000, 2);
  std::vector<HdrHistogram::Entry> writes{{10, 5}, {11, 6}, {3, 1},  {10, 0},
                                          {2000, 9}, {11, -4}, {7, 2}};
  // Positions are written in order, and a later write to the same position replaces an earlier
  // one. Position 10 ends at 0 and 11 ends at −4, so neither is kept. Position 2000 is past the
  // 1280 positions.
  h.SetCounts(writes);
  std::vector<HdrHistogram::Entry> held(h.begin(), h.end());
  EXPECT_EQ(held, (std::vector<HdrHistogram::Entry>{{3, 1}, {7, 2}}));
  EXPECT_EQ(h.TotalCount(), 3);
}

// Straight dense model of the layout, to check the sparse representation.
struct DenseModel {
  // Only a reference is held: the histogram must outlive the model.
  const HdrHistogram& layout;
  std::vector<int64_t> counts;
  int64_t total = 0;
  explicit DenseModel(const HdrHistogram& l)
      : layout(l), counts(static_cast<size_t>(l.CountsLen()), 0) {}
  void Record(int64_t v, int64_t n) {
    int64_t i = layout.IndexOf(v);
    // The same refusals as RecordValues: a position beyond the layout, or a negative count.
    if (i >= layout.CountsLen() || n < 0) return;
    counts[static_cast<size_t>(i)] += n;
    total += n;
  }
  void Merge(const HdrHistogram& other) {
    std::vector<int64_t> oc = other.DenseCounts();
    int64_t found = 0;
    // Stops once every count of the other histogram has been found, so the zero tail is not
    // scanned.
    for (size_t i = 0; i < oc.size() && found < other.TotalCount(); ++i) {
      if (oc[i] == 0) continue;
      // Each position is replayed through its lowest equivalent value, which is how a merge
      // between different layouts maps counts.
      Record(other.LowestEquivalentValueAt(static_cast<int32_t>(i)), oc[i]);
      found += oc[i];
    }
  }
};

TEST(HdrHistogramTest, SparseMatchesDenseModelAcrossLayouts) {
  std::mt19937_64 rng(7);
  struct Params {
    int64_t lowest, highest;
    int sf;
  } params[] = {{1, 60000, 2}, {1, 60000, 1}, {1, 1000000, 3}, {4, 60000, 2}};
  for (const auto& into : params) {
    auto h = Make(into.lowest, into.highest, into.sf);
    DenseModel model(h);
    for (int round = 0; round < 30; ++round) {
      const auto& from = params[rng() % std::size(params)];
      auto other = Make(from.lowest, from.highest, from.sf);
      int n = static_cast<int>(rng() % 60);
      for (int k = 0; k < n; ++k) {
        // Values below 400 hit the exact or fine region. Values below 200000 reach coarse
        // positions and values beyond 65535, which narrower layouts must drop.
        int64_t v = static_cast<int64_t>(rng() % (rng() % 2 ? 400 : 200000));
        other.RecordValues(v, static_cast<int64_t>(rng() % 5));
      }
      h.Merge(other);
      model.Merge(other);
      ASSERT_EQ(h.DenseCounts(), model.counts);
      ASSERT_EQ(h.TotalCount(), model.total);
    }
    // The sparse form keeps no zero-count entries.
    for (const auto& e : h) ASSERT_NE(e.count, 0);
    // Copies are deep and tight.
    HdrHistogram copy = h;
    EXPECT_EQ(copy.DenseCounts(), h.DenseCounts());
    // A copy holds exactly its entries on the heap, with no spare capacity.
    EXPECT_EQ(copy.HeapBytes(), copy.HeldPositions() * sizeof(HdrHistogram::Entry));
  }
}

TEST(HdrHistogramTest, HostileCountsDoNotTrap) {
  // Counts near 2^63 wrap instead of overflowing (no UB under UBSan).
  auto h = Make(1, 60000, 2);
  int64_t big = std::numeric_limits<int64_t>::max();
  std::vector<HdrHistogram::Entry> writes{{1, big}, {2, big}, {3, big}};
  h.SetCounts(writes);
  auto into = Make(1, 60000, 2);
  into.RecordValues(1, big);
  // Merging in three counts of int64 max after adding one more must wrap, not trap.
  into.Merge(h);
  (void)into.ValueAtPercentile(95);
  (void)h.ValueAtPercentile(95);
}

}  // namespace
}  // namespace quarvel::platform
