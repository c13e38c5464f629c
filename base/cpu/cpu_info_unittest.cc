/*
 * Tests signature decoding against a table and CpuInfo against a fake processor whose CPUID leaves
 * are a map. Since CpuidSource holds plain function pointers, FakeCpuid and FakeXgetbv reach the
 * fake through the global g_fake, which ReadFake points at it only while CpuInfo is constructed; a
 * count of XGETBV calls lets tests check when that instruction may run. A final test reads the
 * real processor.
 */
#include "base/cpu/cpu_info.h"

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace base {
namespace {

using internal::CpuidRegisters;
using internal::CpuSignature;
using internal::DecodeCpuSignature;

TEST(DecodeCpuSignatureTest, FoldsExtendedFieldsByFamilyAndVendor) {
  struct Case {
    int32_t signature;
    bool intel;
    CpuSignature expected;  // type, family, model, stepping, ext_model, ext_family
  };
  // Case 0x0FF30543 has family 5, so its set high bits leave both extended fields at 0; 0x00003652
  // puts 3 into bits 12 and 13.
  const Case kCases[] = {
      // Intel family 6: the extended model is the high nibble of the model.
      {0x000906EA, true, {0, 6, 158, 10, 9, 0}},
      // Family 6 from another vendor keeps the plain model.
      {0x000906EA, false, {0, 6, 14, 10, 0, 0}},
      // Family 15 adds the extended family, for any vendor.
      {0x00870F10, false, {0, 23, 113, 0, 7, 8}},
      {0x00A20F12, true, {0, 25, 33, 2, 2, 10}},
      {0x00000F29, true, {0, 15, 2, 9, 0, 0}},
      // Other families ignore both extended fields.
      {0x0FF30543, true, {0, 5, 4, 3, 0, 0}},
      // The processor type sits in bits 12 and 13.
      {0x00003652, true, {3, 6, 5, 2, 0, 0}},
      {0, true, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.signature << " intel " << c.intel);
    const CpuSignature got = DecodeCpuSignature(c.signature, c.intel);
    EXPECT_EQ(got.type, c.expected.type);
    EXPECT_EQ(got.family, c.expected.family);
    EXPECT_EQ(got.model, c.expected.model);
    EXPECT_EQ(got.stepping, c.expected.stepping);
    EXPECT_EQ(got.ext_model, c.expected.ext_model);
    EXPECT_EQ(got.ext_family, c.expected.ext_family);
  }
}

// A processor described by its CPUID leaves; absent leaves read as zeros.
struct FakeCpu {
  std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters> leaves;
  uint64_t xcr0 = 0;
  int xgetbv_calls = 0;
};

FakeCpu* g_fake = nullptr;

CpuidRegisters FakeCpuid(uint32_t leaf, uint32_t subleaf) {
  auto it = g_fake->leaves.find({leaf, subleaf});
  // A leaf missing from the map reads as all zeros.
  return it == g_fake->leaves.end() ? CpuidRegisters{} : it->second;
}

uint64_t FakeXgetbv(uint32_t index) {
  ++g_fake->xgetbv_calls;
  // Only index 0 returns the modelled XCR0; other indexes read 0.
  return index == 0 ? g_fake->xcr0 : 0;
}

// Three registers' worth of text, as CPUID returns names.
CpuidRegisters Text12(const char* text, uint32_t eax = 0) {
  uint32_t words[3];
  // Copies exactly 12 bytes, so callers pass 12-byte names, padding shorter ones with explicit
  // zeros.
  std::memcpy(words, text, 12);
  return {eax, words[0], words[1], words[2]};
}

// "GenuineIntel" is returned as EBX, EDX, ECX.
CpuidRegisters VendorLeaf(const char* vendor, uint32_t max_leaf) {
  const CpuidRegisters text = Text12(vendor);
  // Reorders the words so that CpuInfo, reading EBX, EDX, ECX, gets the name back in order.
  return {max_leaf, text.ebx, text.edx, text.ecx};
}

void SetBrand(FakeCpu* cpu, const char* brand) {
  // Zero-filled to 48 bytes so a shorter brand ends in zeros, which CpuInfo cuts off; the text
  // must be at most 48 bytes.
  char bytes[48] = {};
  std::memcpy(bytes, brand, std::strlen(brand));
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t w[4];
    std::memcpy(w, bytes + 16 * i, 16);
    // Each leaf from 0x80000002 carries the next 16 bytes as EAX, EBX, ECX, EDX.
    cpu->leaves[{0x80000002 + i, 0}] = {w[0], w[1], w[2], w[3]};
  }
}

CpuInfo ReadFake(FakeCpu* cpu) {
  g_fake = cpu;
  CpuInfo info(internal::CpuidSource{&FakeCpuid, &FakeXgetbv});
  g_fake = nullptr;
  return info;
}

// Bits 26, 27 and 28 are the XSAVE, OSXSAVE and AVX bits that CpuInfo requires together.
constexpr uint32_t kAllLeaf1Ecx = (1u << 0) | (1u << 9) | (1u << 12) | (1u << 19) | (1u << 20) |
                                  (1u << 23) | (1u << 25) | (1u << 26) | (1u << 27) | (1u << 28);
constexpr uint32_t kAllLeaf1Edx = (1u << 23) | (1u << 25) | (1u << 26);

FakeCpu ModernIntel() {
  FakeCpu cpu;
  cpu.leaves[{0, 0}] = VendorLeaf("GenuineIntel", 0x16);
  cpu.leaves[{1, 0}] = {0x000906EA, 0, kAllLeaf1Ecx, kAllLeaf1Edx};
  cpu.leaves[{7, 0}] = {0, 1u << 5, 1u << 3, 0};
  cpu.leaves[{0x80000000, 0}] = {0x80000008, 0, 0, 0};
  cpu.leaves[{0x80000007, 0}] = {0, 0, 0, 1u << 8};
  SetBrand(&cpu, "Fake(R) Core(TM) CPU @ 3.60GHz");
  // 0x7 sets bits 1 and 2, so the 0x6 check passes.
  cpu.xcr0 = 0x7;
  return cpu;
}

TEST(CpuInfoTest, ReadsEveryFieldOfAModernProcessor) {
  FakeCpu cpu = ModernIntel();
  const CpuInfo info = ReadFake(&cpu);
  EXPECT_EQ(info.vendor_name(), "GenuineIntel");
  EXPECT_EQ(info.cpu_brand(), "Fake(R) Core(TM) CPU @ 3.60GHz");
  EXPECT_EQ(info.signature(), 0x000906EA);
  EXPECT_EQ(info.family(), 6);
  EXPECT_EQ(info.model(), 158);
  EXPECT_EQ(info.stepping(), 10);
  EXPECT_EQ(info.ext_model(), 9);
  EXPECT_TRUE(info.has_mmx());
  EXPECT_TRUE(info.has_sse());
  EXPECT_TRUE(info.has_sse2());
  EXPECT_TRUE(info.has_sse3());
  EXPECT_TRUE(info.has_ssse3());
  EXPECT_TRUE(info.has_sse41());
  EXPECT_TRUE(info.has_sse42());
  EXPECT_TRUE(info.has_popcnt());
  EXPECT_TRUE(info.has_avx());
  EXPECT_TRUE(info.has_fma3());
  EXPECT_TRUE(info.has_avx2());
  EXPECT_TRUE(info.has_aesni());
  EXPECT_TRUE(info.has_pku());
  EXPECT_TRUE(info.has_invariant_tsc());
  EXPECT_FALSE(info.is_running_in_vm());
}

TEST(CpuInfoTest, AvxNeedsTheOperatingSystemToSaveYmm) {
  struct Case {
    uint32_t ecx_clear;  // bits removed from leaf 1 ECX
    uint64_t xcr0;
    bool avx;
    int xgetbv_calls;
  };
  const Case kCases[] = {
      {0, 0x7, true, 1},         {0, 0x3, false, 1},  // AVX state not saved
      {0, 0x5, false, 1},                             // SSE state not saved
      {1u << 28, 0x7, false, 0},                      // no AVX
      {1u << 26, 0x7, false, 0},                      // no XSAVE
      {1u << 27, 0x7, false, 0},                      // no OSXSAVE: XGETBV would fault
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.ecx_clear << " xcr0 " << c.xcr0);
    FakeCpu cpu = ModernIntel();
    cpu.leaves[{1, 0}].ecx &= ~c.ecx_clear;
    cpu.xcr0 = c.xcr0;
    const CpuInfo info = ReadFake(&cpu);
    EXPECT_EQ(info.has_avx(), c.avx);
    EXPECT_EQ(info.has_avx2(), c.avx);  // leaf 7 reports AVX2 throughout
    EXPECT_EQ(cpu.xgetbv_calls, c.xgetbv_calls);
  }
}

