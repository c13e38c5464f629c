/*
 * Runs one scan cycle over the super pages of the registered roots. First it clears quarantined
 * slots and sets their cards. Then it scans heap words, and joining mutators' stacks, for values
 * inside the regular pool, flipping any quarantined slot such a value hits to the next epoch's
 * state. Finally it sweeps slots still in this epoch's state back onto their span free lists. The
 * clear, scan and unguard lists are shared with joined mutators through ForEachShared. A
 * participant count under mutex_ makes the scanner wait for every joined mutator before it sweeps
 * alone and Finish reports and returns the state to idle.
 */
#include "base/allocator/corvel/trawlen/trawlen_scan.h"

#include <immintrin.h>

#include <cstring>

#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/page_allocator.h"
#include "base/allocator/corvel/pool_locations.h"
#include "base/allocator/corvel/slot_span.h"
#include "base/allocator/corvel/thread_cache.h"
#include "base/allocator/corvel/trawlen/scan_stack_registry.h"
#include "base/allocator/corvel/trawlen/slot_state_bitmap.h"
#include "base/allocator/corvel/trawlen/trawlen_state.h"
#include "base/check.h"

namespace base::corvel {
namespace {

// A used span of a super page as the heap scan sees it.
struct UsedSpan {
  uintptr_t start;
  // The raw size for a span that has one; otherwise the size of every provisioned slot.
  size_t bytes_in_use;
  size_t slot_size;
};

// Partition pages 3 to 126 are the ones whose metadata entries are examined for span heads.
constexpr size_t kFirstSpanPartitionPage = 3;
constexpr size_t kLastSpanPartitionPage = 126;
// 124 entries, one per examined partition page, so every span found fits.
constexpr size_t kMaxUsedSpans = kLastSpanPartitionPage - kFirstSpanPartitionPage + 1;

// Lists the spans of `super_page` with allocated slots, under the root lock.
size_t CollectUsedSpans(uintptr_t super_page, UsedSpan (&spans)[kMaxUsedSpans]) {
  SuperPageHeader* const header = SuperPageHeader::FromAddress(super_page);
  CorvelRoot* const root = header->root;
  // The root lock keeps span metadata from changing while it is read.
  AllocatorLockGuard guard(root->lock);
  size_t count = 0;
  for (size_t page = kFirstSpanPartitionPage; page <= kLastSpanPartitionPage; ++page) {
    // Stops early once the count of spans found equals the header's span count.
    if (count == header->span_count) break;
    const uintptr_t entry = super_page + kMetadataOffset + kMetadataEntrySize * page;
    const uint8_t back_link = BackLinkByte(entry);
    // An entry with a nonzero back-link distance is not the span's first entry and is skipped.
    if (!(back_link & kBackLinkInSpan) || (back_link & kBackLinkDistanceMask)) continue;
    const SlotSpan* span = reinterpret_cast<const SlotSpan*>(entry);
    // A span with no bucket or no allocated slots holds nothing to scan.
    if (!span->bucket || span->allocated() == 0) continue;
    const size_t slot_size = span->bucket->slot_size;
    // Unprovisioned slots are left out: 10 slots of 64 bytes with 3 unprovisioned give 448 bytes.
    const size_t bytes = span->has_raw_size()
                             ? span->raw_size()
                             : slot_size * (span->bucket->slots_per_span() - span->unprovisioned());
    spans[count++] = {super_page + kPartitionPageSize * page, bytes, slot_size};
  }
  return count;
}

// Sets the card of every 8 KiB card that [address, address + size) touches:
// a slot that straddles a card boundary needs one card more than its size
// alone asks for, or a reference to its tail finds a clear card.
void SetCards(uintptr_t address, size_t size, uint8_t value) {
  uint8_t* const map = QuarantineCardMap();
  // Example: relative to the pool base, an address at byte 8190 with size 4 ends at byte 8193, so
  // cards 0 and 1 are both set.
  const size_t last = CardIndex(address + size - 1);
  for (size_t i = CardIndex(address); i <= last; ++i)
    __atomic_store_n(&map[i], value, __ATOMIC_RELAXED);
}

using MarkFunction = size_t (*)(TrawlenScan* scan, uintptr_t word);

size_t MarkCandidate(TrawlenScan* scan, uintptr_t word) { return scan->MarkIfQuarantined(word); }

// Marks the words of `words` whose bit is set in `hits`.
inline size_t MarkHits(TrawlenScan* scan, const uintptr_t* words, unsigned hits) {
  size_t marked = 0;
  while (hits != 0) {
    // ctz picks the lowest set lane and hits &= hits - 1 clears it, so hits 0b0101 marks words[0]
    // and then words[2].
    marked += MarkCandidate(scan, words[__builtin_ctz(hits)]);
    hits &= hits - 1;
  }
  return marked;
}

// Four words a step; returns where the caller goes on one word at a time.
__attribute__((target("avx2"))) const uintptr_t* ScanAvx2(TrawlenScan* scan, const uintptr_t* first,
                                                          const uintptr_t* last, uintptr_t base,
                                                          uintptr_t mask, size_t* marked) {
  const __m256i vbase = _mm256_set1_epi64x(static_cast<long long>(base));
  const __m256i vmask = _mm256_set1_epi64x(static_cast<long long>(mask));
  // Stops when fewer than four words remain and returns the first unread word for ScanRange's
  // scalar loop.
  for (; last - first >= 4; first += 4) {
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first));
    // The pool test (word & mask) == base runs on four lanes at once; cmpeq sets a matching lane
    // to all ones, and movemask_pd gathers each lane's top bit into bits 0 to 3.
    const __m256i hits = _mm256_cmpeq_epi64(_mm256_and_si256(words, vmask), vbase);
    const unsigned bits = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(hits)));
    *marked += MarkHits(scan, first, bits);
  }
  return first;
}

