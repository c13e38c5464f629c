/*
 * Ties the scanner to the allocator. Initialize stores the options and installs four quarantine
 * hooks, and EnableRoot moves roots to mode 2. From then on the free hook quarantines slots and
 * starts a cycle once the quarantine exceeds its limit. StartScan builds one shared TrawlenScan
 * and runs it on the scanner thread, on the caller, or through joining mutators. The entry hook
 * lets any thread that allocates or frees join a cycle that asks for help.
 */
#include "base/allocator/corvel/trawlen/trawlen.h"

#include <atomic>
#include <cstring>

#include "base/allocator/corvel/address_pool.h"
#include "base/allocator/corvel/crash_sites.h"
#include "base/allocator/corvel/page_allocator.h"
#include "base/allocator/corvel/slot_span.h"
#include "base/allocator/corvel/trawlen/quarantine_account.h"
#include "base/allocator/corvel/trawlen/slot_state_bitmap.h"
#include "base/allocator/corvel/trawlen/trawlen_scan.h"
#include "base/allocator/corvel/trawlen/trawlen_state.h"
#include "base/allocator/corvel/trawlen/trawlen_worker.h"
#include "base/check.h"

namespace base::corvel {
namespace {

constinit std::atomic<AllocatorThreadNameHookFunction> g_thread_name_hook{nullptr};

// Only slots in normal-bucket super pages have a state bitmap; for any other slot the hooks do
// nothing and OnFree returns false.
bool InNormalBucketSuperPage(uintptr_t slot) {
  return OffsetTableEntry(slot) == kOffsetNormalBuckets;
}

void OnEntry() {
  // A relaxed load of one byte keeps the cost small on every allocator entry when no cycle asks
  // for help.
  if (QuarantineAccount::Get().join_requested.load(std::memory_order_relaxed) & 1) {
    Trawlen::JoinCurrentScan();
  }
}

void OnAlloc(uintptr_t slot) {
  if (!InNormalBucketSuperPage(slot)) return;
  // OR with 3 sets the slot's pair to allocated whatever bits it held.
  SlotStateWord(slot)->fetch_or(kSlotAllocated << SlotStateShift(slot));
}

bool OnFree(CorvelRoot* root, SlotSpan* span, uintptr_t slot) {
  if (!InNormalBucketSuperPage(slot)) return false;
  QuarantineAccount& account = QuarantineAccount::Get();
  // The zeroed range starts past the root's extras and covers the used size less the extras.
  if (account.clear_type.load(std::memory_order_relaxed) == 1) {
    std::memset(reinterpret_cast<void*>(slot + root->extras_offset), 0,
                span->UsedSize() - root->extras_size);
  }
  const uint64_t quarantined = QuarantineValue(account.epoch.load(std::memory_order_relaxed));
  const unsigned shift = SlotStateShift(slot);
  // Only the bit that differs is cleared: 11 AND NOT (11^01) leaves 01 in an even epoch, and 11
  // AND NOT (11^10) leaves 10 in an odd one.
  const uint64_t old = SlotStateWord(slot)->fetch_and(~((kSlotAllocated ^ quarantined) << shift));
  // A slot already quarantined or free would be counted twice and could be
  // handed out twice after the sweep.
  if (((old >> shift) & 3) != kSlotAllocated) DoubleFreeCrash();
  const uint64_t slot_size = span->bucket->slot_size;
  // fetch_add returns the old total, so slot_size is added again to compare the new total with the
  // limit.
  const uint64_t size = account.quarantine_size.fetch_add(slot_size) + slot_size;
  // Checking for idle here spares a start attempt on every free while a cycle runs. StartScan's
  // compare-exchange still settles races between threads.
  if (size > account.quarantine_limit.load(std::memory_order_relaxed) &&
      account.schedule.load()->ScanAllowed() && account.scan_state.load() == kScanIdle) {
    Trawlen::StartScan(kScanOnScannerThread);
  }
  // True reports that the slot went into quarantine.
  return true;
}

}  // namespace

void Trawlen::Initialize(const TrawlenOptions& options) {
  // Options are stored before the hooks are installed, so the hooks never run with unset options.
  TrawlenState& state = TrawlenState::Instance();
  state.scan_stacks.store(options.scan_stacks);
  state.mark_nothing.store(options.mark_nothing);
  state.process_name = options.process_name;
  state.page_guard = options.page_guard;
  state.stats_sink = options.stats_sink;
  QuarantineAccount& account = QuarantineAccount::Get();
  account.joinable.store(options.joinable);
  account.clear_type.store(options.clear_on_quarantine ? 1 : 0);

  // The card map lives in the regular pool's first 2 MiB, which the pool
  // never hands out; the pools exist once any root does.
  GetMallocRoot();
  // Commits one byte per 8 KiB card; EnableRoot checks on_free, so Initialize must run first.
  CommitPagesOrDie(g_pool_locations.base[kRegularPoolHandle - 1], kCardMapSize, kReadWrite);
  g_quarantine_hooks.on_entry = &OnEntry;
  g_quarantine_hooks.on_alloc = &OnAlloc;
  g_quarantine_hooks.on_free = &OnFree;
  g_quarantine_hooks.on_super_page = &Trawlen::AddSuperPage;
}

void Trawlen::EnableRoot(CorvelRoot* root, bool scanned) {
  // The bitmap space is set aside only in roots that allow quarantine, and
  // super pages reserved before this have no committed bitmap.
  CHECK(root->quarantine_mode != 0);
  CHECK(!root->first_super_page);
  CHECK(g_quarantine_hooks.on_free);
  TrawlenState::Instance().AddRoot(root, scanned);
  // Mode 2 is only reached after the root is registered with the state.
  root->quarantine_mode = 2;
}

void Trawlen::AddSuperPage(CorvelRoot* root, uintptr_t super_page) {
  CHECK(root->quarantine_mode != 0);
  TrawlenState::Instance().AddSuperPage(root, super_page);
}

void Trawlen::StartScan(int mode) {
  QuarantineAccount& account = QuarantineAccount::Get();
  uint8_t idle = kScanIdle;
  // Only the thread that moves the state from idle to setting-up goes on; every other caller
  // returns at once.
  if (!account.scan_state.compare_exchange_strong(idle, kScanSettingUp)) return;
  // OnScanStarted advances the epoch, so epoch minus one is the epoch whose frees this cycle
  // sweeps. Example: the epoch goes from 4 to 5; the scan sweeps value 1, and frees from now on
  // get value 2.
  const uint64_t size_at_start = account.schedule.load()->OnScanStarted();

  TrawlenState& state = TrawlenState::Instance();
  TrawlenScan* const scan =
      InternalNew<TrawlenScan>(account.epoch.load() - 1, state.process_name, size_at_start,
                               state.mark_nothing.load() != 0, &account);
  // The page lists are filled before the scan is published, so any thread that joins sees complete
  // lists.
  scan->super_pages().Build();
  state.SetCurrentScan(scan);
  // Mode 1 hands the scan to the worker thread. Mode 3 marks scanning and invites mutators to
  // join. Any other value runs the whole cycle on the calling thread.
  switch (mode) {
    case kScanOnScannerThread:
      TrawlenWorker::Get().PostScan(scan);
      break;
    case kScanOnMutatorsOnly:
      account.scan_state.store(kScanScanning);
      if (account.joinable.load()) account.join_requested.store(1);
      break;
    default:
      scan->RunOnScanner();
      break;
  }
  // Drops this function's reference; Release deletes the scan when the count reaches zero.
  scan->Release();
}

void Trawlen::JoinCurrentScan() {
  TrawlenScan* const scan = TrawlenState::Instance().AcquireCurrentScan();
  // No published scan means there is no cycle to join.
  if (!scan) return;
  scan->RunOnMutator();
  // Drops the reference AcquireCurrentScan handed out.
  scan->Release();
}

void SetAllocatorThreadNameHook(AllocatorThreadNameHookFunction hook) {
  g_thread_name_hook.store(hook);
}

void AllocatorThreadNameHook(const char* name) {
  // The hook is loaded once, so a concurrent replacement is not read twice.
  if (AllocatorThreadNameHookFunction hook = g_thread_name_hook.load()) hook(name);
}

}  // namespace base::corvel
