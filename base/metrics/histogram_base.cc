// What every histogram kind shares: names, ids, flags and the text form.

#include "base/metrics/histogram_base.h"

#include <limits>
#include <set>
#include <string>

#include "base/hash/digest.h"
#include "base/memory/lazy_global.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/sparse_histogram.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// The interned names, ordered so lookups need no hashing of their own.
struct NameSet {
  // Held across the lookup and the insert so that two threads interning the same new name get one
  // copy.
  Lock lock;
  // The transparent `std::less<>` lets `find` take a `std::string_view` without building a
  // temporary string.
  std::set<std::string, std::less<>> names;
};

// The NameSet is made through this state on the first `InternHistogramName` call.
LazyGlobalState g_name_set_state{0};

}  // namespace

const char* HistogramTypeToString(HistogramType type) {
  switch (type) {
    case HistogramType::kHistogram:
      return "HISTOGRAM";
    case HistogramType::kLinearHistogram:
      return "LINEAR_HISTOGRAM";
    case HistogramType::kBooleanHistogram:
      return "BOOLEAN_HISTOGRAM";
    case HistogramType::kCustomHistogram:
      return "CUSTOM_HISTOGRAM";
    case HistogramType::kSparseHistogram:
      return "SPARSE_HISTOGRAM";
    case HistogramType::kDummyHistogram:
      return "DUMMY_HISTOGRAM";
  }
  // Reached for a value outside the enumerators, such as 9 cast to HistogramType.
  return "UNKNOWN";
}

uint64_t HashHistogramName(StringSpan name) {
  const Md5Digest digest = ComputeMd5(name.view());
  uint64_t id = 0;
  // Byte 0 of the digest ends up in the top 8 bits of the id, byte 7 in the lowest, so the id
  // reads the first 8 bytes big-endian.
  for (int i = 0; i < 8; ++i) id = id << 8 | digest[i];
  return id;
}

const char* InternHistogramName(StringSpan name) {
  NameSet* const set =
      LazyGlobalGetOrCreate<NameSet>(&g_name_set_state, [] { return new NameSet; });
  LockScope scope(set->lock);
  const std::string_view key(name.data(), name.size());
  auto it = set->names.find(key);
  // An absent name is copied into the set; a name already present returns its existing copy, so
  // equal names give the same pointer.
  if (it == set->names.end()) it = set->names.emplace(key).first;
  // The pointer stays valid because no element is erased here and std::set nodes do not move when
  // other names are inserted.
  return it->c_str();
}

HistogramBase::HistogramBase(const char* name) : histogram_name_(name) {}

HistogramBase::~HistogramBase() = default;

uint32_t HistogramBase::FindCorruption(const HistogramSamples& /*samples*/) const {
  // The base finds nothing; kinds with buckets check the snapshot themselves.
  return kNoInconsistencies;
}

void HistogramBase::WriteAscii(std::string* output) const {
  ValueDict dict = ToGraphDict();
  const std::string* header = dict.FindString("header");
  const std::string* body = dict.FindString("body");
  // When either string is missing, `output` is left untouched.
  if (header == nullptr || body == nullptr) return;
  *output += *header;
  *output += "\n";
  *output += *body;
}

ValueDict HistogramBase::GraphDictFromSamples(const HistogramSamples& samples) const {
  ValueDict dict;
  dict.SetCString("name", histogram_name_);
  dict.SetString("header", samples.GetAsciiHeader(histogram_name_, flags()));
  dict.SetString("body", samples.GetAsciiBody());
  return dict;
}

void HistogramBase::AddTimeMilliseconds(Duration duration) {
  const int64_t ms = duration.InMilliseconds();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Clamping happens in int64 before the narrowing cast, so a duration of 3,000,000,000 ms adds
  // INT32_MAX rather than a wrapped value; `InMilliseconds` drops fractions, so 2999 µs adds 2.
  Add(static_cast<int32_t>(ms < kMin ? kMin : ms > kMax ? kMax : ms));
}

void RecordSparseSample(const char* name, int32_t sample) {
  SparseHistogram::GetOrCreate(name, HistogramBase::kUmaTargetedFlag)->Add(sample);
}

void RecordExactLinearSample(const char* name, int32_t sample, int32_t exclusive_maximum) {
  // The bucket count is one more than `exclusive_maximum`, computed in size_t; for example an
  // exclusive maximum of 10 asks for 11 buckets.
  LinearHistogram::GetOrCreate(name, 1, exclusive_maximum,
                               static_cast<size_t>(exclusive_maximum) + 1,
                               HistogramBase::kUmaTargetedFlag)
      ->Add(sample);
}

}  // namespace base
