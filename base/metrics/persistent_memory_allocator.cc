// The persistent segment: header, lock-free allocation, block validation,
// the iteration queue and corruption tracking.

#include "base/metrics/persistent_memory_allocator.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/check.h"
#include "base/logging/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "base/win/windows_version.h"

namespace base {

// In front of every block; little-endian, as every field of the segment.
struct PersistentMemoryAllocator::BlockHeader {
  // The block's total size, header included and rounded up to 8 bytes, for example 40 for a
  // 17-byte request.
  std::atomic<uint32_t> size;
  // Marks the block's state. Allocate sets the allocated cookie and marks skipped page tails with
  // the wasted cookie. The queue sentinel gets its own cookie.
  std::atomic<uint32_t> cookie;
  // The caller's type. It is written last in Allocate, with release order.
  std::atomic<uint32_t> type_id;
  // 0 while unqueued. kReferenceQueue while queued last. Otherwise the reference of the next
  // queued block.
  std::atomic<uint32_t> next;
};

// The header at offset 0.
struct PersistentMemoryAllocator::SharedMetadata {
  // Matching kGlobalCookie means an existing segment. The constructor sees zero only on memory it
  // must initialize.
  std::atomic<uint32_t> cookie;
  std::atomic<uint32_t> size;
  std::atomic<uint32_t> page_size;
  // A segment with a different version is treated as corrupt when opened.
  std::atomic<uint32_t> version;
  std::atomic<uint64_t> id;
  // The reference of a NUL-terminated name block, or 0 when the segment has no name.
  std::atomic<uint32_t> name;
  uint32_t padding1;
  std::atomic<uint8_t> memory_state;
  uint8_t padding2[3];
  std::atomic<uint32_t> flags;
  // The offset of the next unallocated byte. It starts at 64, right after this header, and only
  // grows, by compare-exchange.
  std::atomic<uint32_t> freeptr;
  // The last queued block, which may lag behind the real tail. MakeIterable moves it on.
  std::atomic<uint32_t> tailptr;
  // The embedded sentinel at offset 48. The queue starts and ends here: an empty queue is the
  // sentinel pointing to itself.
  BlockHeader queue;
};

// The layout is fixed because the bytes are shared in memory and written to files, so every reader
// must agree on them.
static_assert(sizeof(PersistentMemoryAllocator::BlockHeader) == 16, "fixed layout");
static_assert(sizeof(PersistentMemoryAllocator::SharedMetadata) == 64, "fixed layout");
static_assert(offsetof(PersistentMemoryAllocator::SharedMetadata, memory_state) == 32, "");
static_assert(offsetof(PersistentMemoryAllocator::SharedMetadata, flags) == 36, "");
static_assert(offsetof(PersistentMemoryAllocator::SharedMetadata, queue) ==
                  PersistentMemoryAllocator::kReferenceQueue,
              "");

namespace {

constexpr uint32_t kAllocAlignment = 8;
// 16 bytes of header plus 8 of data. A smaller page remainder cannot hold a block.
constexpr uint32_t kMinBlockSize = 24;
// Caps requests so that adding the header and alignment cannot wrap the 32-bit size in Allocate.
constexpr uint32_t kMaxRequest = 0x3FFFFFF0;
constexpr uint8_t kMemoryInitialized = 1;

}  // namespace

// Sizes above 32 bits become 0, which fails IsMemoryAcceptable. Page size 0 makes the whole
// segment one page.
PersistentMemoryAllocator::PersistentMemoryAllocator(void* base, size_t size, size_t page_size,
                                                     uint64_t id, StringSpan name, bool read_only)
    : mem_base_(static_cast<char*>(base)),
      mem_size_(size > UINT32_MAX ? 0 : static_cast<uint32_t>(size)),
      mem_page_(page_size == 0 ? mem_size_
                               : (page_size > UINT32_MAX ? 0 : static_cast<uint32_t>(page_size))),
      vm_page_size_(static_cast<size_t>(AllocationGranularity())),
      read_only_(read_only) {
  // Unacceptable memory stops the process here rather than producing an allocator.
  CHECK(IsMemoryAcceptable(base, mem_size_, mem_page_, read_only));
  SharedMetadata* const meta = shared_meta();
  if (meta->cookie.load(std::memory_order_acquire) == kGlobalCookie) {
    // A zero in any of these fields means the creator never finished initializing. A version
    // mismatch means the layout differs. Either way the segment is flagged corrupt but still
    // opened.
    if (meta->size.load() == 0 || meta->freeptr.load() == 0 || meta->tailptr.load() == 0 ||
        meta->queue.cookie.load() == 0 || meta->queue.next.load() == 0 ||
        meta->version.load() != kGlobalVersion) {
      SetCorrupt();
    }
    if (!read_only_) {
      // A writer shrinks to the recorded bounds so it never allocates past what the creator set
      // up. A read-only view keeps the given length, which may be shorter, such as a file holding
      // only the used bytes.
      mem_size_ = std::min(mem_size_, meta->size.load());
      mem_page_ = std::min(mem_page_, meta->page_size.load());
      if (!IsMemoryAcceptable(base, mem_size_, mem_page_, read_only_)) SetCorrupt();
    }
    return;
  }
  // A read-only view cannot initialize the memory, so a missing cookie only marks it corrupt.
  if (read_only_) {
    SetCorrupt();
    return;
  }
  const BlockHeader* const first_block = reinterpret_cast<const BlockHeader*>(mem_base_ + 64);
  // New memory must be all zero. Leftovers are flagged as corruption, and initialization continues
  // over them.
  if (meta->cookie.load() != 0 || meta->size.load() != 0 || meta->version.load() != 0 ||
      meta->id.load() != 0 || meta->name.load() != 0 || meta->flags.load() != 0 ||
      meta->freeptr.load() != 0 || meta->tailptr.load() != 0 || meta->queue.cookie.load() != 0 ||
      meta->queue.next.load() != 0 || first_block->size.load() != 0 ||
      first_block->cookie.load() != 0 || first_block->type_id.load() != 0 ||
      first_block->next.load() != 0) {
    SetCorrupt();
  }
  meta->cookie.store(kGlobalCookie);
  meta->size.store(mem_size_);
  meta->page_size.store(mem_page_);
  meta->version.store(kGlobalVersion);
  meta->id.store(id);
  // Allocation starts right after the 64-byte header.
  meta->freeptr.store(sizeof(SharedMetadata));
  meta->queue.size.store(sizeof(BlockHeader));
  meta->queue.cookie.store(kBlockCookieQueue);
  // The sentinel's next pointing to itself marks an empty queue. The tail starts at the sentinel
  // too.
  meta->queue.next.store(kReferenceQueue);
  meta->tailptr.store(kReferenceQueue);
  if (!name.empty()) {
    // The name gets a block of type 0 with room for its NUL. For "ToastgateMetrics", 17 bytes
    // round to a 40-byte block at offset 64, which moves the free pointer to 104.
    const Reference name_ref = Allocate(name.size() + 1, 0);
    if (char* const name_data = static_cast<char*>(GetBlockData(name_ref, 0, name.size() + 1))) {
      std::memcpy(name_data, name.data(), name.size());
      name_data[name.size()] = '\0';
      meta->name.store(name_ref);
    }
  }
  // Stored last, with release order, so a reader that sees the initialized state also sees every
  // field before it.
  meta->memory_state.store(kMemoryInitialized, std::memory_order_release);
}

PersistentMemoryAllocator::~PersistentMemoryAllocator() = default;

bool PersistentMemoryAllocator::IsMemoryAcceptable(const void* base, size_t size, size_t page_size,
                                                   bool read_only) {
  // Alignment of the base is checked in every mode.
  if (base == nullptr || reinterpret_cast<uintptr_t>(base) % kAllocAlignment != 0) return false;
  if (size < sizeof(SharedMetadata) || size > kSegmentMaxSize) return false;
  // A read-only view may have any length between the header size and the maximum, such as a file
  // of 1001 bytes.
  if (read_only) return true;
  return page_size != 0 && size % kAllocAlignment == 0 && size % page_size == 0 &&
         page_size % kAllocAlignment == 0;
}

PersistentMemoryAllocator::SharedMetadata* PersistentMemoryAllocator::shared_meta() const {
  return reinterpret_cast<SharedMetadata*>(mem_base_);
}

uint64_t PersistentMemoryAllocator::Id() const { return shared_meta()->id.load(); }

size_t PersistentMemoryAllocator::Used() const {
  // The clamp keeps a view shorter than the recorded free pointer from reporting more than it
  // holds.
  return std::min(shared_meta()->freeptr.load(std::memory_order_relaxed), mem_size_);
}

bool PersistentMemoryAllocator::IsFull() const {
  return (shared_meta()->flags.load(std::memory_order_relaxed) & kFlagFull) != 0;
}

bool PersistentMemoryAllocator::CheckCorrupt() const {
  // The local flag, or the shared flag that any user of the segment may have set.
  return corrupt_.load(std::memory_order_relaxed) ||
         (shared_meta()->flags.load(std::memory_order_relaxed) & kFlagCorrupt) != 0;
}

// Copies a shared flag into this instance through SetCorrupt, so the error is logged at most once
// here.
bool PersistentMemoryAllocator::IsCorrupt() const {
  if (!CheckCorrupt()) return false;
  SetCorrupt();
  return true;
}

void PersistentMemoryAllocator::SetCorrupt() const {
  // The flags go first: recording the error may allocate in this very
  // segment, and that allocation must see the damage rather than report it
  // again.
  bool was_corrupt = corrupt_.exchange(true, std::memory_order_relaxed);
  // A read-only view never writes the shared flag. It only reads whether the flag was already set.
  if (read_only_) {
    was_corrupt |= (shared_meta()->flags.load(std::memory_order_relaxed) & kFlagCorrupt) != 0;
  } else {
    was_corrupt |= (shared_meta()->flags.fetch_or(kFlagCorrupt, std::memory_order_relaxed) &
                    kFlagCorrupt) != 0;
  }
  // Only the first detection logs and counts. Repeated detections return here.
  if (was_corrupt) return;
  LOG(ERROR) << "Corruption detected in shared-memory segment.";
  // The error count exists only after CreateTrackingHistograms.
  if (errors_histogram_ != nullptr) errors_histogram_->Add(1);
}

const char* PersistentMemoryAllocator::Name() const {
  const Reference name_ref = shared_meta()->name.load();
  // Reference 0, or any invalid one, yields null here, so an unnamed segment reads as "".
  const char* const name = static_cast<const char*>(GetBlockData(name_ref, 0, 1));
  if (name == nullptr || name[0] == '\0') return "";
  const size_t length = GetAllocSize(name_ref);
  // The last byte of the block's data must be NUL. For the 17-byte name above, the data holds 24
  // bytes, and bytes 17 to 23 are still zero from the fresh memory.
  if (length == 0 || name[length - 1] != '\0') {
    SetCorrupt();
    return "";
  }
  return name;
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Allocate(size_t request,
                                                                         uint32_t type_id) {
  // 0 is the failure reference throughout, which works because no block can start inside the
  // 64-byte header.
  if (read_only_ || request > kMaxRequest) return 0;
  // The request plus the 16-byte header is rounded up to 8: a 17-byte request gives 40.
  uint32_t size = static_cast<uint32_t>((request + sizeof(BlockHeader) + kAllocAlignment - 1) &
                                        ~(kAllocAlignment - 1));
  // A block larger than one page can never fit, since blocks do not cross page boundaries.
  if (size < kMinBlockSize || size > mem_page_) return 0;
  SharedMetadata* const meta = shared_meta();
  // This is a lock-free claim loop. A failed compare-exchange reloads freeptr with the value
  // another thread stored, and the loop retries from it.
  uint32_t freeptr = meta->freeptr.load(std::memory_order_acquire);
  while (true) {
    if (CheckCorrupt()) {
      SetCorrupt();
      return 0;
    }
    // The full flag is sticky, but only this request fails. A later, smaller request may still
    // fit.
    if (static_cast<uint64_t>(freeptr) + size > mem_size_) {
      meta->flags.fetch_or(kFlagFull, std::memory_order_relaxed);
      return 0;
    }
    if (freeptr < sizeof(SharedMetadata) || freeptr % kAllocAlignment != 0 ||
        freeptr > mem_size_ - sizeof(BlockHeader)) {
      SetCorrupt();
      return 0;
    }
    // The room left on the current page: with 4096-byte pages and freeptr 4000, this is 96.
    const uint32_t page_free = mem_page_ - freeptr % mem_page_;
    // If the block does not fit, the rest of the page is marked wasted and freeptr jumps to the
    // next page boundary.
    if (page_free < size) {
      if (page_free <= sizeof(BlockHeader)) {
        SetCorrupt();
        return 0;
      }
      const uint32_t new_freeptr = freeptr + page_free;
      // Only the winner of the compare-exchange writes the waste header. A loser holds the new
      // freeptr and simply retries.
      if (meta->freeptr.compare_exchange_strong(freeptr, new_freeptr, std::memory_order_acq_rel)) {
        BlockHeader* const waste = reinterpret_cast<BlockHeader*>(mem_base_ + freeptr);
        waste->size.store(page_free, std::memory_order_relaxed);
        waste->cookie.store(kBlockCookieWasted, std::memory_order_release);
        freeptr = new_freeptr;
      }
      continue;
    }
    uint32_t block_size = size;
    // A remainder too small for any block is folded into this one. With 56 bytes left and a
    // 40-byte request, 16 would be left over, so the block takes all 56.
    if (page_free - size < kMinBlockSize) {
      block_size = page_free;
      if (static_cast<uint64_t>(freeptr) + block_size > mem_size_) {
        SetCorrupt();
        return 0;
      }
    }
    // Claims the space. Losing to another thread reloads freeptr and starts over.
    if (!meta->freeptr.compare_exchange_strong(freeptr, freeptr + block_size,
                                               std::memory_order_acq_rel)) {
      continue;
    }
    BlockHeader* const block = reinterpret_cast<BlockHeader*>(mem_base_ + freeptr);
    // Freshly claimed space must still be zero. Anything else means the free pointer and the
    // contents disagree.
    if (block->size.load() != 0 || block->cookie.load() != 0 || block->type_id.load() != 0 ||
        block->next.load() != 0) {
      SetCorrupt();
      return 0;
    }
    // Touch each allocation-granularity boundary of the data so that the
    // memory is committed now rather than at an inconvenient later time.
    const size_t data_start = freeptr + sizeof(BlockHeader);
    // Starts at the first granularity boundary at or after the data. With a granularity of 65536,
    // freeptr 65000 and a 1000-byte block, only byte 65536 is touched.
    for (size_t at = (data_start + vm_page_size_ - 1) / vm_page_size_ * vm_page_size_;
         at < static_cast<size_t>(freeptr) + block_size; at += vm_page_size_) {
      reinterpret_cast<volatile char*>(mem_base_)[at] = 0;
    }
    block->size.store(block_size, std::memory_order_relaxed);
    block->cookie.store(kBlockCookieAllocated, std::memory_order_relaxed);
    // The type is published last, with release order, so a reader that finds the type finds the
    // size and cookie too.
    block->type_id.store(type_id, std::memory_order_release);
    return freeptr;
  }
}

PersistentMemoryAllocator::BlockHeader* PersistentMemoryAllocator::GetBlock(
    Reference ref, uint32_t type_id, size_t size, bool queue_ok, bool free_ok) const {
  // The sentinel is returned only to callers that walk the queue.
  if (ref == kReferenceQueue && queue_ok) return &shared_meta()->queue;
  // References below the header or off the 8-byte grid are never blocks.
  if (ref < sizeof(SharedMetadata) || ref % kAllocAlignment != 0) return nullptr;
  const uint64_t needed = static_cast<uint64_t>(size) + sizeof(BlockHeader);
  if (static_cast<uint64_t>(ref) + std::max<uint64_t>(needed, sizeof(BlockHeader)) > mem_size_) {
    return nullptr;
  }
  BlockHeader* const block = reinterpret_cast<BlockHeader*>(mem_base_ + ref);
  // This mode skips every check of the block's contents and returns after the bounds check.
  if (free_ok) return block;
  const uint32_t block_size = block->size.load(std::memory_order_relaxed);
  if (block->cookie.load(std::memory_order_acquire) != kBlockCookieAllocated) return nullptr;
  // The recorded size includes the header, so it must cover the header plus the caller's minimum
  // data size.
  if (block_size < needed) return nullptr;
  if (static_cast<uint64_t>(ref) + block_size > mem_size_) return nullptr;
  // kTypeIdAny accepts any type. Otherwise the stored type must match exactly.
  if (type_id != kTypeIdAny && block->type_id.load(std::memory_order_relaxed) != type_id) {
    return nullptr;
  }
  return block;
}

void* PersistentMemoryAllocator::GetBlockData(Reference ref, uint32_t type_id, size_t size) const {
  BlockHeader* const block = GetBlock(ref, type_id, size, false, false);
  // The data starts right after the 16-byte header.
  return block == nullptr ? nullptr : reinterpret_cast<char*>(block) + sizeof(BlockHeader);
}

// Reports the whole data capacity, rounding included: a 40-byte block reports 24.
size_t PersistentMemoryAllocator::GetAllocSize(Reference ref) const {
  const BlockHeader* const block = GetBlock(ref, kTypeIdAny, 0, false, false);
  if (block == nullptr) return 0;
  const uint32_t size = block->size.load(std::memory_order_relaxed);
  if (size <= sizeof(BlockHeader)) {
    SetCorrupt();
    return 0;
  }
  return size - sizeof(BlockHeader);
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::GetAsReference(
    const void* memory, uint32_t type_id) const {
  const char* const pointer = static_cast<const char*>(memory);
  // The lowest valid data pointer is 80, the first block's data right after the header.
  if (pointer < mem_base_ + sizeof(SharedMetadata) + sizeof(BlockHeader) ||
      pointer >= mem_base_ + mem_size_) {
    return 0;
  }
  // The inverse of GetBlockData: stepping back over the header gives the block's reference.
  const Reference ref = static_cast<Reference>(pointer - mem_base_ - sizeof(BlockHeader));
  return GetBlock(ref, type_id, 0, false, false) == nullptr ? 0 : ref;
}

uint32_t PersistentMemoryAllocator::GetType(Reference ref) const {
  const BlockHeader* const block = GetBlock(ref, kTypeIdAny, 0, false, false);
  return block == nullptr ? 0 : block->type_id.load(std::memory_order_relaxed);
}

bool PersistentMemoryAllocator::ChangeType(Reference ref, uint32_t to, uint32_t from, bool clear) {
  BlockHeader* const block = GetBlock(ref, kTypeIdAny, 0, false, false);
  if (block == nullptr) return false;
  // Without clearing, the type changes only if it still equals `from`.
  if (!clear) return block->type_id.compare_exchange_strong(from, to, std::memory_order_acq_rel);
  // With clearing, the block passes through kTypeIdTransitioning while its data is zeroed, so
  // readers looking for either type skip it meanwhile.
  if (!block->type_id.compare_exchange_strong(from, kTypeIdTransitioning,
                                              std::memory_order_acq_rel)) {
    return false;
  }
  const size_t words = (block->size.load() - sizeof(BlockHeader)) / sizeof(uint32_t);
  auto* const data = reinterpret_cast<std::atomic<uint32_t>*>(block + 1);
  for (size_t i = 0; i < words; ++i) data[i].store(0, std::memory_order_relaxed);
  // Asking for kTypeIdTransitioning leaves the block in that state with its data cleared.
  if (to == kTypeIdTransitioning) return true;
  uint32_t transitioning = kTypeIdTransitioning;
  return block->type_id.compare_exchange_strong(transitioning, to, std::memory_order_acq_rel);
}

void PersistentMemoryAllocator::MakeIterable(Reference ref) {
  if (read_only_) return;
  if (IsCorrupt()) return;
  BlockHeader* const block = GetBlock(ref, kTypeIdAny, 0, false, false);
  if (block == nullptr) return;
  uint32_t unqueued = 0;
  // Claiming next from 0 to kReferenceQueue marks the block queued and last. Only one caller wins,
  // so a block is linked once.
  if (!block->next.compare_exchange_strong(unqueued, kReferenceQueue, std::memory_order_acq_rel)) {
    return;  // already queued
  }
  SharedMetadata* const meta = shared_meta();
  uint32_t tail = meta->tailptr.load(std::memory_order_acquire);
  // Each step either appends or moves the tail on by one queued block (a
  // stale tail costs one more step), so a queue that keeps going after
  // twice the number of blocks the segment could hold loops.
  for (uint64_t steps = 0;; ++steps) {
    if (steps > 2 * MaxRecordCount() + 2) {
      SetCorrupt();
      return;
    }
    // The tail may be the sentinel, hence the queue mode of GetBlock.
    BlockHeader* const tail_block = GetBlock(tail, kTypeIdAny, 0, true, false);
    if (tail_block == nullptr) {
      SetCorrupt();
      return;
    }
    uint32_t expected_next = kReferenceQueue;
    // Links the block after the tail only if the tail is still last.
    if (tail_block->next.compare_exchange_strong(expected_next, ref, std::memory_order_acq_rel)) {
      // Moving the tail may fail if another thread already helped. Either way the block is linked.
      meta->tailptr.compare_exchange_strong(tail, ref, std::memory_order_acq_rel);
      return;
    }
    // Another block was appended first: help move the tail on, then retry.
    meta->tailptr.compare_exchange_strong(tail, expected_next, std::memory_order_acq_rel);
  }
}

uint32_t PersistentMemoryAllocator::MaxRecordCount() const {
  const uint32_t freeptr = shared_meta()->freeptr.load(std::memory_order_relaxed);
  // An upper bound on blocks in the used space: a free pointer of 104 allows 4.
  return std::min(freeptr, mem_size_) / kMinBlockSize;
}

void PersistentMemoryAllocator::CreateTrackingHistograms(StringSpan name) {
  // Tracking needs a name and a writable segment.
  if (name.empty() || read_only_) return;
  const std::string base_name = "UMA.PersistentAllocator." + name.ToString();
  // Usage in percent, kept in 21 linear buckets over 1 to 101. The name is for example
  // "UMA.PersistentAllocator.ToastgateMetrics.UsedPct".
  used_histogram_ = LinearHistogram::GetOrCreate((base_name + ".UsedPct").c_str(), 1, 101, 21,
                                                 HistogramBase::kUmaTargetedFlag);
  errors_histogram_ = SparseHistogram::GetOrCreate((base_name + ".Errors").c_str(),
                                                   HistogramBase::kUmaTargetedFlag);
}

void PersistentMemoryAllocator::UpdateTrackingHistograms() {
  if (used_histogram_ == nullptr || mem_size_ == 0) return;
  const uint32_t remaining = mem_size_ - shared_meta()->freeptr.load(std::memory_order_relaxed);
  // Remaining space counts as at least one header's worth.
  const uint64_t used = mem_size_ - std::max<uint32_t>(remaining, sizeof(BlockHeader));
  // For a 1048576-byte segment with freeptr 524288, this gives (52428800 + 1600) / 1048576, which
  // is 50.
  used_histogram_->Add(static_cast<int32_t>((used * 100 + 1600) / mem_size_));
}

PersistentMemoryAllocator::Iterator::Iterator(const PersistentMemoryAllocator* allocator)
    : allocator_(allocator), last_record_(kReferenceQueue) {}

void PersistentMemoryAllocator::Iterator::Reset() {
  last_record_.store(kReferenceQueue, std::memory_order_relaxed);
  record_count_.store(0, std::memory_order_relaxed);
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Iterator::GetLast() const {
  const Reference last = last_record_.load(std::memory_order_relaxed);
  // 0 before the first record has been returned.
  return last == kReferenceQueue ? 0 : last;
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Iterator::GetNext(
    uint32_t* type_return) {
  // The count is taken before stepping. One iterator may be shared by threads, and each thread
  // gets distinct records.
  const uint32_t count = record_count_.load(std::memory_order_relaxed);
  Reference last = last_record_.load(std::memory_order_acquire);
  Reference next = 0;
  const BlockHeader* next_block = nullptr;
  while (true) {
    const BlockHeader* const block = allocator_->GetBlock(last, kTypeIdAny, 0, true, false);
    if (block == nullptr) return 0;
    next = block->next.load(std::memory_order_acquire);
    // kReferenceQueue ends the queue. A 0 means the block was never linked.
    if (next == kReferenceQueue || next == 0) return 0;
    next_block = allocator_->GetBlock(next, kTypeIdAny, 0, false, false);
    // A queue link to an invalid block marks the segment corrupt.
    if (next_block == nullptr) {
      allocator_->SetCorrupt();
      return 0;
    }
    // Advances the shared position only if no other thread moved it first. Otherwise last is
    // reloaded and the loop retries from there.
    if (last_record_.compare_exchange_strong(last, next, std::memory_order_acq_rel)) break;
  }
  // More records than the used space could hold: the queue loops.
  if (count > allocator_->MaxRecordCount()) {
    allocator_->SetCorrupt();
    return 0;
  }
  record_count_.fetch_add(1, std::memory_order_relaxed);
  *type_return = next_block->type_id.load(std::memory_order_relaxed);
  return next;
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Iterator::GetNextOfType(
    uint32_t type) {
  uint32_t found_type = 0;
  // Records of other types are skipped, not returned.
  while (const Reference ref = GetNext(&found_type)) {
    if (found_type == type) return ref;
  }
  return 0;
}

DelayedPersistentAllocation::DelayedPersistentAllocation(PersistentMemoryAllocator* allocator,
                                                         std::atomic<uint32_t>* reference,
                                                         uint32_t type, size_t size, size_t offset,
                                                         bool make_iterable)
    : allocator_(allocator),
      reference_(reference),
      type_(type),
      size_(static_cast<uint32_t>(size)),
      offset_(static_cast<uint32_t>(offset)),
      make_iterable_(make_iterable) {
  // Sizes and offsets are kept in 32 bits, so anything larger stops the process here.
  CHECK(size <= UINT32_MAX && offset <= UINT32_MAX);
}

void* DelayedPersistentAllocation::Get() const {
  PersistentMemoryAllocator::Reference ref = reference_->load(std::memory_order_acquire);
  // Zero in the shared slot means nothing has been allocated yet.
  if (ref == 0) {
    const PersistentMemoryAllocator::Reference created = allocator_->Allocate(size_, type_);
    // On failure the slot stays 0, so a later Get tries again.
    if (created == 0) return nullptr;
    // Publishes our block unless another thread already did. On failure ref holds the other
    // thread's reference.
    if (reference_->compare_exchange_strong(ref, created, std::memory_order_acq_rel)) {
      ref = created;
      // Only the winner queues the block, so it is queued once.
      if (make_iterable_) allocator_->MakeIterable(ref);
    } else {
      // Another thread published first; ours is abandoned, typeless.
      allocator_->ChangeType(created, 0, type_, false);
    }
  }
  char* const data = static_cast<char*>(allocator_->GetBlockData(ref, type_, size_));
  // Null if the block fails validation. Otherwise the address is offset_ bytes into the data.
  return data == nullptr ? nullptr : data + offset_;
}

}  // namespace base
