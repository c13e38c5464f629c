/*
 * Tests the tracker with real unsafe regions. Two mappings of one region must give a single local
 * node with two scalars, a global node and one ownership edge, and the node must disappear once
 * the mappings are gone. A full dump through the manager must also include the region, which shows
 * the tracker is registered.
 */
#include "base/memory/shared_memory/shared_memory_tracker.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/memory/shared_memory/unsafe_shared_region.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/process_memory_dump.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Formats the guid as lowercase hex after "global/"; the 32-byte buffer holds those 7 characters,
// up to 16 digits and the terminator.
std::string GlobalName(uint64_t guid) {
  char name[32];
  std::snprintf(name, sizeof(name), "global/%" PRIx64, guid);
  return name;
}

TEST(SharedMemoryTrackerTest, RegionAppearsOnceForAllItsMappings) {
  UnsafeSharedRegion region = UnsafeSharedRegion::Create(10000);
  ASSERT_TRUE(region.IsValid());
  const std::string name = SharedMemoryTracker::GetDumpName(region.GetGuid());
  EXPECT_EQ(name, "shared_memory/" + region.GetGuid().ToString());
  {
    WritableSharedMapping first = region.Map();
    // A second view of the same region at a different address has the same guid, which exercises
    // the skip of duplicate names.
    WritableSharedMapping second = region.MapAt(0, 100);
    ASSERT_TRUE(first.IsValid() && second.IsValid());
    // Touch one page so that something is resident.
    static_cast<uint8_t*>(first.memory())[0] = 1;

    ProcessMemoryDump dump{MemoryDumpArgs()};
    EXPECT_TRUE(SharedMemoryTracker::GetInstance()->OnMemoryDump(dump.dump_args(), &dump));
    const MemoryAllocatorDump* local = dump.GetAllocatorDump(name);
    ASSERT_NE(local, nullptr);
    // One entry of each kind: the second mapping found the dump made.
    ASSERT_EQ(local->entries().size(), 2u);
    const uint64_t virtual_size = local->GetScalar("virtual_size").value();
    // The reported mapping depends on which address is lower, so either size is accepted.
    EXPECT_TRUE(virtual_size == first.mapped_size() || virtual_size == second.mapped_size());
    const uint64_t size = local->GetScalar("size").value();
    EXPECT_LE(size, virtual_size);
    EXPECT_EQ(size % 4096, 0u);

    const uint64_t global_guid = MemoryAllocatorDumpGuid::FromString(name);
    const MemoryAllocatorDump* global = dump.GetAllocatorDump(GlobalName(global_guid));
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->guid(), global_guid);
    EXPECT_EQ(global->GetScalar("size"), size);

    int edges = 0;
    // Only edges that start at the local node are counted.
    for (const auto& [source, edge] : dump.ownership_edges()) {
      if (edge.source != local->guid()) continue;
      ++edges;
      EXPECT_EQ(edge.target, global_guid);
      EXPECT_EQ(edge.importance, 0);
    }
    EXPECT_EQ(edges, 1);
  }
  // Unmapped regions are forgotten.
  ProcessMemoryDump dump{MemoryDumpArgs()};
  // Both mappings are out of scope here, so the region must no longer be reported.
  SharedMemoryTracker::GetInstance()->OnMemoryDump(dump.dump_args(), &dump);
  EXPECT_EQ(dump.GetAllocatorDump(name), nullptr);
}

TEST(SharedMemoryTrackerTest, TrackerIsARegisteredDumpProvider) {
  UnsafeSharedRegion region = UnsafeSharedRegion::Create(100);
  WritableSharedMapping mapping = region.Map();
  ASSERT_TRUE(mapping.IsValid());
  EXPECT_TRUE(MemoryDumpManager::GetInstance()->IsProviderRegistered("SharedMemoryTracker"));
  ProcessMemoryDump dump{MemoryDumpArgs()};
  // Going through the manager shows that the tracker's own registration makes the region appear.
  EXPECT_TRUE(MemoryDumpManager::GetInstance()->CreateProcessDump(&dump));
  EXPECT_NE(dump.GetAllocatorDump(SharedMemoryTracker::GetDumpName(region.GetGuid())), nullptr);
}

}  // namespace
}  // namespace base
