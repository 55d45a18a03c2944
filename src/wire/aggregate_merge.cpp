#include "wire/aggregate_merge.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/hdr_histogram.h"

namespace quarvel {
namespace {

int64_t Add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t Mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// Truncating division; the one overflowing case wraps. Callers never pass 0.
int64_t Div(int64_t a, int64_t b) {
  if (b == -1) return static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(a));
  return a / b;
}

template <class Opt>
auto& Ensure(Opt& o) {
  if (!o) o.emplace();
  return *o;
}

// Merges each record of `from` into the record of the same name, or moves it
// over when there is none. Entries of `from` without a record are skipped.
template <class T>
void MergeRecords(StringMap<Box<T>>& into, StringMap<Box<T>>& from) {
  if (!from) return;
  // An absent map is created only when a record has to be added to it.
  if (!into && std::none_of(from->begin(), from->end(), [](auto& e) { return bool(e.second); })) {
    return;
  }
  auto& map = Ensure(into);
  auto place = [&](auto it, const std::string& name, Box<T>& record) {
    if (it != map.end() && it->first == name) {
      if (it->second) {
        Merge(*it->second, std::move(*record));
      } else {
        it->second = std::move(record);
      }
      return it;
    }
    return map.emplace_hint(it, name, std::move(record));
  };
  if (map.size() > 8 * from->size()) {
    for (auto& [name, record] : *from) {
      if (record) place(map.lower_bound(name), name, record);
    }
    return;
  }
  // Both maps are sorted the same way: one walk instead of a search per entry.
  auto it = map.begin();
  for (auto& [name, record] : *from) {
    if (!record) continue;
    while (it != map.end() && it->first < name) ++it;
    it = place(it, name, record);
  }
}

void MergeHistogram(LiveHistogram& into, LiveHistogram& from) {
  if (!from) return;
  if (!into) {
    into = std::move(from);
  } else {
    into->Merge(*from);
  }
}

void SumCounts(StringMap<int64_t>& into, const StringMap<int64_t>& from) {
  if (!from) return;
  for (const auto& [key, n] : *from) {
    int64_t& slot = Ensure(into)[key];
    slot = Add(slot, n);
  }
}

// Pieces of both lists in order, each distinct piece once, first one kept.
std::string MergeHostList(std::string_view mine, std::string_view theirs) {
  std::vector<std::string_view> pieces;
  auto split = [&](std::string_view s) {
    while (true) {
      size_t comma = s.find(',');
      std::string_view piece = s.substr(0, comma);
      if (std::find(pieces.begin(), pieces.end(), piece) == pieces.end()) pieces.push_back(piece);
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  };
  split(mine);
  split(theirs);
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back(',');
    out.append(pieces[i]);
  }
  return out;
}

}  // namespace

AggregatedMeasurements& Merge(AggregatedMeasurements& self, AggregatedMeasurements&& other) {
  MergeRecords(self.Services, other.Services);
  MergeRecords(self.Errors, other.Errors);
  MergeRecords(self.Deprecations, other.Deprecations);
  if (other.Variables) {
    for (auto& [key, value] : *other.Variables) Ensure(self.Variables)[key] = std::move(value);
  }
  return self;
}

