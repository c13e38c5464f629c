/*
 * Tests the allow list's provider and dump-name rules, ProcessMemoryDump's naming, GUIDs,
 * background discard dump, ownership edges and resident-byte counting on Windows, and
 * MemoryDumpManager's registration, background filtering and deferred deletion. The resident-count
 * tests replace the working-set query through a test hook and the log test replaces the log
 * handler, restoring each before asserting. File-level globals let plain function pointers reach
 * each test's local vectors. Manager tests share the process singleton, so they measure counts
 * relative to the starting count and unregister what they register.
 */
#include <windows.h>

#include <psapi.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/logging/log_settings.h"
#include "base/trace_event/memory_allocator_dump.h"
#include "base/trace_event/memory_dump_allow_list.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/process_memory_dump.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Level = MemoryDumpArgs::LevelOfDetail;

MemoryDumpArgs Args(Level level) {
  MemoryDumpArgs args;
  args.level_of_detail = level;
  return args;
}

TEST(MemoryDumpAllowListTest, Providers) {
  EXPECT_TRUE(IsMemoryDumpProviderInAllowList("QuibHandleTable"));
  EXPECT_TRUE(IsMemoryDumpProviderInAllowList("SharedMemoryTracker"));
  EXPECT_TRUE(IsMemoryDumpProviderInAllowList("AutocompleteController"));
  EXPECT_TRUE(IsMemoryDumpProviderInAllowList("gpu::TextureManager"));
  EXPECT_TRUE(IsMemoryDumpProviderInAllowList("Corvel.AddressSpace"));
  EXPECT_FALSE(IsMemoryDumpProviderInAllowList("TraceLog"));
  // A leading part of a listed name is rejected, so providers match by the whole name.
  EXPECT_FALSE(IsMemoryDumpProviderInAllowList("Corvel.Address"));
  EXPECT_FALSE(IsMemoryDumpProviderInAllowList(""));
}

