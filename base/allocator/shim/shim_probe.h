// Heap operations of every kind a module makes, run under a counting
// dispatch table, to show that each reaches the shim. Compiled into the
// tests and into a test DLL, so that both kinds of module are checked.

#ifndef BASE_ALLOCATOR_SHIM_SHIM_PROBE_H_
#define BASE_ALLOCATOR_SHIM_SHIM_PROBE_H_

#include <cstdint>

#include "base/allocator/shim/counting_dispatch_for_testing.h"

namespace base::allocator_shim::test {

inline constexpr int kMaxProbeOperations = 24;

// What one operation did.
struct ShimProbeOperation {
  char name[32];
  // The slot calls it made.
  uint32_t calls[kSlotCount];
  // Bit n: slot n must have been called at least once.
  uint32_t expected_slots;
  // The operation's own checks held: its blocks lie in Corvel's pools and
  // hold what they should.
  bool ok;
};

// Plain data, written by the module that ran the probe.
struct ShimProbeReport {
  int operation_count;
  ShimProbeOperation operations[kMaxProbeOperations];
};

// Runs every operation of the probe in this module.
void RunShimProbe(ShimProbeReport* report);

}  // namespace base::allocator_shim::test

// The export of the test DLL, with the signature of `RunShimProbe`.
using ShimProbeRunFunction = void(base::allocator_shim::test::ShimProbeReport*);
inline constexpr char kShimProbeRunExport[] = "ShimProbeRun";

#endif  // BASE_ALLOCATOR_SHIM_SHIM_PROBE_H_
