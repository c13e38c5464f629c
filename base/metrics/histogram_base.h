// The base of every histogram kind, and the naming helpers they share.
//
// Histograms are found or created by name through the factories of each
// kind; a factory never fails and the object it returns lives until the
// process ends, so callers keep the pointer in a static:
//
//   static HistogramBase* const histogram = Histogram::GetOrCreate(
//       "Solvane.Example", 1, 1000, 50, HistogramBase::kUmaTargetedFlag);
//   histogram->Add(sample);

#ifndef BASE_METRICS_HISTOGRAM_BASE_H_
#define BASE_METRICS_HISTOGRAM_BASE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/strings/string_span.h"
#include "base/time/time.h"
#include "base/values/dynamic_value.h"

namespace base {

class HistogramSamples;
class SerialBuffer;
class SerialBufferReader;

// The kinds of histograms; the numbers are stored in persistent records.
enum class HistogramType : uint32_t {
  kHistogram = 0,
  kLinearHistogram = 1,
  kBooleanHistogram = 2,
  kCustomHistogram = 3,
  kSparseHistogram = 4,
  kDummyHistogram = 5,
};

// "HISTOGRAM", "LINEAR_HISTOGRAM", ..., or "UNKNOWN" for another value.
const char* HistogramTypeToString(HistogramType type);

// The id of a histogram name: the first 8 bytes of its MD5 digest, read
// big-endian.
uint64_t HashHistogramName(StringSpan name);

// A copy of `name` that lives until the process ends; equal names give the
// same copy.
const char* InternHistogramName(StringSpan name);

class HistogramBase {
 public:
  // Every histogram the system creates carries this; only the text output
  // shows it.
  static constexpr int32_t kUmaTargetedFlag = 0x1;
  // Set exactly when the histogram's data lives in a persistent segment.
  static constexpr int32_t kIsPersistentFlag = 0x40;

  // What `FindCorruption` reports, as bits.
  enum Inconsistency : uint32_t {
    kNoInconsistencies = 0x0,
    kRangeChecksumError = 0x1,
    kBucketOrderError = 0x2,
    kCountHighError = 0x4,
    kCountLowError = 0x8,
  };

  HistogramBase(const HistogramBase&) = delete;
  HistogramBase& operator=(const HistogramBase&) = delete;
  // Only unregistered histograms (losers of a registration race, the test
  // fixtures) are ever destroyed.
  virtual ~HistogramBase();

  virtual uint64_t NameHash() const = 0;
  virtual HistogramType GetHistogramType() const = 0;
  // Whether this histogram was made with these (normalised) arguments.
  virtual bool HasConstructionArguments(int32_t minimum, int32_t maximum,
                                        size_t bucket_count) const = 0;
  virtual void Add(int32_t value) = 0;
  virtual void AddCount(int32_t value, int32_t count) = 0;
  virtual void AddSamples(const HistogramSamples& samples) = 0;
  virtual bool AddSamplesFromSerialBuffer(SerialBufferReader* reader) = 0;
  // `Inconsistency` bits for `samples`, a snapshot of this histogram.
  virtual uint32_t FindCorruption(const HistogramSamples& samples) const;
  // Current plus logged samples.
  virtual std::unique_ptr<HistogramSamples> SnapshotSamples() const = 0;
  // The samples since the last delta; they move to the logged samples.
  virtual std::unique_ptr<HistogramSamples> SnapshotDelta() = 0;
  // A copy of the samples since the last delta; nothing moves.
  virtual std::unique_ptr<HistogramSamples> SnapshotFinalDelta() const = 0;
  // Appends the header, "\n" and the body of the text form.
  virtual void WriteAscii(std::string* output) const;
  // "name", "header" and "body" of the text form.
  virtual ValueDict ToGraphDict() const = 0;
  virtual void SerializeInfo(SerialBuffer* buffer) const = 0;
  // "type", and for bucketed kinds "min", "max" and "bucket_count".
  virtual ValueDict GetParameters() const = 0;

  // Adds `duration` in whole milliseconds, clamped to the int32 range.
  void AddTimeMilliseconds(Duration duration);
  // Adds a boolean as 0 or 1.
  void AddBoolean(bool value) { Add(value ? 1 : 0); }

  const char* histogram_name() const { return histogram_name_; }
  int32_t flags() const { return static_cast<int32_t>(flags_.load(std::memory_order_relaxed)); }
  // Bits are only ever added.
  void SetFlags(int32_t flags) {
    flags_.fetch_or(static_cast<uint32_t>(flags), std::memory_order_relaxed);
  }

 protected:
  // `name` must live for the process (see `InternHistogramName`).
  explicit HistogramBase(const char* name);

  // The dictionary of the text form, from a snapshot.
  ValueDict GraphDictFromSamples(const HistogramSamples& samples) const;

 private:
  const char* const histogram_name_;
  std::atomic<uint32_t> flags_{0};
};

// Adds `sample` to the sparse histogram `name`, creating it on first use.
void RecordSparseSample(const char* name, int32_t sample);

// Adds `sample` to the linear histogram `name` with one bucket per value
// from 1 to `exclusive_maximum` - 1, creating it on first use.
void RecordExactLinearSample(const char* name, int32_t sample, int32_t exclusive_maximum);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_BASE_H_