AggregatedService& Merge(AggregatedService& self, AggregatedService&& other) {
  self.Count = Add(self.Count, other.Count);
  self.ErrorCount = Add(self.ErrorCount, other.ErrorCount);
  self.PageCacheHits = Add(self.PageCacheHits, other.PageCacheHits);
  self.PageCacheMisses = Add(self.PageCacheMisses, other.PageCacheMisses);
  self.Crawlers = Add(self.Crawlers, other.Crawlers);
  MergeHistogram(self.responseHistogram, other.responseHistogram);

  Ensure(self.Operations);
  MergeRecords(self.Operations, other.Operations);
  Ensure(self.Downstream);
  MergeRecords(self.Downstream, other.Downstream);
  auto& codes = Ensure(self.StatusCodes);
  if (other.StatusCodes) {
    for (const auto& [code, n] : *other.StatusCodes) codes[code] = Add(codes[code], n);
  }

  if (other.ObservationChanges && !other.ObservationChanges->empty()) {
    auto& mine = Ensure(self.ObservationChanges);
    mine.insert(mine.end(), std::make_move_iterator(other.ObservationChanges->begin()),
                std::make_move_iterator(other.ObservationChanges->end()));
  }

  if (other.ErrorObservations && !other.ErrorObservations->empty()) {
    auto& theirs = *other.ErrorObservations;
    auto& mine = Ensure(self.ErrorObservations);
    // No reallocation below, so the views into `mine` stay valid.
    mine.reserve(mine.size() + theirs.size());
    std::unordered_set<std::string_view> seen(mine.begin(), mine.end());
    for (auto& s : theirs) {
      if (seen.contains(s)) continue;
      mine.push_back(std::move(s));
      seen.insert(mine.back());
    }
  }

  if (other.IgnoredTransactionsActivity) {
    for (const auto& [name, active] : *other.IgnoredTransactionsActivity) {
      Ensure(self.IgnoredTransactionsActivity)[name] = true;
    }
  }
  return self;
}

AggregatedOperation& Merge(AggregatedOperation& self, AggregatedOperation&& other) {
  self.ErrorCount = Add(self.ErrorCount, other.ErrorCount);
  self.ResponseTimeTargetExceededCount =
      Add(self.ResponseTimeTargetExceededCount, other.ResponseTimeTargetExceededCount);
  self.Impact = Add(self.Impact, other.Impact);
  self.Max = std::max(self.Max, other.Max);
  self.MemoryMax = std::max(self.MemoryMax, other.MemoryMax);

  // Weighted averages from the counts before this merge. Counts adding up to
  // 0 (only possible with a negative count) leave the average unchanged.
  int64_t sum = Add(self.Count, other.Count);
  if ((self.Count > 0 || other.Count > 0) && sum != 0) {
    self.MemoryAvg =
        Div(Add(Mul(self.MemoryAvg, self.Count), Mul(other.MemoryAvg, other.Count)), sum);
  }
  if (self.Count > 0 && other.Count > 0) {
    // Each share truncated on its own; both counts positive, so sum != 0.
    self.Average = Add(Div(Mul(self.Count, self.Average), sum),
                       Div(Mul(other.Count, other.Average), sum));
  } else if (other.Average > 0) {
    self.Average = other.Average;
  }

  self.Count = sum;
  self.PageCacheHits = Add(self.PageCacheHits, other.PageCacheHits);
  self.PageCacheMisses = Add(self.PageCacheMisses, other.PageCacheMisses);
  self.Crawlers = Add(self.Crawlers, other.Crawlers);
  MergeHistogram(self.responseHistogram, other.responseHistogram);
  if (self.responseHistogram) self.Percentile95 = self.responseHistogram->ValueAtPercentile(95);
  MergeRecords(self.Downstream, other.Downstream);
  return self;
}

AggregatedDownstream& Merge(AggregatedDownstream& self, AggregatedDownstream&& other) {
  // A record without a live histogram adds nothing, not even its count.
  if (!other.histogram) return self;
  self.Count = Add(self.Count, other.Count);
  MergeHistogram(self.histogram, other.histogram);
  return self;
}

AggregatedError& Merge(AggregatedError& self, AggregatedError&& other) {
  self.Occurances = Add(self.Occurances, other.Occurances);
  SumCounts(self.Operations, other.Operations);

  // Written as {} rather than null after any merge.
  auto& mine = Ensure(self.Error.Annotations);
  if (!other.Error.Annotations) return self;
  const std::string kHostKey = "server.host";
  auto theirHost = other.Error.Annotations->find(kHostKey);
  if (theirHost == other.Error.Annotations->end()) return self;
  auto myHost = mine.find(kHostKey);
  if (myHost != mine.end()) {
    myHost->second = MergeHostList(myHost->second, theirHost->second);
  } else {
    mine.emplace(kHostKey, std::move(theirHost->second));
  }
  return self;
}

}  // namespace quarvel
