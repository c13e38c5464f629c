#include "base/allocator/corvel/trawlen/cpu_features.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>

namespace base::corvel {
namespace {

struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidResult Cpuid(uint32_t leaf) {
  CpuidResult r;
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

// Needs its own target: the rest of the library is built for plain x86-64.
__attribute__((target("xsave"))) uint64_t ReadXcr0() { return _xgetbv(0); }

}  // namespace

void AllocatorCpuFeatures::Fill() {
  *this = AllocatorCpuFeatures();
  const uint32_t max_leaf = Cpuid(0).eax;
  if (max_leaf < 1) return;
  const CpuidResult leaf1 = Cpuid(1);
  sse = leaf1.edx & (1u << 25);
  sse2 = leaf1.edx & (1u << 26);
  sse3 = leaf1.ecx & (1u << 0);
  ssse3 = leaf1.ecx & (1u << 9);
  fma3 = leaf1.ecx & (1u << 12);
  sse41 = leaf1.ecx & (1u << 19);
  sse42 = leaf1.ecx & (1u << 20);
  popcnt = leaf1.ecx & (1u << 23);
  aes = leaf1.ecx & (1u << 25);
  hypervisor = leaf1.ecx & (1u << 31);
  // XSAVE, OSXSAVE and AVX, and the OS saves the XMM and YMM state.
  constexpr uint32_t kAvxBits = 7u << 26;
  if ((leaf1.ecx & kAvxBits) == kAvxBits) avx = (ReadXcr0() & 6) == 6;
  if (avx && max_leaf >= 7) avx2 = Cpuid(7).ebx & (1u << 5);

  if (Cpuid(0x80000000).eax >= 0x80000007) {
    invariant_tsc = Cpuid(0x80000007).edx & (1u << 8);
  }
  if (!invariant_tsc && hypervisor) {
    // Microsoft's hypervisor keeps the counter invariant for its guests.
    const CpuidResult hv = Cpuid(0x40000000);
    invariant_tsc = hv.ebx == 0x7263694D && hv.ecx == 0x666F736F && hv.edx == 0x76482074;
  }
}

const AllocatorCpuFeatures& AllocatorCpuFeatures::Get() {
  static const AllocatorCpuFeatures features = [] {
    AllocatorCpuFeatures f;
    f.Fill();
    return f;
  }();
  return features;
}

}  // namespace base::corvel
