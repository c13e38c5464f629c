// `Trawlen`, the heap scanner. In a root switched to quarantine mode 2 a
// freed slot is not reused at once but quarantined; once the quarantine
// outgrows its limit a scan cycle looks for words that still point into
// quarantined slots and frees only the slots nothing points to.
//
// Nothing in the shipped modules switches a root to mode 2, so of all this
// only the stack-top registry (scan_stack_registry.h) runs there.

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_H_

#include <cstdint>

#include "base/allocator/corvel/corvel_root.h"

namespace base::corvel {

class ScanPageGuard;
class ScanStatsSink;

// How `Trawlen::StartScan` runs a cycle.
inline constexpr int kScanOnScannerThread = 1;
inline constexpr int kScanOnMutatorsOnly = 3;
inline constexpr int kScanOnCallingThread = 0;

// What an embedder chooses before it switches roots to mode 2.
struct TrawlenOptions {
  bool joinable = false;
  bool scan_stacks = false;
  bool mark_nothing = false;
  // Zero slots when they are quarantined rather than in the clear phase.
  bool clear_on_quarantine = false;
  const char* process_name = nullptr;
  ScanPageGuard* page_guard = nullptr;
  ScanStatsSink* stats_sink = nullptr;
};

class Trawlen {
 public:
  // Applies `options`, commits the quarantine card map and installs the
  // allocator's quarantine hooks. Call once, before `EnableRoot`.
  static void Initialize(const TrawlenOptions& options);

  // Switches `root`, initialised with quarantine allowed and still without
  // super pages, to mode 2; `scanned` roots are searched for pointers,
  // the others only have their quarantine swept.
  static void EnableRoot(CorvelRoot* root, bool scanned);

  // Registers a fresh super page of a mode-2 root.
  static void AddSuperPage(CorvelRoot* root, uintptr_t super_page);

  // Starts a cycle unless one is under way.
  static void StartScan(int mode);

  // Lets the calling thread take part in the current cycle.
  static void JoinCurrentScan();
};

// The allocator's thread-naming hook; none is installed by the library.
using AllocatorThreadNameHookFunction = void (*)(const char* name);
void SetAllocatorThreadNameHook(AllocatorThreadNameHookFunction hook);
void AllocatorThreadNameHook(const char* name);

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_H_
