#include "wire/histogram_snapshot.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/logger.h"

namespace quarvel {
namespace {

using platform::HdrHistogram;

platform::Status ImportInto(const Box<HdrSnapshot>& snapshot, LiveHistogram& live,
                            const char* what) {
  if (!snapshot) return {};
  auto imported = Import(*snapshot);
  if (!imported) {
    platform::ProcessLogger().Printf("Failed to import histogram from serialized {}: {}\n", what,
                                     imported.error().message);
    return std::unexpected(std::move(imported.error()));
  }
  live = std::make_shared<HdrHistogram>(std::move(*imported));
  return {};
}

void ExportFrom(const LiveHistogram& live, Box<HdrSnapshot>& snapshot) {
  if (live) snapshot = Box<HdrSnapshot>(HdrExport(*live));
}

template <class Map, class Fn>
platform::Status ForEachRecord(Map& map, Fn&& fn) {
  if (!map) return {};
  for (auto& [name, record] : *map) {
    if (!record) continue;
    if (auto st = fn(*record); !st) return st;
  }
  return {};
}

}  // namespace

platform::Result<HdrHistogram> Import(const HdrSnapshot& s) {
  if (s.Skipped < 0 || s.LowestTrackableValue <= 0 ||
      s.HighestTrackableValue < s.LowestTrackableValue || s.SignificantFigures <= 0) {
    return platform::Fail("snapshot attributes not valid", platform::ErrorKind::kParse);
  }
  int sf = static_cast<int>(std::min<int64_t>(s.SignificantFigures, 5));
  auto hist = HdrHistogram::Create(s.LowestTrackableValue, s.HighestTrackableValue, sf);
  if (!hist) {
    // No layout exists for these parameters (the first bucket overflows 64 bits).
    return platform::Fail("snapshot attributes not valid", platform::ErrorKind::kParse);
  }
  const int64_t n = hist->CountsLen();

  // Scratch reused across imports: an aggregate imports thousands of these.
  thread_local std::vector<HdrHistogram::Entry> writes;
  writes.clear();
  if (s.Counts && s.Skipped < n) {
    int64_t last = std::min<int64_t>(n, s.Skipped + static_cast<int64_t>(s.Counts->size()));
    for (int64_t pos = s.Skipped; pos < last; ++pos) {
      writes.push_back({static_cast<int32_t>(pos), (*s.Counts)[static_cast<size_t>(pos - s.Skipped)]});
    }
  }
  if (s.Buckets) {
    for (const auto& [pos, count] : *s.Buckets) {
      if (pos >= 0 && pos < n) writes.push_back({static_cast<int32_t>(pos), count});
    }
  }
  if (s.Values) {
    int64_t pos = 0;
    for (int64_t e : *s.Values) {
      if (e < 0) {
        // -e without overflow; once past the array nothing more can land in it.
        uint64_t skip = uint64_t{0} - static_cast<uint64_t>(e);
        if (skip >= static_cast<uint64_t>(n - pos)) break;
        pos += static_cast<int64_t>(skip);
      } else {
        if (pos >= n) break;
        writes.push_back({static_cast<int32_t>(pos), e});
        ++pos;
      }
    }
  }
  hist->SetCounts(writes);
  if (writes.capacity() > 65536) std::vector<HdrHistogram::Entry>().swap(writes);
  return std::move(*hist);
}

HdrSnapshot HdrExport(const HdrHistogram& h) {
  HdrSnapshot s;
  s.LowestTrackableValue = h.LowestDiscernibleValue();
  s.HighestTrackableValue = h.HighestTrackableValue();
  s.SignificantFigures = h.SignificantFigures();
  // Run-length walk over the held positions: a gap of zero positions becomes
  // one negative entry, trailing zeros are never written, and the walk stops
  // once the counts written reach the total.
  std::vector<int64_t> values;
  values.reserve(2 * h.HeldPositions());
  int64_t found = 0, next = 0;
  for (const auto& e : h) {
    if (found >= h.TotalCount()) break;
    if (e.index > next) values.push_back(next - e.index);
    int64_t count = e.count;
    values.push_back(count);
    found = static_cast<int64_t>(static_cast<uint64_t>(found) + static_cast<uint64_t>(count));
    next = int64_t{e.index} + 1;
  }
  if (!values.empty()) {
    values.shrink_to_fit();
    s.Values = std::move(values);
  }
  return s;
}

platform::Status ImportHistogram(AggregatedService& service) {
  return ImportInto(service.ResponseSnapshot, service.responseHistogram, "snapshot");
}

platform::Status ImportHistogram(AggregatedOperation& operation) {
  return ImportInto(operation.ResponseSnapshot, operation.responseHistogram, "operation");
}

platform::Status ImportHistogram(AggregatedDownstream& downstream) {
  return ImportInto(downstream.Snapshot, downstream.histogram, "downstream");
}

platform::Status ImportHistograms(AggregatedMeasurements& aggregate) {
  // Once a record has its live histogram, its snapshot is dead weight until
  // ExportHistograms replaces it, so it is released here: snapshots are
  // about half of a decoded aggregate's memory. Only snapshots that export
  // is certain to rewrite are released: a downstream record's is kept when
  // its operation has no live histogram (export skips such records).
  auto importAndRelease = [](auto& record, Box<HdrSnapshot>& snapshot,
                             const LiveHistogram& live) -> platform::Status {
    if (auto st = ImportHistogram(record); !st) return st;
    if (live) snapshot.reset();
    return {};
  };
  auto downstreamOf = [&](bool release) {
    return [&importAndRelease, release](AggregatedDownstream& d) -> platform::Status {
      if (!release) return ImportHistogram(d);
      return importAndRelease(d, d.Snapshot, d.histogram);
    };
  };
  return ForEachRecord(aggregate.Services, [&](AggregatedService& service) -> platform::Status {
    if (auto st = importAndRelease(service, service.ResponseSnapshot, service.responseHistogram);
        !st) {
      return st;
    }
    auto st = ForEachRecord(service.Operations, [&](AggregatedOperation& op) -> platform::Status {
      if (auto opSt = importAndRelease(op, op.ResponseSnapshot, op.responseHistogram); !opSt) {
        return opSt;
      }
      return ForEachRecord(op.Downstream, downstreamOf(op.responseHistogram != nullptr));
    });
    if (!st) return st;
    return ForEachRecord(service.Downstream, downstreamOf(true));
  });
}

void ExportHistograms(AggregatedMeasurements& aggregate) {
  auto downstream = [](AggregatedDownstream& d) -> platform::Status {
    ExportFrom(d.histogram, d.Snapshot);
    return {};
  };
  (void)ForEachRecord(aggregate.Services, [&](AggregatedService& service) -> platform::Status {
    ExportFrom(service.responseHistogram, service.ResponseSnapshot);
    (void)ForEachRecord(service.Operations, [&](AggregatedOperation& op) -> platform::Status {
      if (!op.responseHistogram) return {};
      ExportFrom(op.responseHistogram, op.ResponseSnapshot);
      return ForEachRecord(op.Downstream, downstream);
    });
    return ForEachRecord(service.Downstream, downstream);
  });
}

}  // namespace quarvel
