// Live histograms <-> their wire snapshots, and the walks that import and
// export every histogram of an aggregate.
//
// A decoded record holds only its snapshot; ImportHistograms gives each
// service, operation and downstream record a live histogram rebuilt from it.
// From then on the live histograms are current (merges change them) until
// ExportHistograms writes fresh snapshots right before encoding.
#pragma once

#include "platform/hdr_histogram.h"
#include "platform/result.h"
#include "wire/aggregate.h"
#include "wire/hdr_snapshot.h"

namespace quarvel {

// A live histogram rebuilt from a snapshot's dense, sparse and run-length
// forms (applied in that order, later ones overwriting). Fails with
// "snapshot attributes not valid" on bad parameters. Positions outside the
// counts array are ignored and negative counts leave their position empty.
platform::Result<platform::HdrHistogram> Import(const HdrSnapshot& snapshot);

// The snapshot of a live histogram, in run-length form only.
HdrSnapshot HdrExport(const platform::HdrHistogram& histogram);

// Each imports the record's snapshot, if any, into its live histogram; a
// failure is logged through the process logger and returned.
platform::Status ImportHistogram(AggregatedService& service);
platform::Status ImportHistogram(AggregatedOperation& operation);
platform::Status ImportHistogram(AggregatedDownstream& downstream);

// Services in map order; for each: its own, then each operation's followed by
// that operation's downstream records, then the service's downstream records.
// Stops at the first failure. Entries without a record are skipped.
// Snapshots that ExportHistograms is certain to replace are released once
// imported (every one except those of downstream records whose operation has
// no live histogram): written output is the same, memory is about halved.
platform::Status ImportHistograms(AggregatedMeasurements& aggregate);
// Replaces the snapshot of every record that has a live histogram (an
// operation without one is skipped with its downstream records).
void ExportHistograms(AggregatedMeasurements& aggregate);

}  // namespace quarvel
