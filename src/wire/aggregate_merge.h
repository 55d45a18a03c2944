// Merge rules of measurement aggregates: each Merge changes the receiving
// record in place, consumes `other` (records the receiver lacks are moved
// over, not copied) and returns the receiver. Live histograms must have been
// imported on both sides. Runs on the hub thread only.
//
// Map entries without a record (JSON null) on the other side are skipped; an
// entry without a record on the receiving side is replaced by the other's
// record. Integer arithmetic wraps around like 64-bit two's complement.
#pragma once

#include "wire/aggregate.h"

namespace quarvel {

AggregatedMeasurements& Merge(AggregatedMeasurements& self, AggregatedMeasurements&& other);
AggregatedService& Merge(AggregatedService& self, AggregatedService&& other);
AggregatedOperation& Merge(AggregatedOperation& self, AggregatedOperation&& other);
AggregatedDownstream& Merge(AggregatedDownstream& self, AggregatedDownstream&& other);
AggregatedError& Merge(AggregatedError& self, AggregatedError&& other);

// The same, doing nothing when the other record is absent.
template <class T>
T& Merge(T& self, Box<T>&& other) {
  if (other) Merge(self, std::move(*other));
  return self;
}

}  // namespace quarvel
