// Sparse samples kept in records of a persistent segment.

#include "base/metrics/persistent_sample_map.h"

#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/sample_map.h"

namespace base {

namespace {

// Reads each count through its stored pointer, so the shared map iterator reports the live value
// in the sample record or heap counter.
struct CountThroughPointer {
  int32_t operator()(const int32_t* count) const { return *count; }
};

using PointerMapIterator =
    internal::SampleMapIterator<std::map<int32_t, int32_t*>, CountThroughPointer>;

// Adds in unsigned arithmetic so that overflow wraps modulo 2^32 rather than being undefined
// signed overflow; for example, INT32_MAX plus 1 gives INT32_MIN.
int32_t WrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

PersistentSampleMap::PersistentSampleMap(uint64_t id, PersistentHistogramAllocator* allocator,
                                         SampleMetadata* metadata)
    : HistogramSamples(id, metadata), allocator_(allocator) {}

PersistentSampleMap::~PersistentSampleMap() = default;

PersistentSampleMapRecords* PersistentSampleMap::records() const {
  // Fetched on first use and cached in the mutable field, so const readers can also start the
  // record scan.
  if (records_ == nullptr) records_ = allocator_->UseSampleMapRecords(id(), this);
  return records_;
}

int32_t* PersistentSampleMap::ImportSamples(int32_t value, bool import_everything) const {
  PersistentMemoryAllocator* const memory = allocator_->memory_allocator();
  int32_t* found = nullptr;
  // Each GetNext returns a record that has not been seen before, so repeated calls only scan what
  // is new. Records that fail the type or size check, or that belong to another id, are dropped.
  while (const PersistentMemoryAllocator::Reference ref = records()->GetNext()) {
    auto* const record = static_cast<PersistentSampleRecord*>(
        memory->GetBlockData(ref, kTypeIdSampleRecord, sizeof(PersistentSampleRecord)));
    if (record == nullptr || record->id != id()) continue;
    // A later record of a value (left by a race) is ignored.
    int32_t* const count = sample_counts_.emplace(record->value, &record->count).first->second;
    if (record->value == value && found == nullptr) {
      found = count;
      // When not importing everything, the scan stops at the first match and leaves the later
      // records for a future call.
      if (!import_everything) break;
    }
  }
  return found;
}

int32_t* PersistentSampleMap::GetOrCreateSampleCountStorage(int32_t value) {
  const auto it = sample_counts_.find(value);
  if (it != sample_counts_.end()) return it->second;
  // Records made elsewhere, possibly by another process sharing the segment, must be imported
  // before a new one is created. Otherwise a value could end up with two records.
  if (int32_t* const count = ImportSamples(value, false)) return count;
  if (records()->CreateNew(value) != 0) {
    // Importing again, instead of reading the new record directly, keeps a single pointer per
    // value even when another creator wins a race. A CreateNew result of 0 means failure.
    if (int32_t* const count = ImportSamples(value, false)) return count;
  }
  // No room in the segment: a heap counter, never persisted.
  int32_t* const heap_count = new int32_t(0);
  sample_counts_[value] = heap_count;
  return heap_count;
}

void PersistentSampleMap::Accumulate(int32_t value, int32_t count) {
  int32_t* const stored = GetOrCreateSampleCountStorage(value);
  const int32_t old_count = *stored;
  const int32_t new_count = WrappingAdd(old_count, count);
  if (count < 0) {
    // The 64-bit test avoids overflow. With old 2 and count -3 the result is -1, so 6 is recorded;
    // with old 5 and count -3 it is 5. The magnitude is negated through uint32 so that INT32_MIN
    // stays defined.
    RecordNegativeSample(static_cast<int64_t>(old_count) + count < 0 ? 6 : 5,
                         static_cast<int32_t>(0u - static_cast<uint32_t>(count)), id());
  } else if (count > 0 && old_count >= 0 && new_count < 0) {
    RecordNegativeSample(8, count, id());
  }
  *stored = new_count;
  // The product is taken in 64 bits so that value times count cannot overflow int32.
  IncreaseSumAndCount(static_cast<int64_t>(value) * count, count);
}

int32_t PersistentSampleMap::GetCount(int32_t value) const {
  ImportSamples(value, true);
  const auto it = sample_counts_.find(value);
  return it == sample_counts_.end() ? 0 : *it->second;
}

int32_t PersistentSampleMap::TotalCount() const {
  // The value argument does not matter here; importing everything fills the map before the sum.
  ImportSamples(0, true);
  uint32_t total = 0;
  for (const auto& [value, count] : sample_counts_) total += static_cast<uint32_t>(*count);
  return static_cast<int32_t>(total);
}

std::unique_ptr<SampleCountIterator> PersistentSampleMap::Iterator() const {
  ImportSamples(0, true);
  return std::make_unique<PointerMapIterator>(sample_counts_);
}

bool PersistentSampleMap::AddSubtractImpl(SampleCountIterator* iter, Operator op) {
  return internal::AddSubtractExactEntries(iter, op, [this](int32_t value, uint32_t change) {
    // The change has already been negated for subtraction, so a wrapping add applies both
    // operations. Unlike Accumulate, no negative results are reported.
    int32_t* const stored = GetOrCreateSampleCountStorage(value);
    *stored = WrappingAdd(*stored, static_cast<int32_t>(change));
  });
}

}  // namespace base
