// What the processor reports about itself through CPUID.
//
// Read once where needed (the clocks ask whether the time-stamp counter is
// invariant); every field is fixed for the life of the process.

#ifndef BASE_CPU_CPU_INFO_H_
#define BASE_CPU_CPU_INFO_H_

#include <cstdint>
#include <string>

namespace base {

namespace internal {

// The four registers one CPUID leaf returns.
struct CpuidRegisters {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Where `CpuInfo` reads the processor: the real instructions, or a fake in
// tests. `xgetbv` is called only when the processor reports OSXSAVE, as the
// instruction faults otherwise.
struct CpuidSource {
  CpuidRegisters (*cpuid)(uint32_t leaf, uint32_t subleaf);
  uint64_t (*xgetbv)(uint32_t index);
};

// The fields that CPUID leaf 1 EAX (the signature) encodes.
struct CpuSignature {
  int32_t type = 0;
  int32_t family = 0;
  int32_t model = 0;
  int32_t stepping = 0;
  int32_t ext_model = 0;
  int32_t ext_family = 0;
};

// Splits a signature into its fields and folds the extended model and family
// in where the vendor's numbering uses them.
CpuSignature DecodeCpuSignature(int32_t signature, bool is_genuine_intel);

}  // namespace internal

// The processor's identity and the instruction-set features usable here.
class CpuInfo {
 public:
  // Runs CPUID on the current processor.
  CpuInfo();
  // Reads through `source` instead; for tests.
  explicit CpuInfo(const internal::CpuidSource& source);

  // CPUID leaf 1 EAX.
  int32_t signature() const { return signature_; }
  int32_t type() const { return type_; }
  int32_t family() const { return family_; }
  int32_t model() const { return model_; }
  int32_t stepping() const { return stepping_; }
  int32_t ext_model() const { return ext_model_; }
  int32_t ext_family() const { return ext_family_; }

  bool has_mmx() const { return has_mmx_; }
  bool has_sse() const { return has_sse_; }
  bool has_sse2() const { return has_sse2_; }
  bool has_sse3() const { return has_sse3_; }
  bool has_ssse3() const { return has_ssse3_; }
  bool has_sse41() const { return has_sse41_; }
  bool has_sse42() const { return has_sse42_; }
  bool has_popcnt() const { return has_popcnt_; }
  // AVX only counts when the operating system saves the YMM registers.
  bool has_avx() const { return has_avx_; }
  bool has_fma3() const { return has_fma3_; }
  bool has_avx2() const { return has_avx2_; }
  bool has_aesni() const { return has_aesni_; }
  // Memory protection keys.
  bool has_pku() const { return has_pku_; }
  // The time-stamp counter runs at a constant rate in every power state
  // (also true under Hyper-V, which guarantees it).
  bool has_invariant_tsc() const { return has_invariant_tsc_; }
  // The hypervisor-present bit.
  bool is_running_in_vm() const { return is_running_in_vm_; }

  // The 12-character vendor name, e.g. "GenuineIntel".
  const std::string& vendor_name() const { return vendor_; }
  // The brand text, empty when the processor has none.
  const std::string& cpu_brand() const { return brand_; }

 private:
  void Initialize(const internal::CpuidSource& source);

  int32_t signature_ = 0;
  int32_t type_ = 0;
  int32_t family_ = 0;
  int32_t model_ = 0;
  int32_t stepping_ = 0;
  int32_t ext_model_ = 0;
  int32_t ext_family_ = 0;
  bool has_mmx_ = false;
  bool has_sse_ = false;
  bool has_sse2_ = false;
  bool has_sse3_ = false;
  bool has_ssse3_ = false;
  bool has_sse41_ = false;
  bool has_sse42_ = false;
  bool has_popcnt_ = false;
  bool has_avx_ = false;
  bool has_fma3_ = false;
  bool has_avx2_ = false;
  bool has_aesni_ = false;
  bool has_pku_ = false;
  bool has_invariant_tsc_ = false;
  bool is_running_in_vm_ = false;
  std::string vendor_ = "unknown";
  std::string brand_;
};

}  // namespace base

#endif  // BASE_CPU_CPU_INFO_H_
