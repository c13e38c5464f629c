// A DLL built on the foundation, whose heap calls the tests count: loaded,
// run, unloaded and loaded again by allocator_shim_dll_unittest.cc.

#include "base/allocator/shim/shim_probe.h"

extern "C" __declspec(dllexport) void ShimProbeRun(
    base::allocator_shim::test::ShimProbeReport* report) {
  base::allocator_shim::test::RunShimProbe(report);
}
