/*
 * Tests conversion between live HdrHistogram objects and HdrSnapshot records. A snapshot holds
 * range attributes plus counts in one of three forms: run-length Values, dense Counts after
 * Skipped positions, or sparse Buckets. HdrExport writes run-length Values only, while Import
 * accepts all three forms, checks the attributes and drops entries outside the counts array.
 * ImportHistograms and ExportHistograms walk an aggregate's services, operations and downstream
 * records, turning snapshots into histogram fields and back; import stops and logs at the first
 * bad snapshot.
 */
#include "wire/histogram_snapshot.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/logger.h"

namespace quarvel {
namespace {

using platform::HdrHistogram;

// Proxy gives the histogram most cases use: values 1 to 60000 with two significant figures, and
// 1280 counts positions.
HdrHistogram Proxy() { return *HdrHistogram::Create(1, 60000, 2); }

HdrSnapshot Snap(int64_t ltv, int64_t htv, int64_t sf) {
  HdrSnapshot s;
  s.LowestTrackableValue = ltv;
  s.HighestTrackableValue = htv;
  s.SignificantFigures = sf;
  return s;
}

TEST(HistogramSnapshotTest, ExportFigures) {
  auto h = Proxy();
  // In run-length form a negative value skips that many empty positions, and a non-negative one is
  // the count of the next position.
  h.RecordValues(3, 1);
  h.RecordValues(7, 1);
  HdrSnapshot s = HdrExport(h);
  EXPECT_EQ(s.Values, (std::vector<int64_t>{-3, 1, -3, 1}));
  EXPECT_EQ(s.LowestTrackableValue, 1);
  EXPECT_EQ(s.HighestTrackableValue, 60000);
  EXPECT_EQ(s.SignificantFigures, 2);
  EXPECT_FALSE(s.Counts);
  EXPECT_FALSE(s.Buckets);
  EXPECT_EQ(s.Skipped, 0);

  auto g = Proxy();
  g.RecordValues(100, 50);
  g.RecordValues(300, 50);
  // Each value has count 50: 100 sits at index 100 and 300 at index 278, so 177 empty positions
  // (101 through 277) lie between them.
  EXPECT_EQ(HdrExport(g).Values, (std::vector<int64_t>{-100, 50, -177, 50}));

  // An empty histogram exports only its attributes: no Values, Counts or Buckets, and Skipped 0.
  HdrSnapshot empty = HdrExport(Proxy());
  EXPECT_EQ(empty, Snap(1, 60000, 2));
}

TEST(HistogramSnapshotTest, ImportForms) {
  struct Case {
    const char* name;
    HdrSnapshot snap;
    std::vector<HdrHistogram::Entry> held;
  };
  // with starts every case from valid attributes, so only the count fields vary.
  auto with = [](auto fn) {
    HdrSnapshot s = Snap(1, 60000, 2);
    fn(s);
    return s;
  };
  static constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  Case cases[] = {
      {"run-length", with([](HdrSnapshot& s) { s.Values = {-3, 1, -3, 1}; }), {{3, 1}, {7, 1}}},
      {"dense", with([](HdrSnapshot& s) { s.Counts = {5, 6}; s.Skipped = 10; }), {{10, 5}, {11, 6}}},
      {"run-length overwrites dense",
       with([](HdrSnapshot& s) {
         // Counts put 5 at index 10 and 6 at index 11. Values then skip 11, write 9 over index 11
         // and write 0 at index 12.
         s.Counts = {5, 6};
         s.Skipped = 10;
         s.Values = {-11, 9, 0};  // an explicit 0 overwrites too
       }),
       {{10, 5}, {11, 9}}},
      {"sparse, then run-length",
       with([](HdrSnapshot& s) {
         // Bucket 4 starts at 2, and the run-length values, applied after the buckets, overwrite
         // it with 7.
         s.Buckets = std::map<int64_t, int64_t>{{4, 2}, {20, 3}};
         s.Values = {-4, 7};
       }),
       {{4, 7}, {20, 3}}},
      {"positions outside the array are ignored",
       with([](HdrSnapshot& s) {
         // The array ends at index 1279, so Counts fill 1278 and 1279 but not 1280, and the
         // buckets at -1, 1280 and kMin are dropped. Values skip 1000 and put 1 at index 1000;
         // neither the kMin entry nor the 8 after it lands in the array.
         s.Counts = {1, 2, 3};
         s.Skipped = 1278;
         s.Buckets = std::map<int64_t, int64_t>{{-1, 4}, {1280, 5}, {kMin, 6}};
         s.Values = {-1000, 1, kMin, 8};
       }),
       {{1000, 1}, {1278, 1}, {1279, 2}}},
      {"huge skip", with([](HdrSnapshot& s) { s.Counts = {1}; s.Skipped = 1LL << 62; }), {}},
      {"negative counts leave positions empty",
       with([](HdrSnapshot& s) {
         // Negative counts are neither stored nor added to the total, so only index 1 with 4
         // remains.
         s.Counts = {-5, 4};
         s.Buckets = std::map<int64_t, int64_t>{{9, -1}};
       }),
       {{1, 4}}},
  };
  for (const auto& c : cases) {
    auto h = Import(c.snap);
    ASSERT_TRUE(h.has_value()) << c.name;
    std::vector<HdrHistogram::Entry> held(h->begin(), h->end());
    EXPECT_EQ(held, c.held) << c.name;
    int64_t total = 0;
    for (const auto& e : c.held) total += e.count;
    // TotalCount must equal the sum of the held entries, so dropped and negative counts never
    // reach the total.
    EXPECT_EQ(h->TotalCount(), total) << c.name;
    // Every case uses the same attributes, so the array stays at 1280 positions whatever the
    // counts are.
    EXPECT_EQ(h->CountsLen(), 1280) << c.name;
  }
}

TEST(HistogramSnapshotTest, InvalidAttributes) {
  HdrSnapshot skipped = Snap(1, 60000, 2);
  skipped.Skipped = -1;
  // Rejected are a negative Skipped, a lowest value below 1, a highest value below the lowest,
  // zero significant figures, and the range 2^60 to 2^62.
  HdrSnapshot bad[] = {skipped, Snap(0, 60000, 2), Snap(-5, 60000, 2), Snap(10, 9, 2),
                       Snap(1, 60000, 0), Snap(1LL << 60, 1LL << 62, 2)};
  for (const auto& s : bad) {
    auto h = Import(s);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message, "snapshot attributes not valid");
  }
  // Nine significant figures are accepted but held as 5, and export reports 5 as well.
  auto five = Import(Snap(1, 60000, 9));
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->SignificantFigures(), 5);
  EXPECT_EQ(HdrExport(*five).SignificantFigures, 5);
  EXPECT_TRUE(Import(Snap(7, 7, 1)).has_value());  // htv == ltv is allowed
}

