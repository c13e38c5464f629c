// The CPU features the allocator cares about (`AllocatorCpuFeatures`): the
// scanner picks its vector width from them and the allocator clock asks
// whether the time-stamp counter is invariant.

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_CPU_FEATURES_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_CPU_FEATURES_H_

namespace base::corvel {

// One reading of cpuid (and XGETBV for AVX).
struct AllocatorCpuFeatures {
  bool sse = false;
  bool sse2 = false;
  bool sse3 = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool sse42 = false;
  bool popcnt = false;
  bool aes = false;
  bool fma3 = false;
  bool hypervisor = false;
  bool avx = false;
  bool avx2 = false;
  bool invariant_tsc = false;

  // Reads the processor's features.
  void Fill();

  // The process's record, filled once.
  static const AllocatorCpuFeatures& Get();
};

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_CPU_FEATURES_H_
