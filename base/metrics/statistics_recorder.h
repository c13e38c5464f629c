// The process-wide registry of histograms by name and of bucket ranges by
// content, and the text dump of all histograms.
//
// Every factory registers through it, so a name maps to one histogram for
// the life of the process and equal ranges are stored once. Created on
// first use and never destroyed. When the verbose level of this file is at
// least 1, the process logs every histogram at exit.

#ifndef BASE_METRICS_STATISTICS_RECORDER_H_
#define BASE_METRICS_STATISTICS_RECORDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_base.h"
#include "base/strings/string_span.h"

namespace base {

class StatisticsRecorder {
 public:
  StatisticsRecorder(const StatisticsRecorder&) = delete;
  StatisticsRecorder& operator=(const StatisticsRecorder&) = delete;

  // Registers `histogram` under its name, or, when another object holds the
  // name, destroys `histogram`. Returns the registered object.
  static HistogramBase* RegisterOrDeleteDuplicate(HistogramBase* histogram);
  // The same for ranges, compared by content; the loser is freed.
  static const BucketRanges* RegisterOrDeleteDuplicateRanges(const BucketRanges* ranges);

  // The histogram registered as `name`, or null.
  static HistogramBase* FindHistogram(StringSpan name);
  // Every registered histogram, in table order.
  static std::vector<HistogramBase*> GetHistograms();
  // Every registered distinct range set.
  static std::vector<const BucketRanges*> GetBucketRanges();

  // Appends the text form of every histogram whose name contains `query`
  // (all for an empty query), sorted by name.
  static void WriteGraph(StringSpan query, std::string* output);

  // A recorder that stands in for the process's one until it is destroyed,
  // so a test sees only the histograms it makes. The objects it registered
  // stay allocated.
  static std::unique_ptr<StatisticsRecorder> CreateTemporaryForTesting();
  // Only temporary recorders are ever destroyed.
  ~StatisticsRecorder();

  // Arranges the exit dump when the verbose level asks for it (once per
  // process).
  static void InitLogOnShutdown();
  // The exit callback: logs `WriteGraph("")` at verbose level 1.
  static void DumpAtExit(void* unused);

 private:
  // Name hashing as the table has always done it: h * 131 + c over signed
  // bytes.
  struct NameHasher {
    size_t operator()(const char* name) const;
  };
  struct NameEqual {
    bool operator()(const char* a, const char* b) const;
  };
  struct RangesHasher {
    size_t operator()(const BucketRanges* ranges) const { return ranges->checksum(); }
  };
  struct RangesEqual {
    bool operator()(const BucketRanges* a, const BucketRanges* b) const { return a->Equals(b); }
  };

  StatisticsRecorder();

  // The recorder, made under the recorder lock when missing; call with the
  // lock held.
  static StatisticsRecorder* EnsureInstanceLocked();
  // Brings in what other users of a persistent segment created.
  static void ImportGlobalPersistentHistograms();

  std::unordered_map<const char*, HistogramBase*, NameHasher, NameEqual> histograms_;
  std::unordered_set<const BucketRanges*, RangesHasher, RangesEqual> ranges_;
  StatisticsRecorder* const previous_;
};

}  // namespace base

#endif  // BASE_METRICS_STATISTICS_RECORDER_H_