TEST(HistogramSnapshotTest, ExportThenImportReproducesCounts) {
  // A fixed seed makes the 50 random rounds the same on every run. The attributes vary over lowest
  // 1 to 3, highest 60000 to 159999, and 1 to 3 figures.
  std::mt19937_64 rng(3);
  for (int round = 0; round < 50; ++round) {
    auto h = *HdrHistogram::Create(1 + static_cast<int64_t>(rng() % 3), 60000 + rng() % 100000,
                                   1 + static_cast<int>(rng() % 3));
    int n = static_cast<int>(rng() % 80);
    for (int i = 0; i < n; ++i) {
      h.RecordValues(static_cast<int64_t>(rng() % 70000), 1 + static_cast<int64_t>(rng() % 9));
    }
    // The dense counts and the total must survive export and import unchanged.
    auto back = Import(HdrExport(h));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->DenseCounts(), h.DenseCounts());
    ASSERT_EQ(back->TotalCount(), h.TotalCount());
  }
}

// An aggregate with one service, one operation (with a downstream record) and
// a service downstream record, all carrying snapshots.
AggregatedMeasurements Sample(HdrSnapshot opSnapshot) {
  // rl builds a run-length snapshot with the standard attributes.
  auto rl = [](std::vector<int64_t> v) {
    HdrSnapshot s = Snap(1, 60000, 2);
    s.Values = std::move(v);
    return Box<HdrSnapshot>(s);
  };
  AggregatedDownstream opDown;
  opDown.Snapshot = rl({-5, 1});
  AggregatedOperation op;
  op.ResponseSnapshot = Box<HdrSnapshot>(opSnapshot);
  op.Downstream.emplace();
  op.Downstream->emplace("db", Box<AggregatedDownstream>(opDown));
  // The empty boxes for the null downstream, the gone operation and the absent service check that
  // the walks pass over missing records.
  op.Downstream->emplace("null", Box<AggregatedDownstream>());
  AggregatedService svc;
  svc.ResponseSnapshot = rl({-1, 2});
  svc.Operations.emplace();
  svc.Operations->emplace("op", Box<AggregatedOperation>(std::move(op)));
  svc.Operations->emplace("gone", Box<AggregatedOperation>());
  svc.Downstream.emplace();
  AggregatedDownstream svcDown;
  svcDown.Snapshot = rl({4});
  svc.Downstream->emplace("http", Box<AggregatedDownstream>(svcDown));
  AggregatedMeasurements m;
  m.Services.emplace();
  m.Services->emplace("svc", Box<AggregatedService>(std::move(svc)));
  m.Services->emplace("absent", Box<AggregatedService>());
  return m;
}