TEST(MemoryDumpAllowListTest, DumpNames) {
  struct Case {
    const char* name;
    bool allowed;
  };
  // "global/" with no digits is accepted, while "0x" with no digits after it, or digits without
  // "0x", is rejected; "main_threads" shows that a listed name does not match by prefix.
  const Case kCases[] = {
      {"global/1aF", true},
      {"global/1g", false},
      {"global/", true},
      {"shared_memory/0123456789abcdefABCDEF", true},
      {"shared_memory/x", false},
      {"quib/queued_ipc_channel_message/0x1a2b", true},
      {"quib/queued_ipc_channel_message/0x", false},
      {"quib/queued_ipc_channel_message/1a2b", false},
      {"quib/messages", true},
      {"quib", true},
      {"quib/other", false},
      {"corvel/partitions", true},
      {"malloc/partitions/allocator/thread_cache/main_thread", true},
      {"malloc/partitions/allocator/thread_cache/main_threads", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    // Streaming the name identifies which case failed.
    EXPECT_EQ(IsMemoryAllocatorDumpNameAllowed(c.name), c.allowed) << c.name;
  }
}

TEST(ProcessMemoryDumpTest, GuidIsTheDigestOfTokenAndName) {
  const RandomToken token(1, 2);
  // Checked first because the dump GUID is a digest of this string form of the token.
  ASSERT_EQ(token.ToString(), "00000000000000010000000000000002");
  ProcessMemoryDump dump(Args(Level::kDetailed), token);
  // SHA-1 of "00000000000000010000000000000002:quib/messages", first eight
  // bytes little-endian.
  EXPECT_EQ(dump.GetDumpId("quib/messages"), 0x4dc983b0e3b41480u);
  // The dump made by CreateAllocatorDump takes the same id that GetDumpId gives for its name.
  EXPECT_EQ(dump.CreateAllocatorDump("quib/messages")->guid(), 0x4dc983b0e3b41480u);
  EXPECT_EQ(MemoryAllocatorDumpGuid::FromString("abc"), 0x6a810647363e99a9u);
}

TEST(ProcessMemoryDumpTest, KeepsDumpsByName) {
  ProcessMemoryDump dump(Args(Level::kDetailed));
  EXPECT_EQ(dump.GetAllocatorDump("a/b"), nullptr);
  MemoryAllocatorDump* created = dump.CreateAllocatorDump("a/b");
  EXPECT_EQ(dump.GetAllocatorDump("a/b"), created);
  // A second creation of the name gives the first dump.
  EXPECT_EQ(dump.CreateAllocatorDump("a/b"), created);
  created->AddScalar("size", "bytes", 10);
  created->AddString("kind", "", "text");
  EXPECT_EQ(created->GetScalar("size"), 10u);
  // A string entry is not returned as a scalar.
  EXPECT_FALSE(created->GetScalar("kind").has_value());
  // The allocator dump takes its level of detail from the process dump's arguments.
  EXPECT_EQ(created->level_of_detail(), Level::kDetailed);

  MemoryAllocatorDump* global = dump.CreateSharedGlobalAllocatorDump(0xabc);
  // The name is "global/" followed by the GUID in lowercase hexadecimal without "0x".
  EXPECT_EQ(global->name(), "global/abc");
  // The GUID is the given value itself, not a digest of the name.
  EXPECT_EQ(global->guid(), 0xabcu);
  global->set_flags(MemoryAllocatorDump::kWeak);
  EXPECT_EQ(dump.CreateSharedGlobalAllocatorDump(0xabc), global);
  // Creating the shared dump again returns the same object and clears the weak flag set above.
  EXPECT_EQ(global->flags() & MemoryAllocatorDump::kWeak, 0u);
  EXPECT_EQ(dump.GetSharedGlobalAllocatorDump(0xabc), global);
  EXPECT_EQ(dump.GetSharedGlobalAllocatorDump(0xabd), nullptr);
}

TEST(ProcessMemoryDumpTest, BackgroundDumpsSendUnlistedNamesToOneBlackHole) {
  ProcessMemoryDump dump(Args(Level::kBackground));
  MemoryAllocatorDump* first = dump.CreateAllocatorDump("not/listed");
  MemoryAllocatorDump* second = dump.CreateAllocatorDump("also/not/listed");
  // Every name outside the allow list goes to one shared dump.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->name(), "discarded");
  EXPECT_EQ(first->guid(), dump.GetDumpId("discarded"));
  EXPECT_EQ(dump.GetAllocatorDump("not/listed"), nullptr);
  // The discard dump cannot be found by the original name or by its own name.
  EXPECT_EQ(dump.GetAllocatorDump("discarded"), nullptr);
  MemoryAllocatorDump* listed = dump.CreateAllocatorDump("quib/messages");
  EXPECT_NE(listed, first);
  EXPECT_EQ(dump.GetAllocatorDump("quib/messages"), listed);
  // Only the listed dump is counted; the discard dump is not among allocator_dumps.
  EXPECT_EQ(dump.allocator_dumps().size(), 1u);

  // The same names are entered at other levels.
  ProcessMemoryDump detailed(Args(Level::kLight));
  // At kLight the name is kept as given.
  EXPECT_EQ(detailed.CreateAllocatorDump("not/listed")->name(), "not/listed");
}

TEST(ProcessMemoryDumpTest, OverridableEdgeNeverReplacesAnEdge) {
  ProcessMemoryDump dump(Args(Level::kDetailed));
  dump.AddOverridableOwnershipEdge(1, 2, 0);
  // An existing edge, even an overridable one, is not replaced by another overridable edge.
  dump.AddOverridableOwnershipEdge(1, 3, 5);
  ASSERT_EQ(dump.ownership_edges().size(), 1u);
  EXPECT_EQ(dump.ownership_edges().at(1).target, 2u);
  EXPECT_TRUE(dump.ownership_edges().at(1).overridable);
  // An explicit edge replaces an overridable one.
  dump.AddOwnershipEdge(1, 4, 2);
  EXPECT_EQ(dump.ownership_edges().at(1).target, 4u);
  EXPECT_EQ(dump.ownership_edges().at(1).importance, 2);
  EXPECT_FALSE(dump.ownership_edges().at(1).overridable);
  dump.AddOverridableOwnershipEdge(1, 5, 0);
  // Once an explicit edge exists, an overridable one leaves it unchanged.
  EXPECT_EQ(dump.ownership_edges().at(1).target, 4u);
}

TEST(ProcessMemoryDumpTest, ResidentBytesCoverWholePages) {
  // Eight 4096-byte pages.
  const size_t kSize = 8 * 4096;
  uint8_t* const memory = static_cast<uint8_t*>(
      ::VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(memory, nullptr);
  // Writing to pages 1 and 2 makes them resident; the other six may or may not be.
  std::memset(memory + 4096, 1, 2 * 4096);
  // Two bytes across a page boundary count two pages when both are resident.
  EXPECT_EQ(ProcessMemoryDump::CountResidentBytes(memory + 4096 + 4095, 2), 2u * 4096);
  const std::optional<size_t> all = ProcessMemoryDump::CountResidentBytes(memory, kSize);
  ASSERT_TRUE(all.has_value());
  EXPECT_GE(*all, 2u * 4096);
  // Only the two written pages are certain, so the total is bounded on both sides.
  EXPECT_LE(*all, kSize);
  ::VirtualFree(memory, 0, MEM_RELEASE);
}

// The query hook takes a plain function pointer, so the recording vector is reached through this
// global.
std::vector<std::pair<uintptr_t, size_t>>* g_queries = nullptr;

// Fake query: records the first page address and page count of each call and marks the
// even-indexed pages within that call as resident.
bool RecordingQuery(void* records, size_t pages) {
  auto* info = static_cast<PSAPI_WORKING_SET_EX_INFORMATION*>(records);
  g_queries->emplace_back(reinterpret_cast<uintptr_t>(info[0].VirtualAddress), pages);
  // Parity restarts with each call, so a call for 2048 pages reports 1024 resident and a call for
  // 257 reports 129.
  for (size_t i = 0; i < pages; ++i) info[i].VirtualAttributes.Valid = (i % 2) == 0;
  return true;
}

TEST(ProcessMemoryDumpTest, ResidentCountAsksInEightMebibytePieces) {
  std::vector<std::pair<uintptr_t, size_t>> queries;
  g_queries = &queries;
  internal::SetWorkingSetQueryForTesting(&RecordingQuery);
  // A page-aligned address that is never touched, because the fake query answers for it.
  const uintptr_t base = 0x10000000;
  // One byte at a page boundary: one page.
  EXPECT_EQ(ProcessMemoryDump::CountResidentBytes(reinterpret_cast<void*>(base), 1), 4096u);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], std::make_pair(base, size_t{1}));
  // 9 MiB from mid-page: 2305 pages, asked as 2048 and 257.
  queries.clear();
  const std::optional<size_t> resident =
      ProcessMemoryDump::CountResidentBytes(reinterpret_cast<void*>(base + 100), 9 << 20);
  ASSERT_EQ(queries.size(), 2u);
  // The first request starts at the page-rounded base and covers 8 MiB, that is 2048 pages.
  EXPECT_EQ(queries[0], std::make_pair(base, size_t{2048}));
  EXPECT_EQ(queries[1], std::make_pair(base + 2048 * 4096, size_t{257}));
  // (1024 + 129) resident pages of 4096 bytes, per the fake's parity rule.
  EXPECT_EQ(resident, size_t{(1024 + 129) * 4096});
  internal::SetWorkingSetQueryForTesting(nullptr);
  g_queries = nullptr;
}