// Two words a step.
__attribute__((target("sse4.1"))) const uintptr_t* ScanSse41(TrawlenScan* scan,
                                                             const uintptr_t* first,
                                                             const uintptr_t* last, uintptr_t base,
                                                             uintptr_t mask, size_t* marked) {
  const __m128i vbase = _mm_set1_epi64x(static_cast<long long>(base));
  const __m128i vmask = _mm_set1_epi64x(static_cast<long long>(mask));
  // The same test on two lanes; movemask_pd yields bits 0 and 1.
  for (; last - first >= 2; first += 2) {
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
    const __m128i hits = _mm_cmpeq_epi64(_mm_and_si128(words, vmask), vbase);
    const unsigned bits = static_cast<unsigned>(_mm_movemask_pd(_mm_castsi128_pd(hits)));
    *marked += MarkHits(scan, first, bits);
  }
  return first;
}

// The trampoline passes its first two arguments through and adds the stack pointer below its saved
// registers, so the scanned range includes them.
void StackVisitor(void* stack, void* state, uintptr_t stack_pointer) {
  static_cast<TrawlenScan*>(state)->ScanStackFrom(reinterpret_cast<uintptr_t>(stack),
                                                  stack_pointer);
}

}  // namespace

// Saves every register the Windows x64 convention makes callee-saved
// (rbx, rbp, rdi, rsi, r12 to r15, xmm6 to xmm15) in the scanned part of the
// stack: a caller may keep its only copy of a pointer in any of them.
asm(R"(
  .text
  .globl ScanStackTrampoline
  .def ScanStackTrampoline; .scl 2; .type 32; .endef
  .seh_proc ScanStackTrampoline
ScanStackTrampoline:
  pushq %rbp
  .seh_pushreg %rbp
  movq %rsp, %rbp
  .seh_setframe %rbp, 0
  pushq $0xCDCDCD
  pushq %rsi
  pushq %rdi
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $160, %rsp
  .seh_endprologue
  movdqu %xmm6, 0(%rsp)
  movdqu %xmm7, 16(%rsp)
  movdqu %xmm8, 32(%rsp)
  movdqu %xmm9, 48(%rsp)
  movdqu %xmm10, 64(%rsp)
  movdqu %xmm11, 80(%rsp)
  movdqu %xmm12, 96(%rsp)
  movdqu %xmm13, 112(%rsp)
  movdqu %xmm14, 128(%rsp)
  movdqu %xmm15, 144(%rsp)
  movq %r8, %rax
  movq %rsp, %r8
  subq $32, %rsp
  callq *%rax
  addq $192, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rdi
  popq %rsi
  addq $8, %rsp
  popq %rbp
  retq
  .seh_endproc
)");

