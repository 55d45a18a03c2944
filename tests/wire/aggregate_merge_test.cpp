/*
 * Tests the merge rules for aggregated measurements and the shape of a fresh aggregate. Each test
 * fills two values, calls Merge(receiver, std::move(other)) and checks the receiver: weighted
 * averages, which counters add and which stay, percentiles recomputed from live histograms, host
 * lists of errors, map and list rules of services, and services handed over without copying. Hist
 * builds histograms over 1..60000 at 2 significant figures, the same bounds the fresh-aggregate
 * test expects.
 */
#include "wire/aggregate_merge.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/hdr_histogram.h"
#include "wire/aggregate_new.h"

namespace quarvel {
namespace {

// Each pair is (value, count).
LiveHistogram Hist(std::vector<std::pair<int64_t, int64_t>> values) {
  auto h = std::make_shared<platform::HdrHistogram>(*platform::HdrHistogram::Create(1, 60000, 2));
  for (auto [v, n] : values) h->RecordValues(v, n);
  return h;
}

TEST(AggregateMergeTest, OperationWeightedAverages) {
  // Each side contributes count times average divided by the summed count, truncated on its own:
  // row one gives 10*100/40 + 30*200/40 = 25 + 150 = 175, and 250 + 2250 = 2500 for memory; row
  // two gives 1/3 + 2/3, each truncated to 0.
  struct Case {
    int64_t count1, avg1, mem1, count2, avg2, mem2;
    int64_t wantAvg, wantMem, wantCount;
  } cases[] = {
      {10, 100, 1000, 30, 200, 3000, 175, 2500, 40},
      {1, 1, 0, 2, 1, 0, 0, 0, 3},          // each share truncated on its own
      {5, 120, 7, 0, 50, 0, 50, 7, 5},      // other's count 0: its average is taken
      {5, 120, 7, 0, 0, 0, 120, 7, 5},      // ... unless it is 0
      {0, 0, 0, 4, 10, 1024, 10, 1024, 4},  // receiving count 0
      {0, 9, 9, 0, 0, 0, 9, 9, 0},          // both 0: unchanged
      {3, 9, 9, -3, 5, 5, 5, 9, 0},         // counts adding up to 0: no division
  };
  // Rows three and four: with the other's count 0, its average 50 replaces 120 but its average 0
  // does not, and its MemoryAvg of 0 leaves 7 in place.
  for (const auto& c : cases) {
    AggregatedOperation a, b;
    a.Count = c.count1;
    a.Average = c.avg1;
    a.MemoryAvg = c.mem1;
    b.Count = c.count2;
    b.Average = c.avg2;
    b.MemoryAvg = c.mem2;
    Merge(a, std::move(b));
    EXPECT_EQ(a.Average, c.wantAvg) << c.count1 << "/" << c.count2;
    EXPECT_EQ(a.MemoryAvg, c.wantMem) << c.count1 << "/" << c.count2;
    EXPECT_EQ(a.Count, c.wantCount);
  }
}

// Error, target-exceeded, Impact and page-cache counts add up and Max takes the larger value,
// while MemoryMax (900 over 800), Dropped (4 over 9) and Id keep the receiver's values.
TEST(AggregateMergeTest, OperationCountersHistogramAndPercentile) {
  AggregatedOperation a, b;
  a.Id = "a";
  a.ErrorCount = 1;
  a.Max = 50;
  a.MemoryMax = 900;
  a.Impact = 3;
  a.Dropped = 4;
  a.Percentile95 = 7;
  a.responseHistogram = Hist({{100, 50}});
  b.ErrorCount = 2;
  b.ResponseTimeTargetExceededCount = 5;
  b.Max = 70;
  b.MemoryMax = 800;
  b.Impact = 4;
  b.Dropped = 9;
  b.PageCacheHits = 3;
  b.responseHistogram = Hist({{300, 50}});
  Merge(a, std::move(b));
  EXPECT_EQ(a.Id, "a");
  EXPECT_EQ(a.ErrorCount, 3);
  EXPECT_EQ(a.ResponseTimeTargetExceededCount, 5);
  EXPECT_EQ(a.Max, 70);
  EXPECT_EQ(a.MemoryMax, 900);
  EXPECT_EQ(a.Impact, 7);
  EXPECT_EQ(a.Dropped, 4);
  EXPECT_EQ(a.PageCacheHits, 3);
  // 95% of the 100 samples reaches into the 50 recorded at 300, so the percentile lands there and
  // the receiver's old 7 is discarded.
  EXPECT_EQ(a.Percentile95, 301);  // recomputed from the merged histogram
  EXPECT_EQ(a.responseHistogram->TotalCount(), 100);

  // Without a live histogram on either side the daemon's value stays.
  AggregatedOperation c, d;
  c.Percentile95 = 42;
  Merge(c, std::move(d));
  EXPECT_EQ(c.Percentile95, 42);
  // A receiver without a histogram takes the other's over.
  AggregatedOperation e, f;
  f.responseHistogram = Hist({{10, 1}});
  // The raw pointer shows the receiver takes over the very histogram object, not a copy.
  auto* taken = f.responseHistogram.get();
  Merge(e, std::move(f));
  EXPECT_EQ(e.responseHistogram.get(), taken);
  EXPECT_EQ(e.Percentile95, 10);
}

// An other without a histogram is ignored completely (its count 5 is not added); one with a
// histogram adds its count (2 + 3 = 5) and hands over the histogram, while Dropped keeps the
// receiver's 1.
TEST(AggregateMergeTest, DownstreamNeedsALiveHistogram) {
  AggregatedDownstream a, withoutHist, withHist;
  a.Count = 2;
  a.Dropped = 1;
  withoutHist.Count = 5;
  Merge(a, std::move(withoutHist));
  EXPECT_EQ(a.Count, 2);
  EXPECT_FALSE(a.histogram);
  withHist.Count = 3;
  withHist.Dropped = 8;
  withHist.histogram = Hist({{5, 3}});
  Merge(a, std::move(withHist));
  EXPECT_EQ(a.Count, 5);
  EXPECT_EQ(a.Dropped, 1);
  ASSERT_TRUE(a.histogram);
  EXPECT_EQ(a.histogram->TotalCount(), 3);
  Merge(a, Box<AggregatedDownstream>());  // absent other
  EXPECT_EQ(a.Count, 5);
}

AggregatedError Err(std::optional<std::string> host, std::map<std::string, int64_t> ops,
                    int64_t num) {
  AggregatedError e;
  e.Id = "id";
  e.Occurances = num;
  e.Operations = ops;
  if (host) e.Error.Annotations = std::map<std::string, std::string>{{"server.host", *host}};
  return e;
}

TEST(AggregateMergeTest, ErrorHostsOperationsAndOccurrences) {
  // Hosts are comma lists joined as a union in first-seen order without duplicates: "a,b" with
  // "b,c" gives "a,b,c", "a,a" with "a" gives "a", and an empty entry counts as a host, so "a"
  // with "" gives "a,".
  struct Case {
    std::optional<std::string> mine, theirs, want;
  } cases[] = {
      {"a,b", "b,c", "a,b,c"},
      {"a", "", "a,"},
      {"a,a", "a", "a"},
      {",x", "x,,y", ",x,y"},
      {"a", std::nullopt, "a"},
      {std::nullopt, "z", "z"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    AggregatedError a = Err(c.mine, {{"x", 2}}, 2), b = Err(c.theirs, {{"x", 3}, {"y", 1}}, 4);
    b.Id = "other";
    b.Error.Message = "theirs";
    Merge(a, std::move(b));
    ASSERT_TRUE(a.Error.Annotations);  // created in any case
    auto it = a.Error.Annotations->find("server.host");
    if (c.want) {
      ASSERT_NE(it, a.Error.Annotations->end());
      EXPECT_EQ(it->second, *c.want);
    } else {
      EXPECT_EQ(it, a.Error.Annotations->end());
    }
    // Operation counts add per key (x: 2 + 3 = 5; y is new) and Occurances give 2 + 4 = 6, while
    // the receiver's Id and empty Message win over the other's.
    EXPECT_EQ(a.Operations, (std::map<std::string, int64_t>{{"x", 5}, {"y", 1}}));
    EXPECT_EQ(a.Occurances, 6);
    EXPECT_EQ(a.Id, "id");
    EXPECT_EQ(a.Error.Message, "");
  }
}

TEST(AggregateMergeTest, ServiceRules) {
  // Count, ErrorCount, Crawlers and StatusCodes per code add (200: 5 + 3 = 8); Dropped, the
  // target-exceeded count and ErrorMap are not taken from the other; ErrorObservations become an
  // ordered union without duplicates, ObservationChanges append, and t1 ends up true although the
  // other recorded false.
  AggregatedService a = NewAggregatedService(), b;
  std::string id = a.Id;
  a.Count = 1;
  a.StatusCodes = std::map<int64_t, int64_t>{{200, 5}};
  a.ErrorObservations = std::vector<std::string>{"a", "b"};
  a.ObservationChanges = std::vector<ObservationChange>{{1, "s1", "t", "v"}};
  b.Id = "other";
  b.Count = 2;
  b.ErrorCount = 3;
  b.Crawlers = 1;
  b.Dropped = 7;
  b.ResponseTimeTargetExceededCount = 9;
  b.ErrorMap = std::map<std::string, int64_t>{{"E", 1}};
  b.StatusCodes = std::map<int64_t, int64_t>{{200, 3}, {500, 1}};
  b.ErrorObservations = std::vector<std::string>{"b", "c", "c"};
  b.ObservationChanges = std::vector<ObservationChange>{{2, "s2", "t", ""}};
  b.IgnoredTransactionsActivity = std::map<std::string, bool>{{"t1", false}};
  b.responseHistogram = Hist({{3, 1}});
  AggregatedOperation op;
  op.Count = 4;
  b.Operations = std::map<std::string, Box<AggregatedOperation>>{};
  b.Operations->emplace("op", Box<AggregatedOperation>(op));
  // A null operation entry is part of the input so the merge has to skip it.
  b.Operations->emplace("nullop", Box<AggregatedOperation>());
  Merge(a, std::move(b));

  EXPECT_EQ(a.Id, id);
  EXPECT_EQ(a.Count, 3);
  EXPECT_EQ(a.ErrorCount, 3);
  EXPECT_EQ(a.Crawlers, 1);
  EXPECT_EQ(a.Dropped, 0);
  EXPECT_EQ(a.ResponseTimeTargetExceededCount, 0);
  EXPECT_EQ(a.ErrorMap, (std::map<std::string, int64_t>{}));
  EXPECT_EQ(a.StatusCodes, (std::map<int64_t, int64_t>{{200, 8}, {500, 1}}));
  EXPECT_EQ(a.ErrorObservations, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(a.ObservationChanges->size(), 2u);
  EXPECT_EQ((*a.ObservationChanges)[1].ServerName, "s2");
  EXPECT_EQ(a.IgnoredTransactionsActivity, (std::map<std::string, bool>{{"t1", true}}));
  EXPECT_EQ(a.responseHistogram->TotalCount(), 1);
  ASSERT_EQ(a.Operations->size(), 1u);  // the null entry is dropped
  EXPECT_EQ(a.Operations->at("op")->Count, 4);

  // Absent maps are created by any merge; absent lists stay absent.
  AggregatedService bare, empty;
  Merge(bare, std::move(empty));
  EXPECT_TRUE(bare.Operations && bare.Downstream && bare.StatusCodes);
  EXPECT_FALSE(bare.ObservationChanges || bare.ErrorObservations || bare.ErrorMap ||
               bare.IgnoredTransactionsActivity);
}

// The daemon's "__default" merges into the receiver's existing service (same object and Id, Count
// 5, Dropped still 0); other services move in by pointer, null ones are dropped, and the daemon's
// variables overwrite the receiver's ("k" becomes "2").
TEST(AggregateMergeTest, MeasurementsTakeOverMergeAndReplace) {
  AggregatedMeasurements env = NewAggregatedMeasurements();
  auto* defaultSvc = env.Services->at("__default").get();
  std::string defaultId = defaultSvc->Id;

  AggregatedMeasurements daemon;
  daemon.Services.emplace();
  AggregatedService def;
  def.Id = "daemon-default";
  def.Count = 5;
  def.Dropped = 3;
  def.responseHistogram = Hist({{200, 5}});
  daemon.Services->emplace("__default", Box<AggregatedService>(std::move(def)));
  AggregatedService web;
  web.Id = "web";
  daemon.Services->emplace("web", Box<AggregatedService>(std::move(web)));
  daemon.Services->emplace("null", Box<AggregatedService>());
  daemon.Errors = std::map<std::string, Box<AggregatedError>>{};
  daemon.Errors->emplace("e1", Box<AggregatedError>(Err("h1", {}, 1)));
  daemon.Variables = std::map<std::string, std::string>{{"k", "2"}, {"j", "3"}};
  env.Variables->emplace("k", "1");
  auto* webPtr = daemon.Services->at("web").get();
  Merge(env, std::move(daemon));

  EXPECT_EQ(env.Services->at("__default").get(), defaultSvc);
  EXPECT_EQ(defaultSvc->Id, defaultId);
  EXPECT_EQ(defaultSvc->Count, 5);
  EXPECT_EQ(defaultSvc->Dropped, 0);
  EXPECT_EQ(defaultSvc->responseHistogram->CountsLen(), 1280);
  EXPECT_EQ(defaultSvc->responseHistogram->TotalCount(), 5);
  EXPECT_EQ(env.Services->at("web").get(), webPtr);  // taken over, not copied
  EXPECT_EQ(env.Services->count("null"), 0u);
  EXPECT_EQ(env.Errors->at("e1")->Occurances, 1);
  EXPECT_EQ(env.Variables, (std::map<std::string, std::string>{{"k", "2"}, {"j", "3"}}));

  // A second daemon's errors merge into the first one's.
  AggregatedMeasurements second;
  second.Errors = std::map<std::string, Box<AggregatedError>>{};
  second.Errors->emplace("e1", Box<AggregatedError>(Err("h2", {}, 2)));
  second.Deprecations = std::map<std::string, Box<AggregatedError>>{};
  second.Deprecations->emplace("d1", Box<AggregatedError>(Err(std::nullopt, {}, 1)));
  Merge(env, std::move(second));
  EXPECT_EQ(env.Errors->at("e1")->Occurances, 3);
  // Hosts h1 and h2 join, occurrences add 1 + 2 = 3, and the single deprecation is taken over.
  EXPECT_EQ(env.Errors->at("e1")->Error.Annotations->at("server.host"), "h1,h2");
  EXPECT_EQ(env.Deprecations->size(), 1u);

  Merge(env, Box<AggregatedMeasurements>());  // absent: nothing changes
  EXPECT_EQ(env.Services->size(), 2u);
}

// Count times average overflows int64 here; the test only requires that the merge does not trap in
// a UBSan build, so the wrapped results go unchecked. The second merge sums the counts min + max
// to -1, a nonzero divisor.
TEST(AggregateMergeTest, HostileCountersWrapInsteadOfTrapping) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  AggregatedOperation a, b;
  a.Count = kMax;
  a.Average = kMax;
  a.MemoryAvg = kMax;
  b.Count = kMax;
  b.Average = kMax;
  b.MemoryAvg = kMax;
  Merge(a, std::move(b));  // must not be undefined behaviour (UBSan build)
  AggregatedOperation c, d;
  c.Count = std::numeric_limits<int64_t>::min();
  c.MemoryAvg = 1;
  d.Count = kMax;  // sum -1
  d.MemoryAvg = 0;
  Merge(c, std::move(d));
}

TEST(AggregateNewTest, FreshAggregate) {
  AggregatedMeasurements a = NewAggregatedMeasurements(), b = NewAggregatedMeasurements();
  ASSERT_EQ(a.Services->size(), 1u);
  const auto& s = *a.Services->at("__default");
  // The default service gets a 36-character Id that differs between calls.
  EXPECT_EQ(s.Id.size(), 36u);
  EXPECT_NE(s.Id, b.Services->at("__default")->Id);
  EXPECT_TRUE(s.Operations && s.ErrorMap && s.Downstream && s.StatusCodes && s.PhpProcessGroups &&
              s.IgnoredTransactionsActivity);
  EXPECT_FALSE(s.ResponseSnapshot || s.ObservationChanges || s.PrimaryProcessGroup ||
               s.ErrorObservations);
  ASSERT_TRUE(s.responseHistogram);
  EXPECT_EQ(s.responseHistogram->LowestDiscernibleValue(), 1);
  EXPECT_EQ(s.responseHistogram->HighestTrackableValue(), 60000);
  EXPECT_EQ(s.responseHistogram->SignificantFigures(), 2);
  EXPECT_TRUE(a.Errors && a.Errors->empty() && a.Variables && a.Deprecations);
  // AddTraces appends, so batches of 2 and 1 give 3 traces.
  EXPECT_GE(a.traces.capacity(), 5u);
  AddTraces(a, std::vector<Profile>(2));
  AddTraces(a, std::vector<Profile>(1));
  EXPECT_EQ(Traces(a).size(), 3u);
}

}  // namespace
}  // namespace quarvel
