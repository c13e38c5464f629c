// A lock-free allocator of typed, never-freed records inside one memory
// segment, addressed by 32-bit offsets ("references") from the segment
// start.
//
// The segment's own header holds the free pointer and an append-only
// iteration queue, so several threads, and processes that map the same
// memory, may allocate and iterate at once; every structural field is
// checked on use and any inconsistency marks the segment corrupt for good.
// The allocator makes no platform call: the memory belongs to the caller.
//
//   PersistentMemoryAllocator allocator(memory, size, 0, 0, "Name", false);
//   PersistentMemoryAllocator::Reference ref = allocator.Allocate(40, kMyType);
//   auto* record = static_cast<MyRecord*>(allocator.GetBlockData(ref, kMyType, 40));
//   allocator.MakeIterable(ref);

#ifndef BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/strings/string_span.h"

namespace base {

class HistogramBase;

class PersistentMemoryAllocator {
 public:
  using Reference = uint32_t;

  // The segment header's cookie once it is initialised.
  static constexpr uint32_t kGlobalCookie = 0x408305DC;
  static constexpr uint32_t kGlobalVersion = 2;
  static constexpr uint32_t kBlockCookieQueue = 1;
  static constexpr uint32_t kBlockCookieAllocated = 0xC8799269;
  static constexpr uint32_t kBlockCookieWasted = 0xFFFFFFFF;
  // The queue head's reference; also ends the queue.
  static constexpr Reference kReferenceQueue = 48;
  static constexpr uint32_t kTypeIdAny = 0;
  static constexpr uint32_t kTypeIdTransitioning = 0xFFFFFFFF;
  static constexpr uint32_t kFlagCorrupt = 1;
  static constexpr uint32_t kFlagFull = 2;
  static constexpr size_t kSegmentMaxSize = 1u << 30;
  static constexpr size_t kHeaderSize = 64;
  static constexpr size_t kBlockHeaderSize = 16;

  // Walks the iteration queue; may be shared by threads.
  // The segment's header and the header in front of every block.
  struct SharedMetadata;
  struct BlockHeader;

  class Iterator {
   public:
    explicit Iterator(const PersistentMemoryAllocator* allocator);

    // Back to the start of the queue.
    void Reset();
    // The last reference returned; 0 at the start.
    Reference GetLast() const;
    // The next queued record and its type, or 0 at the end (or on damage).
    Reference GetNext(uint32_t* type_return);
    // The next queued record of `type`, or 0.
    Reference GetNextOfType(uint32_t type);

   private:
    const PersistentMemoryAllocator* const allocator_;
    std::atomic<uint32_t> last_record_;
    std::atomic<uint32_t> record_count_{0};
  };

  // Over `size` bytes at `base`: an existing segment is checked, zeroed
  // memory is initialised (unless read-only). `page_size` 0 means the whole
  // segment. Memory that cannot hold a segment is a broken invariant.
  PersistentMemoryAllocator(void* base, size_t size, size_t page_size, uint64_t id, StringSpan name,
                            bool read_only);
  PersistentMemoryAllocator(const PersistentMemoryAllocator&) = delete;
  PersistentMemoryAllocator& operator=(const PersistentMemoryAllocator&) = delete;
  ~PersistentMemoryAllocator();

  static bool IsMemoryAcceptable(const void* base, size_t size, size_t page_size, bool read_only);

  // A block of at least `size` data bytes of `type_id`; 0 when the segment
  // is full, corrupt or the size is impossible.
  Reference Allocate(size_t size, uint32_t type_id);
  // The data of a valid block of `type_id` (any for 0) with at least `size`
  // data bytes; null otherwise.
  void* GetBlockData(Reference ref, uint32_t type_id, size_t size) const;
  // The data size of a valid block, or 0.
  size_t GetAllocSize(Reference ref) const;
  // The reference of a block's data pointer, or 0.
  Reference GetAsReference(const void* memory, uint32_t type_id) const;
  // The type of a valid block, or 0.
  uint32_t GetType(Reference ref) const;
  // Retypes `ref` from `from` to `to`; with `clear`, zeroes the data between.
  bool ChangeType(Reference ref, uint32_t to, uint32_t from, bool clear);
  // Appends `ref` to the iteration queue, once.
  void MakeIterable(Reference ref);

  bool IsCorrupt() const;
  // Logs the damage once and marks the segment corrupt for good.
  void SetCorrupt() const;
  bool IsFull() const;
  bool IsReadonly() const { return read_only_; }

  uint64_t Id() const;
  // The segment's name, or "".
  const char* Name() const;
  // The bytes in use: the smaller of the free pointer and the size.
  size_t Used() const;
  size_t size() const { return mem_size_; }
  const void* data() const { return mem_base_; }

  // "UMA.PersistentAllocator.<name>.UsedPct" and ".Errors".
  void CreateTrackingHistograms(StringSpan name);
  void UpdateTrackingHistograms();

 private:
  SharedMetadata* shared_meta() const;
  // The header of a valid block, or null. `queue_ok` admits the queue head;
  // `free_ok` admits a block not yet handed out.
  BlockHeader* GetBlock(Reference ref, uint32_t type_id, size_t size, bool queue_ok,
                        bool free_ok) const;
  bool CheckCorrupt() const;
  // The most blocks the used part of the segment could hold: a queue walk
  // longer than this loops.
  uint32_t MaxRecordCount() const;

  char* const mem_base_;
  uint32_t mem_size_;
  uint32_t mem_page_;
  const size_t vm_page_size_;
  const bool read_only_;
  mutable std::atomic<bool> corrupt_{false};
  HistogramBase* used_histogram_ = nullptr;
  HistogramBase* errors_histogram_ = nullptr;
};

// A block allocated on first need: many users share one reference slot
// (inside another record), and the first `Get` allocates and publishes the
// block. A thread that loses the race abandons its block as type 0.
class DelayedPersistentAllocation {
 public:
  DelayedPersistentAllocation(PersistentMemoryAllocator* allocator,
                              std::atomic<uint32_t>* reference, uint32_t type, size_t size,
                              size_t offset, bool make_iterable);

  // The block's data plus the offset, allocating it when needed; null when
  // it cannot be allocated or is damaged.
  void* Get() const;
  // The published reference; 0 while nothing is allocated.
  PersistentMemoryAllocator::Reference reference() const {
    return reference_->load(std::memory_order_acquire);
  }

 private:
  PersistentMemoryAllocator* const allocator_;
  std::atomic<uint32_t>* const reference_;
  const uint32_t type_;
  const uint32_t size_;
  const uint32_t offset_;
  const bool make_iterable_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
