// Histograms of exact values (error codes, ids) with no declared buckets:
// each distinct value is its own bucket. Recording takes the histogram's
// lock, unlike the bucketed kinds.

#ifndef BASE_METRICS_SPARSE_HISTOGRAM_H_
#define BASE_METRICS_SPARSE_HISTOGRAM_H_

#include <memory>

#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"
#include "base/synchronization/lock.h"

namespace base {

class SparseHistogram : public HistogramBase {
 public:
  // The sparse histogram `name`, created on first use. Another kind under
  // that name gets the do-nothing histogram when it is persistent (a record
  // another process wrote may hold it); a heap one is a broken invariant
  // and ends the process.
  static HistogramBase* GetOrCreate(const char* name, int32_t flags);

  // A histogram over the given containers (the persistent form). Not
  // registered.
  static std::unique_ptr<HistogramBase> CreateWithSamples(
      const char* name, std::unique_ptr<HistogramSamples> unlogged,
      std::unique_ptr<HistogramSamples> logged);

  ~SparseHistogram() override;

  uint64_t NameHash() const override;
  HistogramType GetHistogramType() const override;
  bool HasConstructionArguments(int32_t minimum, int32_t maximum,
                                size_t bucket_count) const override;
  void Add(int32_t value) override;
  void AddCount(int32_t value, int32_t count) override;
  void AddSamples(const HistogramSamples& samples) override;
  bool AddSamplesFromSerialBuffer(SerialBufferReader* reader) override;
  std::unique_ptr<HistogramSamples> SnapshotSamples() const override;
  std::unique_ptr<HistogramSamples> SnapshotDelta() override;
  std::unique_ptr<HistogramSamples> SnapshotFinalDelta() const override;
  ValueDict ToGraphDict() const override;
  void SerializeInfo(SerialBuffer* buffer) const override;
  ValueDict GetParameters() const override;

 private:
  SparseHistogram(const char* name, std::unique_ptr<HistogramSamples> unlogged,
                  std::unique_ptr<HistogramSamples> logged);

  // Guards both containers and `final_delta_created_`.
  mutable Lock lock_;
  mutable bool final_delta_created_ = false;
  const std::unique_ptr<HistogramSamples> unlogged_;
  const std::unique_ptr<HistogramSamples> logged_;
};

}  // namespace base

#endif  // BASE_METRICS_SPARSE_HISTOGRAM_H_