// Returns a uniform index in [0, n) by rejection sampling, and returns 0 for n of 0.
uint64_t AllocatorRandomIndex(uint64_t n) {
  if (n == 0) return 0;
  const uint64_t max = ~uint64_t{0};
  // max minus max % n is the largest multiple of n not above max. Accepting values 0 to limit
  // therefore gives a count divisible by n, and the modulo adds no bias. Example: with n of 10,
  // max % 10 is 5.
  const uint64_t limit = max - (max % n) - 1;
  uint64_t value;
  do {
    AllocatorRandomBytes(&value, sizeof(value));
  } while (value > limit);
  return value % n;
}

// Each list gets its own entry per page, because each phase tracks its own taken and done flags.
// Unscanned roots join clearing, sweeping and unguarding but never the scan list.
void SuperPageList::Build() {
  TrawlenState& state = TrawlenState::Instance();
  // The unguard list is filled only when a page guard exists and is enabled, which is the same
  // test UnguardHeap makes before using it.
  const bool unguard = state.page_guard && state.page_guard->IsEnabled();
  // The root lists are copied under their mutex.
  TrawlenMutexGuard guard(state.roots_mutex());
  for (const auto& [root, pages] : state.scanned_roots()) {
    for (uintptr_t page : pages) {
      clear.entries.push_back({page, 0, 0});
      scan.entries.push_back({page, 0, 0});
      sweep.entries.push_back({page, 0, 0});
      if (unguard) this->unguard.entries.push_back({page, 0, 0});
    }
  }
  for (const auto& [root, pages] : state.unscanned_roots()) {
    for (uintptr_t page : pages) {
      clear.entries.push_back({page, 0, 0});
      sweep.entries.push_back({page, 0, 0});
      if (unguard) this->unguard.entries.push_back({page, 0, 0});
    }
  }
}

TrawlenScan::TrawlenScan(uint64_t epoch, const char* process_name,
                         uint64_t quarantine_size_at_start, bool mark_nothing,
                         QuarantineAccount* account)
    : epoch_(epoch),
      statistics_(process_name, quarantine_size_at_start),
      mark_nothing_(mark_nothing),
      account_(account) {}

void TrawlenScan::Release() {
  // fetch_sub returns the old count, so only the holder that takes it from 1 to 0 deletes. acq_rel
  // makes every other holder's writes visible before the destructor runs.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) InternalDelete(this);
}

template <typename Function>
void TrawlenScan::ForEachShared(SuperPageList::List& list, Function process) {
  // A participant that arrives after the list is finished pays one load.
  if (list.all_done.load(std::memory_order_acquire)) return;
  auto& entries = list.entries;
  const size_t n = entries.size();
  // A random start spreads concurrent participants over different pages. An empty list starts at 0
  // and the loops do nothing.
  const size_t start = n ? static_cast<size_t>(AllocatorRandomIndex(n)) : 0;
  InternalVector<size_t> set_aside;
  for (size_t k = 0; k < n; ++k) {
    SuperPageList::Entry& entry = entries[(start + k) % n];
    if (__atomic_load_n(&entry.done, __ATOMIC_ACQUIRE)) continue;
    // taken is set without a compare-exchange, so two threads can process one page. Repeats do not
    // change the result: clearing only zeroes and sets cards, and marking counts a slot once
    // through its compare-exchange.
    if (__atomic_load_n(&entry.taken, __ATOMIC_RELAXED)) {
      // A page another thread has taken is revisited after the first pass instead of being waited
      // on.
      set_aside.push_back((start + k) % n);
      continue;
    }
    __atomic_store_n(&entry.taken, 1, __ATOMIC_RELAXED);
    process(entry.super_page);
    // The release store pairs with the acquire loads, so a thread that sees done also sees that
    // page's work.
    __atomic_store_n(&entry.done, 1, __ATOMIC_RELEASE);
  }
  // A set-aside page still not done is processed here as well, so every entry is done when the
  // call returns.
  for (size_t index : set_aside) {
    SuperPageList::Entry& entry = entries[index];
    if (__atomic_load_n(&entry.done, __ATOMIC_ACQUIRE)) continue;
    __atomic_store_n(&entry.taken, 1, __ATOMIC_RELAXED);
    process(entry.super_page);
    __atomic_store_n(&entry.done, 1, __ATOMIC_RELEASE);
  }
  list.all_done.store(1, std::memory_order_release);
}

