/*
 * Reads processor identity and feature flags through a CpuidSource, either the real CPUID and
 * XGETBV instructions or injected functions. Initialize asks leaf 0 for the vendor and highest
 * standard leaf, reads leaves 1 and 7 only as far as that maximum allows, and reads extended
 * leaves only as far as leaf 0x80000000 reports; DecodeCpuSignature splits leaf 1's signature into
 * family, model and stepping. Every field not reached keeps its default.
 */
#include "base/cpu/cpu_info.h"

#include <cpuid.h>

#include <cstring>
#include <initializer_list>

namespace base {
namespace internal {

// Example: 0x000906EA gives stepping 10, model 14, family 6 and extended model 9; flagged as
// Intel, family 6 makes the model 14 + (9 << 4) = 158, while for another vendor the model stays 14
// and the extended model is cleared.
CpuSignature DecodeCpuSignature(int32_t signature, bool is_genuine_intel) {
  const uint32_t bits = static_cast<uint32_t>(signature);
  CpuSignature result;
  result.type = (bits >> 12) & 0x3;
  result.stepping = bits & 0xF;
  result.model = (bits >> 4) & 0xF;
  result.family = (bits >> 8) & 0xF;
  result.ext_model = (bits >> 16) & 0xF;
  if (result.family == 6) {
    if (is_genuine_intel) {
      result.model += result.ext_model << 4;
    } else {
      result.ext_model = 0;
    }
  } else if (result.family == 15) {
    // Family 15 folds in the extended family for any vendor: 0x00870F10 gives family 15 + 8 = 23
    // and model 1 + (7 << 4) = 113.
    result.ext_family = (bits >> 20) & 0xFF;
    result.family += result.ext_family;
    result.model += result.ext_model << 4;
  } else {
    result.ext_model = 0;
  }
  return result;
}

}  // namespace internal

using internal::CpuidRegisters;

namespace {

CpuidRegisters RunCpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidRegisters registers;
  __cpuid_count(leaf, subleaf, registers.eax, registers.ebx, registers.ecx, registers.edx);
  return registers;
}

uint64_t RunXgetbv(uint32_t index) {
  uint32_t eax;
  uint32_t edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(index));
  // XGETBV returns the register's high half in EDX and its low half in EAX.
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

bool Bit(uint32_t value, int bit) { return (value >> bit) & 1; }

// The register bytes in the order given, as text.
std::string RegisterText(std::initializer_list<uint32_t> registers) {
  std::string text;
  for (uint32_t value : registers) {
    char bytes[4];
    // Copying in host byte order yields the characters in the order the processor packed them;
    // leaf 0 spreads the vendor name over EBX, EDX, ECX, hence that argument order below.
    std::memcpy(bytes, &value, sizeof(bytes));
    text.append(bytes, sizeof(bytes));
  }
  return text;
}

}  // namespace

CpuInfo::CpuInfo() : CpuInfo(internal::CpuidSource{&RunCpuid, &RunXgetbv}) {}

CpuInfo::CpuInfo(const internal::CpuidSource& source) { Initialize(source); }

void CpuInfo::Initialize(const internal::CpuidSource& source) {
  const CpuidRegisters leaf0 = source.cpuid(0, 0);
  const uint32_t max_leaf = leaf0.eax;
  vendor_ = RegisterText({leaf0.ebx, leaf0.edx, leaf0.ecx});

  // With a maximum leaf of 0, leaf 1 is never read and the signature and every feature flag stay
  // at their defaults.
  if (max_leaf > 0) {
    const CpuidRegisters leaf1 = source.cpuid(1, 0);
    signature_ = static_cast<int32_t>(leaf1.eax);
    const internal::CpuSignature decoded =
        internal::DecodeCpuSignature(signature_, vendor_ == "GenuineIntel");
    type_ = decoded.type;
    family_ = decoded.family;
    model_ = decoded.model;
    stepping_ = decoded.stepping;
    ext_model_ = decoded.ext_model;
    ext_family_ = decoded.ext_family;

    has_mmx_ = Bit(leaf1.edx, 23);
    has_sse_ = Bit(leaf1.edx, 25);
    has_sse2_ = Bit(leaf1.edx, 26);
    has_sse3_ = Bit(leaf1.ecx, 0);
    has_ssse3_ = Bit(leaf1.ecx, 9);
    has_fma3_ = Bit(leaf1.ecx, 12);
    has_sse41_ = Bit(leaf1.ecx, 19);
    has_sse42_ = Bit(leaf1.ecx, 20);
    has_popcnt_ = Bit(leaf1.ecx, 23);
    has_aesni_ = Bit(leaf1.ecx, 25);
    is_running_in_vm_ = Bit(leaf1.ecx, 31);

    // XSAVE, OSXSAVE and AVX; only then may XGETBV run, and the operating
    // system must save both the SSE (bit 1) and the AVX (bit 2) state.
    constexpr uint32_t kAvxBits = (1u << 26) | (1u << 27) | (1u << 28);
    // The && stops before xgetbv whenever one of the three bits is missing, so the instruction
    // never runs without OSXSAVE; 0x6 selects XCR0 bits 1 and 2.
    has_avx_ = (leaf1.ecx & kAvxBits) == kAvxBits && (source.xgetbv(0) & 0x6) == 0x6;

    if (max_leaf >= 7) {
      const CpuidRegisters leaf7 = source.cpuid(7, 0);
      // AVX2 also requires has_avx_, so it is false whenever the operating system does not save
      // the AVX state.
      has_avx2_ = has_avx_ && Bit(leaf7.ebx, 5);
      has_pku_ = Bit(leaf7.ecx, 3);
    }
  }

  const uint32_t max_extended_leaf = source.cpuid(0x80000000, 0).eax;
  if (max_extended_leaf >= 0x80000004) {
    std::string brand;
    for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
      const CpuidRegisters r = source.cpuid(leaf, 0);
      brand += RegisterText({r.eax, r.ebx, r.ecx, r.edx});
    }
    // The 48 bytes from the three leaves are cut at the first zero; when there is none, find
    // returns npos and substr keeps all 48.
    brand_ = brand.substr(0, brand.find('\0'));
  }
  if (max_extended_leaf >= 0x80000007) {
    has_invariant_tsc_ = Bit(source.cpuid(0x80000007, 0).edx, 8);
  }

  // Hyper-V keeps the counter invariant for its guests even where the
  // virtual processor does not say so.
  if (!has_invariant_tsc_ && is_running_in_vm_) {
    const CpuidRegisters hypervisor = source.cpuid(0x40000000, 0);
    // Only the 12 bytes of EBX, ECX and EDX are compared; EAX plays no part.
    has_invariant_tsc_ = RegisterText({hypervisor.ebx, hypervisor.ecx, hypervisor.edx}) ==
                         std::string("Microsoft Hv", 12);
  }
}

}  // namespace base
