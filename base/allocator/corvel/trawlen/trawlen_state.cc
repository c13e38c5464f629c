/*
 * Keeps the scanner's process-wide state behind three separate mutexes: the current cycle under
 * `scan_mutex_`, the root maps and their super pages under `roots_mutex_`, and the per-thread
 * stack tops under `stack_tops_mutex_`. `Instance` builds the object once and never destroys it.
 */
#include "base/allocator/corvel/trawlen/trawlen_state.h"

#include <new>

#include "base/allocator/corvel/trawlen/cpu_features.h"
#include "base/allocator/corvel/trawlen/trawlen_scan.h"
#include "base/check.h"

namespace base::corvel {

TrawlenState::TrawlenState() {
  const AllocatorCpuFeatures& cpu = AllocatorCpuFeatures::Get();
  // AVX2 wins over SSE4.1; with neither, the heap scan runs without vectors.
  simd_mode = cpu.avx2 ? kSimdAvx2 : cpu.sse41 ? kSimdSse41 : kSimdNone;
}

TrawlenState& TrawlenState::Instance() {
  // Never destroyed: threads register and leave until the process ends.
  alignas(TrawlenState) static unsigned char storage[sizeof(TrawlenState)];
  // Placement new into static storage means no destructor runs at exit.
  static TrawlenState* const state = new (storage) TrawlenState();
  return *state;
}

TrawlenScan* TrawlenState::AcquireCurrentScan() {
  TrawlenMutexGuard guard(scan_mutex_);
  // The reference is taken under the mutex, so `SetCurrentScan` cannot drop the last one between
  // the read and the return.
  if (current_scan_) current_scan_->AddRef();
  return current_scan_;
}

void TrawlenState::SetCurrentScan(TrawlenScan* scan) {
  // The new cycle's reference is taken before it is published. The old one is released after the
  // lock is left, because `Release` may destroy that cycle.
  if (scan) scan->AddRef();
  TrawlenScan* previous;
  {
    TrawlenMutexGuard guard(scan_mutex_);
    previous = current_scan_;
    current_scan_ = scan;
  }
  if (previous) previous->Release();
}

void TrawlenState::AddRoot(CorvelRoot* root, bool scanned) {
  // `operator[]` adds the root with no pages, and a root already present keeps its list.
  TrawlenMutexGuard guard(roots_mutex_);
  (scanned ? scanned_roots_ : unscanned_roots_)[root];
}

void TrawlenState::AddSuperPage(CorvelRoot* root, uintptr_t super_page) {
  TrawlenMutexGuard guard(roots_mutex_);
  auto scanned = scanned_roots_.find(root);
  if (scanned != scanned_roots_.end()) {
    scanned->second.push_back(super_page);
    return;
  }
  // A root in neither map gets an unscanned entry here.
  unscanned_roots_[root].push_back(super_page);
}

uint64_t TrawlenState::CommittedBytesOfRegisteredRoots() {
  TrawlenMutexGuard guard(roots_mutex_);
  uint64_t total = 0;
  for (const RootMap* map : {&scanned_roots_, &unscanned_roots_}) {
    for (const auto& [root, pages] : *map) {
      total += root->committed_bytes.load(std::memory_order_relaxed);
    }
  }
  return total;
}

void TrawlenState::AddThread(uint32_t thread_id, uintptr_t stack_top) {
  TrawlenMutexGuard guard(stack_tops_mutex_);
  // `emplace` keeps the first stack top registered for a thread id.
  stack_tops_.emplace(thread_id, stack_top);
}

void TrawlenState::RemoveThread(uint32_t thread_id) {
  TrawlenMutexGuard guard(stack_tops_mutex_);
  stack_tops_.erase(thread_id);
}

uintptr_t TrawlenState::GetStackTop(uint32_t thread_id) {
  TrawlenMutexGuard guard(stack_tops_mutex_);
  auto it = stack_tops_.find(thread_id);
  return it == stack_tops_.end() ? 0 : it->second;
}

size_t TrawlenState::ThreadCount() {
  TrawlenMutexGuard guard(stack_tops_mutex_);
  return stack_tops_.size();
}

}  // namespace base::corvel