std::vector<std::string>* g_log_lines = nullptr;

// Keeps only error-level lines, cut at `message_start` so that only the message text remains.
bool CaptureLine(int severity, const char*, int, size_t message_start, const std::string& text) {
  if (severity == kLogError) g_log_lines->push_back(text.substr(message_start));
  return true;
}

TEST(ProcessMemoryDumpTest, FailedResidentCountLogsAndGivesNothing) {
  std::vector<std::string> lines;
  g_log_lines = &lines;
  const LogMessageHandler previous = GetLogMessageHandler();
  SetLogMessageHandler(&CaptureLine);
  // A query that always fails.
  internal::SetWorkingSetQueryForTesting([](void*, size_t) { return false; });
  int local = 0;
  // A failed count gives no value rather than zero.
  EXPECT_EQ(ProcessMemoryDump::CountResidentBytes(&local, sizeof(local)), std::nullopt);
  internal::SetWorkingSetQueryForTesting(nullptr);
  // Restored before the assertions below, so a failing ASSERT cannot leave the test handler
  // installed.
  SetLogMessageHandler(previous);
  g_log_lines = nullptr;
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 is a prefix test on the logged message.
  EXPECT_EQ(lines[0].rfind("CountResidentBytes failed. The resident size is invalid", 0), 0u);
}