TEST(CpuInfoTest, OlderProcessorWithoutLeaf7OrBrand) {
  FakeCpu cpu;
  cpu.leaves[{0, 0}] = VendorLeaf("AuthenticAMD", 5);
  // 0x00000F48 decodes as family 15 with no extended family and model 4; an ECX of 0 clears SSE3
  // and the AVX bits.
  cpu.leaves[{1, 0}] = {0x00000F48, 0, 0, kAllLeaf1Edx};
  // Leaf 7 exists on the fake but lies beyond the reported maximum.
  cpu.leaves[{7, 0}] = {0, 1u << 5, 1u << 3, 0};
  // An extended maximum of 0x80000001 is below both 0x80000004 and 0x80000007, so neither the
  // brand nor the counter leaf is read.
  cpu.leaves[{0x80000000, 0}] = {0x80000001, 0, 0, 0};
  SetBrand(&cpu, "never read");
  const CpuInfo info = ReadFake(&cpu);
  EXPECT_EQ(info.vendor_name(), "AuthenticAMD");
  EXPECT_EQ(info.cpu_brand(), "");
  EXPECT_EQ(info.family(), 15);
  EXPECT_EQ(info.model(), 4);
  EXPECT_TRUE(info.has_sse2());
  EXPECT_FALSE(info.has_sse3());
  EXPECT_FALSE(info.has_avx2());
  EXPECT_FALSE(info.has_pku());
  EXPECT_FALSE(info.has_invariant_tsc());
}