void TrawlenScan::RunOnScanner() {
  statistics_.StartScannerPhase(ScanStatistics::kScannerOverall);
  {
    TrawlenMutexGuard guard(mutex_);
    // The scanner counts itself as a participant, so its LeaveWork below balances this like a
    // mutator's.
    ++participants_;
  }
  account_->scan_state.store(kScanScanning);
  // Mutators are asked in only once the state reads scanning; StartScan has already published the
  // scan.
  if (account_->joinable.load()) account_->join_requested.store(1);

  statistics_.StartScannerPhase(ScanStatistics::kScannerClear);
  ClearQuarantine();
  statistics_.EndScannerPhase(ScanStatistics::kScannerClear);
  statistics_.StartScannerPhase(ScanStatistics::kScannerScan);
  ScanHeap();
  statistics_.EndScannerPhase(ScanStatistics::kScannerScan);
  UnguardHeap();
  // LeaveWork drops the scanner's count and withdraws the join request, so threads that join later
  // do no scanning work.
  LeaveWork();
  // Sweep waits until no joined mutator can still mark; a slot it marked after the sweep began
  // could already have been freed.
  WaitForMutators();

  account_->scan_state.store(kScanSweeping);
  statistics_.StartScannerPhase(ScanStatistics::kScannerSweep);
  Sweep();
  statistics_.EndScannerPhase(ScanStatistics::kScannerSweep);
  statistics_.EndScannerPhase(ScanStatistics::kScannerOverall);
  // Reports the figures, hands them to the schedule and moves the state back to idle.
  Finish();
}

void TrawlenScan::RunOnMutator() {
  statistics_.StartMutatorPhase(ScanStatistics::kMutatorOverall);
  {
    TrawlenMutexGuard guard(mutex_);
    ++participants_;
  }
  // A mutator that arrives after the request was withdrawn only registers and leaves.
  if (account_->join_requested.load() & 1) {
    statistics_.StartMutatorPhase(ScanStatistics::kMutatorClear);
    ClearQuarantine();
    statistics_.EndMutatorPhase(ScanStatistics::kMutatorClear);
    statistics_.StartMutatorPhase(ScanStatistics::kMutatorScanStack);
    // A thread's own stack is scanned by that thread; it comes before unguarding and the heap
    // scan.
    ScanOwnStack();
    statistics_.EndMutatorPhase(ScanStatistics::kMutatorScanStack);
    UnguardHeap();
    statistics_.StartMutatorPhase(ScanStatistics::kMutatorScan);
    ScanHeap();
    statistics_.EndMutatorPhase(ScanStatistics::kMutatorScan);
  }
  LeaveWork();
  statistics_.EndMutatorPhase(ScanStatistics::kMutatorOverall);
}

void TrawlenScan::LeaveWork() {
  {
    TrawlenMutexGuard guard(mutex_);
    --participants_;
    // Clearing the request here means the first participant to leave stops new threads from
    // starting work.
    if (account_->joinable.load()) account_->join_requested.store(0);
  }
  // Broadcast comes after the unlock and wakes WaitForMutators to check the count again.
  condition_.Broadcast();
}

void TrawlenScan::WaitForMutators() {
  TrawlenMutexGuard guard(mutex_);
  while (participants_ != 0) condition_.Wait(mutex_);
}

void TrawlenScan::ClearQuarantine() {
  ForEachShared(super_pages_.clear, [this](uintptr_t page) { ClearSuperPage(page); });
}