TEST(HistogramSnapshotTest, ImportHistogramsWalksAndStopsAtFirstFailure) {
  HdrSnapshot ok = Snap(1, 60000, 2);
  ok.Values = {-2, 3};
  AggregatedMeasurements m = Sample(ok);
  // After import, each histogram holds its snapshot's counts: {-1,2} puts 2 at index 1, {-2,3}
  // puts 3 at index 2, {-5,1} totals 1, and {4} puts 4 at index 0.
  ASSERT_TRUE(ImportHistograms(m));
  auto& svc = *m.Services->at("svc");
  ASSERT_TRUE(svc.responseHistogram);
  EXPECT_EQ(svc.responseHistogram->CountAtIndex(1), 2);
  EXPECT_EQ(svc.Operations->at("op")->responseHistogram->CountAtIndex(2), 3);
  EXPECT_EQ(svc.Operations->at("op")->Downstream->at("db")->histogram->TotalCount(), 1);
  EXPECT_EQ(svc.Downstream->at("http")->histogram->TotalCount(), 4);

  std::vector<std::string> lines;
  platform::ProcessLogger().SetCapture([&](std::string_view e) { lines.emplace_back(e); });
  // Only the operation's snapshot is bad, with a lowest value of 0.
  AggregatedMeasurements bad = Sample(Snap(0, 60000, 2));
  auto st = ImportHistograms(bad);
  platform::ProcessLogger().SetCapture(nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "snapshot attributes not valid");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " Failed to import histogram from serialized operation: snapshot attributes not valid\n"))
      << lines[0];
  auto& badSvc = *bad.Services->at("svc");
  // The walk imports the service snapshot before its operations, each operation before its
  // downstream records, and the service's downstream records after the operations. Stopping at the
  // bad operation therefore leaves only the service histogram set.
  EXPECT_TRUE(badSvc.responseHistogram);  // imported before the failure
  EXPECT_FALSE(badSvc.Operations->at("op")->Downstream->at("db")->histogram);
  EXPECT_FALSE(badSvc.Downstream->at("http")->histogram);
}