TEST(CpuInfoTest, NoStandardLeavesLeavesDefaults) {
  FakeCpu cpu;
  // A maximum standard leaf of 0 keeps leaf 1 unread even though the fake defines it.
  cpu.leaves[{0, 0}] = VendorLeaf("GenuineIntel", 0);
  cpu.leaves[{1, 0}] = {0x000906EA, 0, kAllLeaf1Ecx, kAllLeaf1Edx};
  const CpuInfo info = ReadFake(&cpu);
  EXPECT_EQ(info.vendor_name(), "GenuineIntel");
  EXPECT_EQ(info.signature(), 0);
  EXPECT_EQ(info.family(), 0);
  EXPECT_FALSE(info.has_sse2());
  EXPECT_FALSE(info.has_avx());
  EXPECT_EQ(cpu.xgetbv_calls, 0);
}

TEST(CpuInfoTest, HyperVGuestHasInvariantTsc) {
  struct Case {
    bool vm_bit;
    const char* hypervisor;
    bool invariant;
  };
  const Case kCases[] = {
      {true, "Microsoft Hv", true},
      {true, "KVMKVMKVM\0\0\0", false},
      {false, "Microsoft Hv", false},  // leaf 0x40000000 is only asked of a guest
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hypervisor);
    FakeCpu cpu = ModernIntel();
    // Removing leaf 0x80000007 leaves the counter flag false, so only the hypervisor fallback can
    // set it.
    cpu.leaves.erase({0x80000007, 0});
    if (c.vm_bit) cpu.leaves[{1, 0}].ecx |= 1u << 31;
    // The name lands in EBX, ECX and EDX, the registers CpuInfo compares.
    cpu.leaves[{0x40000000, 0}] = Text12(c.hypervisor, 0x40000006);
    const CpuInfo info = ReadFake(&cpu);
    EXPECT_EQ(info.is_running_in_vm(), c.vm_bit);
    EXPECT_EQ(info.has_invariant_tsc(), c.invariant);
  }
}

TEST(CpuInfoTest, BrandFillingAllFortyEightBytes) {
  FakeCpu cpu = ModernIntel();
  // With no zero among the 48 bytes, the whole text is kept.
  const std::string brand(48, 'B');
  SetBrand(&cpu, brand.c_str());
  EXPECT_EQ(ReadFake(&cpu).cpu_brand(), brand);
}

TEST(CpuInfoTest, RealProcessorLooksSane) {
  // Reads the processor running the test, so only general properties are checked rather than exact
  // values.
  const CpuInfo info;
  // Every x86-64 processor has SSE2 and a 12-character vendor.
  EXPECT_TRUE(info.has_sse2());
  EXPECT_EQ(info.vendor_name().size(), 12u);
  EXPECT_NE(info.signature(), 0);
  EXPECT_GE(info.family(), 6);
  if (info.has_avx2()) {
    EXPECT_TRUE(info.has_avx());
  }
}

}  // namespace
}  // namespace base