void TrawlenScan::ClearSuperPage(uintptr_t super_page) {
  const CorvelRoot* const root = SuperPageHeader::FromAddress(super_page)->root;
  // Clear type 0 zeroes here. With type 1 the free hook already zeroed the slot.
  const bool zero = account_->clear_type.load(std::memory_order_relaxed) == 0;
  std::atomic<uint64_t>* const bitmap = SlotStateBitmap(super_page);
  for (size_t i = 0; i < kSlotStateBitmapWords; ++i) {
    uint64_t word = bitmap[i].load(std::memory_order_relaxed);
    while (word) {
      // ctz finds the lowest set bit, and clearing bit 0 gives the start of its pair, so bit 5
      // gives shift 4.
      const unsigned shift = static_cast<unsigned>(__builtin_ctzll(word)) & ~1u;
      const uint64_t pair = (word >> shift) & 3;
      // The pair is cleared from the local copy only, so the loop ends once every nonzero pair has
      // been visited.
      word &= ~(uint64_t{3} << shift);
      if (pair != kSlotQuarantinedEven && pair != kSlotQuarantinedOdd) continue;
      const uintptr_t slot = SlotAddress(super_page, i, shift);
      const SlotSpan* span = SlotSpan::FromAddress(slot);
      const size_t size = span->UsedSize() - root->extras_size;
      if (zero) std::memset(reinterpret_cast<void*>(slot + root->extras_offset), 0, size);
      // The cards cover the slot start through the end of the zeroed bytes, so a pointer to any
      // part of the slot finds a set card.
      if (size) SetCards(slot, root->extras_offset + size, 1);
    }
  }
}

void TrawlenScan::ScanHeap() {
  size_t marked = 0;
  ForEachShared(super_pages_.scan, [&](uintptr_t page) { marked += ScanSuperPage(page); });
  // Survived bytes are the sizes of slots this thread flipped to the next epoch.
  statistics_.AddSurvivedBytes(marked);
}

size_t TrawlenScan::ScanSuperPage(uintptr_t super_page) {
  UsedSpan spans[kMaxUsedSpans];
  const size_t count = CollectUsedSpans(super_page, spans);
  ScanPageGuard* const page_guard = TrawlenState::Instance().page_guard;
  size_t marked = 0;
  for (size_t s = 0; s < count; ++s) {
    const UsedSpan& span = spans[s];
    const uintptr_t end = span.start + span.bytes_in_use;
    if (page_guard) {
      page_guard->BeforeScan(span.start, RoundUp(span.bytes_in_use, kSystemPageSize), span.start);
    }
    // Spans of slots under 1024 bytes are scanned whole, free slots included. Larger slots are
    // scanned one by one and only when allocated, so a quarantined 2048-byte slot is skipped.
    if (span.slot_size < 1024) {
      marked += ScanRange(reinterpret_cast<const uintptr_t*>(span.start),
                          reinterpret_cast<const uintptr_t*>(end));
      continue;
    }
    for (uintptr_t slot = span.start; slot < end; slot += span.slot_size) {
      if (SlotState(slot) != kSlotAllocated) continue;
      // The last slot is cut off at the end of the used bytes.
      const uintptr_t slot_end = slot + span.slot_size < end ? slot + span.slot_size : end;
      marked += ScanRange(reinterpret_cast<const uintptr_t*>(slot),
                          reinterpret_cast<const uintptr_t*>(slot_end));
    }
  }
  return marked;
}

size_t TrawlenScan::ScanRange(const uintptr_t* first, const uintptr_t* last) {
  // Masking a word and comparing it with the base tells whether it points into the regular pool.
  const uintptr_t base = g_pool_locations.base[kRegularPoolHandle - 1];
  const uintptr_t mask = g_pool_locations.mask[kRegularPoolHandle - 1];
  size_t marked = 0;
  // The vector routines take whole groups and return the rest; the scalar loop below finishes it,
  // or scans the whole range when no vector mode is set.
  switch (TrawlenState::Instance().simd_mode) {
    case kSimdAvx2:
      first = ScanAvx2(this, first, last, base, mask, &marked);
      break;
    case kSimdSse41:
      first = ScanSse41(this, first, last, base, mask, &marked);
      break;
    default:
      break;
  }
  for (; first < last; ++first) {
    // The load is a relaxed atomic because mutators may write the word while it is being read.
    const uintptr_t word = __atomic_load_n(first, __ATOMIC_RELAXED);
    if ((word & mask) == base) marked += MarkIfQuarantined(word);
  }
  return marked;
}

