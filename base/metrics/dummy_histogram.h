// The one histogram that factories hand out when they cannot serve a
// request. It accepts and discards everything, so recording code never
// tests for failure. It is never registered.

#ifndef BASE_METRICS_DUMMY_HISTOGRAM_H_
#define BASE_METRICS_DUMMY_HISTOGRAM_H_

#include <memory>

#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"

namespace base {

class DummyHistogram : public HistogramBase {
 public:
  // Created on first use and never destroyed.
  static DummyHistogram* GetInstance();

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
  void WriteAscii(std::string* output) const override;
  ValueDict ToGraphDict() const override;
  void SerializeInfo(SerialBuffer* buffer) const override;
  ValueDict GetParameters() const override;

 private:
  DummyHistogram();
};

// Samples that stay empty whatever is added.
class DummySamples : public HistogramSamples {
 public:
  DummySamples();

  void Accumulate(int32_t value, int32_t count) override;
  int32_t GetCount(int32_t value) const override;
  int32_t TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterator() const override;
  bool AddSubtractImpl(SampleCountIterator* iter, Operator op) override;
};

}  // namespace base

#endif  // BASE_METRICS_DUMMY_HISTOGRAM_H_
