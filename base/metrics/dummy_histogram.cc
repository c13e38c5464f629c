// The do-nothing histogram and its empty samples.

#include "base/metrics/dummy_histogram.h"

namespace base {

namespace {

// Passed to the base class and hashed for `NameHash`.
constexpr char kDummyName[] = "dummy_histogram";

}  // namespace

DummyHistogram* DummyHistogram::GetInstance() {
  // A function-local static is created once, on the first call, even with concurrent callers. The
  // object is never deleted, so it stays valid during shutdown.
  static DummyHistogram* const instance = new DummyHistogram;
  return instance;
}

DummyHistogram::DummyHistogram() : HistogramBase(kDummyName) {}

uint64_t DummyHistogram::NameHash() const {
  // Hashed on the first call and cached.
  static const uint64_t hash = HashHistogramName(kDummyName);
  return hash;
}

HistogramType DummyHistogram::GetHistogramType() const { return HistogramType::kDummyHistogram; }

// Any arguments match, so a caller checking for mismatched construction arguments never gets a
// mismatch here.
bool DummyHistogram::HasConstructionArguments(int32_t /*minimum*/, int32_t /*maximum*/,
                                              size_t /*bucket_count*/) const {
  return true;
}

void DummyHistogram::Add(int32_t /*value*/) {}

void DummyHistogram::AddCount(int32_t /*value*/, int32_t /*count*/) {}

void DummyHistogram::AddSamples(const HistogramSamples& /*samples*/) {}

// Reports success without reading from `reader`.
bool DummyHistogram::AddSamplesFromSerialBuffer(SerialBufferReader* /*reader*/) { return true; }

// Each snapshot is a new empty `DummySamples` owned by the caller.
std::unique_ptr<HistogramSamples> DummyHistogram::SnapshotSamples() const {
  return std::make_unique<DummySamples>();
}

std::unique_ptr<HistogramSamples> DummyHistogram::SnapshotDelta() {
  return std::make_unique<DummySamples>();
}

std::unique_ptr<HistogramSamples> DummyHistogram::SnapshotFinalDelta() const {
  return std::make_unique<DummySamples>();
}

void DummyHistogram::WriteAscii(std::string* /*output*/) const {}

ValueDict DummyHistogram::ToGraphDict() const { return ValueDict(); }

void DummyHistogram::SerializeInfo(SerialBuffer* /*buffer*/) const {}

ValueDict DummyHistogram::GetParameters() const { return ValueDict(); }

DummySamples::DummySamples() : HistogramSamples(0) {}

void DummySamples::Accumulate(int32_t /*value*/, int32_t /*count*/) {}

// Every value reads as 0, whatever was accumulated.
int32_t DummySamples::GetCount(int32_t /*value*/) const { return 0; }

int32_t DummySamples::TotalCount() const { return 0; }

std::unique_ptr<SampleCountIterator> DummySamples::Iterator() const {
  // A new iterator is made on each call, with all its arguments 0.
  return std::make_unique<internal::SingleSampleIterator>(0, 0, 0, 0);
}

// Adding or subtracting reports success, yet the samples stay empty.
bool DummySamples::AddSubtractImpl(SampleCountIterator* /*iter*/, Operator /*op*/) { return true; }

}  // namespace base