size_t TrawlenScan::MarkIfQuarantined(uintptr_t pointer) {
  // A clear card means no quarantined slot lies there, which turns most pool pointers away with
  // one byte load.
  if (!__atomic_load_n(&QuarantineCardMap()[CardIndex(pointer)], __ATOMIC_RELAXED)) return 0;
  // Pointers whose metadata entry is not in a span are dropped.
  if (!(BackLinkByte(MetadataEntryAddress(pointer)) & kBackLinkInSpan)) return 0;
  const SlotSpan* span = SlotSpan::FromAddress(pointer);
  if (!span->bucket) return 0;
  const uintptr_t span_start = span->SpanStart();
  const size_t slot_size = span->bucket->slot_size;
  // The multiply and the 42-bit shift give the index of the slot holding the pointer, so an
  // interior pointer marks its slot's start.
  const uintptr_t slot =
      span_start + slot_size * (((pointer - span_start) * span->bucket->reciprocal) >> 42);
  std::atomic<uint64_t>& word = *SlotStateWord(slot);
  const unsigned shift = SlotStateShift(slot);
  uint64_t current = word.load(std::memory_order_relaxed);
  const uint64_t pair = (current >> shift) & 3;
  // Free and allocated slots need no mark. With mark_nothing_, every quarantined slot is left for
  // the sweep.
  if (pair == kSlotFree || pair == kSlotAllocated || mark_nothing_) return 0;
  const uint64_t quarantined = QuarantineValue(epoch_);
  // The loop retries only while the pair still holds this cycle's value. If another participant
  // flipped it first, 0 is returned and the slot is counted once. Example: in epoch 4, 01 becomes
  // 10.
  while (((current >> shift) & 3) == quarantined) {
    // 01 and 10 trade places: the slot now belongs to the next epoch.
    if (word.compare_exchange_weak(current, current ^ (uint64_t{3} << shift))) return slot_size;
  }
  return 0;
}

void TrawlenScan::ScanOwnStack() {
  if (!TrawlenState::Instance().scan_stacks.load()) return;
  void* const top = ScanStackRegistry::GetStackTop();

  // A thread never recorded in the registry has no top, and its stack is skipped.
  if (!top) return;
  // The trampoline saves the callee-saved registers and then calls StackVisitor with the stack
  // pointer below them.
  ScanStackTrampoline(top, this, &StackVisitor);
}

void TrawlenScan::ScanStackFrom(uintptr_t stack_top, uintptr_t stack_pointer) {
  CHECK(stack_top != 0);
  CHECK(stack_pointer % sizeof(uintptr_t) == 0);
  // The range runs up from the stack pointer to the top, since the stack grows down from the top.
  const uintptr_t first = RoundDown(stack_pointer, 32);
  const uintptr_t last = RoundUp(stack_top, 32);
  CHECK(first < last);
  // Stack hits count as survivors just as heap hits do.
  statistics_.AddSurvivedBytes(ScanRange(reinterpret_cast<const uintptr_t*>(first),
                                         reinterpret_cast<const uintptr_t*>(last)));
}

void TrawlenScan::UnguardHeap() {
  ScanPageGuard* const page_guard = TrawlenState::Instance().page_guard;
  if (!page_guard || !page_guard->IsEnabled()) return;
  ForEachShared(super_pages_.unguard, [page_guard](uintptr_t page) {
    UsedSpan spans[kMaxUsedSpans];
    const size_t count = CollectUsedSpans(page, spans);
    for (size_t s = 0; s < count; ++s) {
      // Unprotects the used bytes rounded up to whole system pages, the same range BeforeScan
      // received.
      page_guard->Unprotect(spans[s].start, RoundUp(spans[s].bytes_in_use, kSystemPageSize));
    }
  });
}