TEST(HistogramSnapshotTest, ImportReleasesOnlySnapshotsThatExportRewrites) {
  HdrSnapshot ok = Snap(1, 60000, 2);
  ok.Values = {-2, 3};
  AggregatedMeasurements m = Sample(ok);
  // A second operation without a snapshot: its downstream record's snapshot
  // is what gets written, since export skips it.
  AggregatedOperation bare;
  bare.Downstream.emplace();
  AggregatedDownstream d;
  HdrSnapshot ds = Snap(1, 60000, 2);
  ds.Values = {-9, 1};
  d.Snapshot = Box<HdrSnapshot>(ds);
  bare.Downstream->emplace("kept", Box<AggregatedDownstream>(d));
  m.Services->at("svc")->Operations->emplace("bare", Box<AggregatedOperation>(std::move(bare)));
  // Import still walks bare's downstream records, although bare has no snapshot of its own.
  ASSERT_TRUE(ImportHistograms(m));
  auto& svc = *m.Services->at("svc");
  // After import, the snapshots of records that export will rewrite are released.
  EXPECT_FALSE(svc.ResponseSnapshot);
  EXPECT_FALSE(svc.Operations->at("op")->ResponseSnapshot);
  EXPECT_FALSE(svc.Operations->at("op")->Downstream->at("db")->Snapshot);
  EXPECT_FALSE(svc.Downstream->at("http")->Snapshot);
  auto& kept = *svc.Operations->at("bare")->Downstream->at("kept");
  ASSERT_TRUE(kept.Snapshot && kept.histogram);
  // Recording into kept shows that export ignores it: bare has no live histogram, so its
  // downstream record keeps its old snapshot.
  kept.histogram->RecordValues(1, 1);
  ExportHistograms(m);
  EXPECT_EQ(kept.Snapshot->Values, (std::vector<int64_t>{-9, 1}));
  EXPECT_EQ(svc.ResponseSnapshot->Values, (std::vector<int64_t>{-1, 2}));
  EXPECT_EQ(svc.Operations->at("op")->Downstream->at("db")->Snapshot->Values,
            (std::vector<int64_t>{-5, 1}));
  // A second import changes nothing: released snapshots are absent.
  ASSERT_TRUE(ImportHistograms(m));
  // The total is still 2, the count from {-1,2}.
  EXPECT_EQ(svc.responseHistogram->TotalCount(), 2);
}

TEST(HistogramSnapshotTest, FailureLinesNameTheRecordKind) {
  std::vector<std::string> lines;
  platform::ProcessLogger().SetCapture([&](std::string_view e) { lines.emplace_back(e); });
  AggregatedService svc;
  // A highest value of 0 below the lowest of 1, and -1 significant figures, are both invalid.
  svc.ResponseSnapshot = Box<HdrSnapshot>(Snap(1, 0, 2));
  AggregatedDownstream down;
  down.Snapshot = Box<HdrSnapshot>(Snap(1, 60000, -1));
  // Each record kind logs its own word: a service snapshot failure says snapshot, and a downstream
  // failure says downstream.
  EXPECT_FALSE(ImportHistogram(svc));
  EXPECT_FALSE(ImportHistogram(down));
  platform::ProcessLogger().SetCapture(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(
      " Failed to import histogram from serialized snapshot: snapshot attributes not valid\n"));
  EXPECT_TRUE(lines[1].ends_with(
      " Failed to import histogram from serialized downstream: snapshot attributes not valid\n"));
}

TEST(HistogramSnapshotTest, ExportHistogramsReplacesLiveOnesOnly) {
  HdrSnapshot ok = Snap(1, 60000, 2);
  ok.Values = {-2, 3};
  AggregatedMeasurements m = Sample(ok);
  ASSERT_TRUE(ImportHistograms(m));
  auto& svc = *m.Services->at("svc");
  svc.responseHistogram->RecordValues(9, 1);
  auto& op = *svc.Operations->at("op");
  op.Downstream->at("db")->histogram->RecordValues(6, 1);
  svc.Downstream->at("http")->histogram->RecordValues(1, 1);
  ExportHistograms(m);
  // Recording 9 adds a skip of 7 (indexes 2 to 8) and a count of 1 at index 9.
  EXPECT_EQ(svc.ResponseSnapshot->Values, (std::vector<int64_t>{-1, 2, -7, 1}));
  // 6 is next to 5, so its count follows with no skip between them.
  EXPECT_EQ(op.Downstream->at("db")->Snapshot->Values, (std::vector<int64_t>{-5, 1, 1}));
  // {4} means 4 at index 0, and recording 1 adds a count of 1 at index 1.
  EXPECT_EQ(svc.Downstream->at("http")->Snapshot->Values, (std::vector<int64_t>{4, 1}));

  // An operation without a live histogram is skipped with its downstream records.
  op.responseHistogram.reset();
  op.Downstream->at("db")->histogram->RecordValues(6, 1);
  ExportHistograms(m);
  EXPECT_EQ(op.Downstream->at("db")->Snapshot->Values, (std::vector<int64_t>{-5, 1, 1}));
  // With its live histogram gone, the operation also keeps the snapshot written by the first
  // export.
  EXPECT_EQ(op.ResponseSnapshot->Values, (std::vector<int64_t>{-2, 3}));
}

}  // namespace
}  // namespace quarvel
