/*
 * Checks the dump services: the guid derivation, name lookup, global dumps, ownership edges, the
 * trap on a duplicate name, and the page-wise count of resident bytes over memory from
 * `VirtualAlloc`.
 */
#include "base/memory/shared_memory/memory_dump_services.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(MemoryDumpServicesTest, GuidIsTheDigestsFirstEightBytesLittleEndian) {
  // The expected value is the first eight digest bytes of "abc", with the first byte lowest.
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
  // Differs from the plain-name guid because the process id is hashed in front of the name.
  EXPECT_NE(created->guid(), MemoryAllocatorDumpGuid::FromString("a/b"));

  dump.AddOwnershipEdge(created->guid(), global->guid(), 2);
  ASSERT_EQ(dump.ownership_edges().size(), 1u);
  EXPECT_EQ(dump.ownership_edges()[0].importance, 2);

  // The second creation of "a/b" fails the `CHECK` on insertion.
  EXPECT_TRAP(dump.CreateAllocatorDump("a/b"));
}

TEST(MemoryDumpServicesTest, ResidentBytesCoverWholePages) {
  const size_t kSize = 8 * 4096;
  uint8_t* const memory = static_cast<uint8_t*>(
      ::VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(memory, nullptr);
  // Writing to pages 1 and 2 makes them resident. The other six pages are committed but untouched,
  // so they may or may not be resident.
  std::memset(memory + 4096, 1, 2 * 4096);
  // Two bytes across a page boundary count two pages when both are resident.
  const std::optional<size_t> across =
      ProcessMemoryDump::CountResidentBytesInSharedMemory(memory + 4096 + 4095, 2);
  ASSERT_TRUE(across.has_value());
  EXPECT_EQ(*across, 2u * 4096);
  const std::optional<size_t> all =
      ProcessMemoryDump::CountResidentBytesInSharedMemory(memory, kSize);
  ASSERT_TRUE(all.has_value());
  // The whole range counts at least the two written pages and at most all eight.
  EXPECT_GE(*all, 2u * 4096);
  EXPECT_LE(*all, kSize);
  ::VirtualFree(memory, 0, MEM_RELEASE);
}

}  // namespace
}  // namespace base