namespace {

// Freed slots of one span, linked first to last, given back under one
// acquisition of the root lock.
struct SweepBatch {
  CorvelRoot* root = nullptr;
  SlotSpan* span = nullptr;
  uintptr_t first = 0;
  uintptr_t last = 0;
  uint32_t count = 0;

  void Flush() {
    if (!count) return;
    AllocatorLockGuard guard(root->lock);
    // The root's allocated bytes drop by count slots of this span's size.
    root->allocated_bytes -= uint64_t{count} * span->bucket->slot_size;
    *reinterpret_cast<SlotWord*>(last) = EncodeFreeListLink(span->free_list_head);
    span->free_list_head = first;
    span->state &= ~SlotSpan::kAddressOrderBit;
    const uint32_t allocated = span->allocated();
    CHECK(allocated >= count);
    span->set_allocated(allocated - count);
    // The slow release path runs when the span reports full or when this batch freed all of its
    // allocated slots.
    if (span->is_full() || allocated == count) span->ReleaseSlowPath(root);
    count = 0;
    // Clearing span lets the next slot start a new batch.
    span = nullptr;
  }
};

}  // namespace

void TrawlenScan::Sweep() {
  const uint64_t quarantined = QuarantineValue(epoch_);
  uint64_t swept = 0;
  // Only this thread walks the sweep list; it is not shared.
  for (SuperPageList::Entry& entry : super_pages_.sweep.entries) {
    const uintptr_t super_page = entry.super_page;
    // One batch per super page, flushed when the span changes and at the page's end. The bitmap is
    // walked in address order, so one span's slots arrive together.
    SweepBatch batch;
    batch.root = SuperPageHeader::FromAddress(super_page)->root;
    std::atomic<uint64_t>* const bitmap = SlotStateBitmap(super_page);
    for (size_t i = 0; i < kSlotStateBitmapWords; ++i) {
      uint64_t word = bitmap[i].load(std::memory_order_relaxed);
      while (word) {
        const unsigned shift = static_cast<unsigned>(__builtin_ctzll(word)) & ~1u;
        const uint64_t pair = (word >> shift) & 3;
        word &= ~(uint64_t{3} << shift);
        // Only this cycle's value is swept. Slots marked or freed since the cycle began hold the
        // other value and wait for the next cycle.
        if (pair != quarantined) continue;
        const uintptr_t slot = SlotAddress(super_page, i, shift);
        SlotSpan* const span = SlotSpan::FromAddress(slot);
        *reinterpret_cast<SlotWord*>(slot) = 0;
        if (span == batch.span) {
          *reinterpret_cast<SlotWord*>(batch.last) = EncodeFreeListLink(slot);
          batch.last = slot;
          ++batch.count;
        } else {
          batch.Flush();
          batch.span = span;
          batch.first = batch.last = slot;
          batch.count = 1;
        }
        const size_t slot_size = span->bucket->slot_size;
        // The slot's cards are cleared now that it is no longer quarantined.
        SetCards(slot, slot_size, 0);
        // The pair becomes 00, free, so the allocation hook's OR with 3 later yields allocated.
        bitmap[i].fetch_and(~(uint64_t{3} << shift));
        swept += slot_size;
      }
    }
    batch.Flush();
  }
  statistics_.AddSweptBytes(swept);
  // Swept slots are of no use to this thread's cache while it keeps others.
  if (ThreadCache* cache = ThreadCache::Current()) cache->Purge();
}

void TrawlenScan::Finish() {
  TrawlenState& state = TrawlenState::Instance();
  // The embedder installs a sink with the scanner; without one the figures
  // are only logged.
  statistics_.Report(state.stats_sink);
  const uint64_t heap_size = state.CommittedBytesOfRegisteredRoots();
  // With the default schedule, survivors are added back to the quarantine count and the next limit
  // follows from the committed heap size.
  account_->schedule.load()->OnScanFinished(statistics_.survived_bytes(), statistics_.OverallTime(),
                                            heap_size);
  state.ClearCurrentScan();
  // The cycle must end in the sweeping state, and it leaves the state idle for the next StartScan.
  CHECK(account_->scan_state.exchange(kScanIdle) == kScanSweeping);
}

}  // namespace base::corvel
