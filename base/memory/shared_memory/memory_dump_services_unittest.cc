#include "base/memory/shared_memory/memory_dump_services.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

std::string Sha1Hex(const std::string& text) {
  uint8_t digest[20];
  internal::Sha1(text.data(), text.size(), digest);
  std::string hex;
  for (uint8_t byte : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

TEST(MemoryDumpServicesTest, Sha1MatchesKnownDigests) {
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 56 bytes: the length no longer fits the first padding block.
  EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(Sha1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(MemoryDumpServicesTest, GuidIsTheDigestsFirstEightBytesLittleEndian) {
  EXPECT_EQ(MemoryAllocatorDumpGuid::FromString("abc"), 0x6a810647363e99a9u);
}

TEST(MemoryDumpServicesTest, ProcessDumpKeepsDumpsByName) {
  ProcessMemoryDump dump{MemoryDumpArgs()};
  EXPECT_EQ(dump.GetAllocatorDump("a/b"), nullptr);
  MemoryAllocatorDump* created = dump.CreateAllocatorDump("a/b");
  EXPECT_EQ(dump.GetAllocatorDump("a/b"), created);
  created->AddScalar("size", "bytes", 10);
  EXPECT_EQ(created->GetScalar("size"), 10u);
  EXPECT_FALSE(created->GetScalar("other").has_value());

  MemoryAllocatorDump* global = dump.CreateSharedGlobalAllocatorDump(0xabc);
  EXPECT_EQ(global->name(), "global/abc");
  EXPECT_EQ(global->guid(), 0xabcu);
  EXPECT_EQ(dump.CreateSharedGlobalAllocatorDump(0xabc), global);
  EXPECT_NE(created->guid(), MemoryAllocatorDumpGuid::FromString("a/b"));

  dump.AddOwnershipEdge(created->guid(), global->guid(), 2);
  ASSERT_EQ(dump.ownership_edges().size(), 1u);
  EXPECT_EQ(dump.ownership_edges()[0].importance, 2);

  EXPECT_TRAP(dump.CreateAllocatorDump("a/b"));
}

TEST(MemoryDumpServicesTest, ResidentBytesCoverWholePages) {
  const size_t kSize = 8 * 4096;
  uint8_t* const memory = static_cast<uint8_t*>(
      ::VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(memory, nullptr);
  std::memset(memory + 4096, 1, 2 * 4096);
  // Two bytes across a page boundary count two pages when both are resident.
  const std::optional<size_t> across =
      ProcessMemoryDump::CountResidentBytesInSharedMemory(memory + 4096 + 4095, 2);
  ASSERT_TRUE(across.has_value());
  EXPECT_EQ(*across, 2u * 4096);
  const std::optional<size_t> all =
      ProcessMemoryDump::CountResidentBytesInSharedMemory(memory, kSize);
  ASSERT_TRUE(all.has_value());
  EXPECT_GE(*all, 2u * 4096);
  EXPECT_LE(*all, kSize);
  ::VirtualFree(memory, 0, MEM_RELEASE);
}

}  // namespace
}  // namespace base