// Counts OnMemoryDump calls, adds one allocator dump per call, returns `succeed`, and increments
// the optional counter when destroyed.
class CountingProvider : public MemoryDumpProvider {
 public:
  explicit CountingProvider(int* deleted = nullptr) : deleted_(deleted) {}
  ~CountingProvider() override {
    if (deleted_ != nullptr) ++*deleted_;
  }
  bool OnMemoryDump(const MemoryDumpArgs&, ProcessMemoryDump* dump) override {
    ++calls;
    dump->CreateAllocatorDump("quib/unknown");
    return succeed;
  }

  int calls = 0;
  bool succeed = true;

 private:
  int* const deleted_;
};

TEST(MemoryDumpManagerTest, RegistrationsAreKeptOnceAndRemoved) {
  MemoryDumpManager* manager = MemoryDumpManager::GetInstance();
  // The singleton may already hold other registrations, so counts are checked relative to this.
  const size_t count = manager->ProviderCountForTesting();
  CountingProvider provider;
  manager->RegisterDumpProvider(&provider, "QuibMessages", nullptr);
  manager->RegisterDumpProvider(&provider, "QuibMessages", nullptr);
  // The duplicate registration added no second entry.
  EXPECT_EQ(manager->ProviderCountForTesting(), count + 1);
  EXPECT_TRUE(manager->IsProviderRegistered("QuibMessages"));

  ProcessMemoryDump dump(Args(Level::kDetailed));
  EXPECT_TRUE(manager->CreateProcessDump(&dump));
  // One entry means one call, despite two registrations.
  EXPECT_EQ(provider.calls, 1);
  provider.succeed = false;
  // The same dump is reused; one failing provider makes the whole dump report false.
  EXPECT_FALSE(manager->CreateProcessDump(&dump));

  manager->UnregisterDumpProvider(&provider);
  EXPECT_EQ(manager->ProviderCountForTesting(), count);
  EXPECT_FALSE(manager->IsProviderRegistered("QuibMessages"));
  // A second unregistration changes nothing.
  manager->UnregisterDumpProvider(&provider);
  EXPECT_EQ(manager->ProviderCountForTesting(), count);
}

TEST(MemoryDumpManagerTest, BackgroundDumpsAskOnlyAllowListedProviders) {
  MemoryDumpManager* manager = MemoryDumpManager::GetInstance();
  CountingProvider listed;
  CountingProvider unlisted;
  manager->RegisterDumpProvider(&listed, "QuibHandleTable", nullptr);
  // Not in the allow list: names match as a whole, so the listed "TraceLog" would not cover it
  // either way.
  manager->RegisterDumpProvider(&unlisted, "TraceLog.ForTesting", nullptr);
  ProcessMemoryDump dump(Args(Level::kBackground));
  manager->CreateProcessDump(&dump);
  EXPECT_EQ(listed.calls, 1);
  EXPECT_EQ(unlisted.calls, 0);
  manager->UnregisterDumpProvider(&listed);
  manager->UnregisterDumpProvider(&unlisted);
}

TEST(MemoryDumpManagerTest, UnregisterAndDeleteSoonDeletesOnce) {
  MemoryDumpManager* manager = MemoryDumpManager::GetInstance();
  int deleted = 0;
  auto provider = std::make_unique<CountingProvider>(&deleted);
  manager->RegisterDumpProvider(provider.get(), "QuibMessages", nullptr);
  manager->UnregisterAndDeleteDumpProviderSoon(std::move(provider));
  // No dump held the record, so the provider is deleted during the unregistration call itself.
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(manager->IsProviderRegistered("QuibMessages"));
  // Not registered: deleted at once.
  manager->UnregisterAndDeleteDumpProviderSoon(std::make_unique<CountingProvider>(&deleted));
  EXPECT_EQ(deleted, 2);
}

}  // namespace
}  // namespace base
