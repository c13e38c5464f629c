/*
 * Implements the memory-dump pieces. Guids are built from SHA-1 digests, and a process dump owns
 * its allocator dumps by name and records ownership edges between guids. Resident bytes of a view
 * are measured page by page through the working-set query. The manager is a never-destroyed
 * singleton: providers are registered and copied under its lock, then asked outside it.
 */
#include "base/memory/shared_memory/memory_dump_services.h"

#include <psapi.h>
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/check.h"
#include "base/hash/digest.h"

namespace base {
namespace {

constexpr size_t kPageSize = 4096;

}  // namespace

uint64_t MemoryAllocatorDumpGuid::FromString(const std::string& text) {
  const Sha1Digest digest = ComputeSha1(text);
  uint64_t guid = 0;
  // Walks the bytes from index 7 down to 0, shifting left each time, so `digest[0]` ends up in the
  // lowest byte and `digest[7]` in the highest.
  for (int i = 7; i >= 0; --i) guid = (guid << 8) | digest[i];
  return guid;
}

void MemoryAllocatorDump::AddScalar(const char* name, const char* units, uint64_t value) {
  entries_.push_back({name, units, value});
}

std::optional<uint64_t> MemoryAllocatorDump::GetScalar(const std::string& name) const {
  for (const Entry& entry : entries_) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

MemoryAllocatorDump* ProcessMemoryDump::GetAllocatorDump(const std::string& absolute_name) const {
  const auto it = allocator_dumps_.find(absolute_name);
  return it == allocator_dumps_.end() ? nullptr : it->second.get();
}

// The guid hashes the process id joined to the name: process 1234 and "a/b" hash "1234:a/b".
MemoryAllocatorDump* ProcessMemoryDump::CreateAllocatorDump(const std::string& absolute_name) {
  // Process-local dumps of equal names in two processes are different
  // nodes; only global dumps share a guid.
  const std::string guid_text = std::to_string(::GetCurrentProcessId()) + ":" + absolute_name;
  auto dump = std::make_unique<MemoryAllocatorDump>(absolute_name,
                                                    MemoryAllocatorDumpGuid::FromString(guid_text));
  MemoryAllocatorDump* const result = dump.get();
  const bool inserted = allocator_dumps_.emplace(absolute_name, std::move(dump)).second;
  // Two dumps of one name would hide each other.
  CHECK(inserted);
  return result;
}

MemoryAllocatorDump* ProcessMemoryDump::CreateSharedGlobalAllocatorDump(uint64_t guid) {
  char name[32];
  // For example, guid 0xabc gives "global/abc". The 32-byte buffer fits the 7-character prefix, at
  // most 16 hex digits and the terminator.
  std::snprintf(name, sizeof(name), "global/%" PRIx64, guid);
  MemoryAllocatorDump* const existing = GetAllocatorDump(name);
  // Returns the existing node, so repeated requests for one guid share a dump. Since the name is
  // an ordinary key, a later `CreateAllocatorDump` of that name would trap.
  if (existing != nullptr) return existing;
  auto dump = std::make_unique<MemoryAllocatorDump>(name, guid);
  MemoryAllocatorDump* const result = dump.get();
  allocator_dumps_.emplace(name, std::move(dump));
  return result;
}

void ProcessMemoryDump::AddOwnershipEdge(uint64_t source, uint64_t target, int importance) {
  ownership_edges_.push_back({source, target, importance});
}

std::optional<size_t> ProcessMemoryDump::CountResidentBytesInSharedMemory(const void* start,
                                                                          size_t size) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(start);
  const uintptr_t first_page = address & ~(uintptr_t{kPageSize} - 1);
  // Widens the range to whole pages. For 2 bytes starting 4095 bytes into a page, (2 + 4095 +
  // 4095) / 4096 = 2 pages.
  const size_t pages = (size + (address - first_page) + kPageSize - 1) / kPageSize;
  // There are zero pages only when `size` is zero and `start` is on a page boundary.
  if (pages == 0) return 0;
  std::vector<PSAPI_WORKING_SET_EX_INFORMATION> info(pages);
  for (size_t i = 0; i < pages; ++i) {
    info[i].VirtualAddress = reinterpret_cast<void*>(first_page + i * kPageSize);
  }
  // The query fills each entry's attributes for the page address set above; if it fails, the count
  // is unknown.
  if (!::QueryWorkingSetEx(::GetCurrentProcess(), info.data(),
                           static_cast<DWORD>(pages * sizeof(info[0])))) {
    return std::nullopt;
  }
  size_t resident = 0;
  for (const PSAPI_WORKING_SET_EX_INFORMATION& page : info) {
    // A `Valid` page is in the working set, so it counts in full.
    if (page.VirtualAttributes.Valid) resident += kPageSize;
  }
  return resident;
}

MemoryDumpManager* MemoryDumpManager::GetInstance() {
  // The function-local static is initialized once, even with concurrent callers, and is never
  // deleted, so no destructor runs at exit.
  static MemoryDumpManager* const instance = new MemoryDumpManager();
  return instance;
}

void MemoryDumpManager::RegisterDumpProvider(MemoryDumpProvider* provider, const char* name,
                                             TaskRunner* /*task_runner*/) {
  LockScope lock(lock_);
  providers_.push_back({provider, name});
}

bool MemoryDumpManager::IsProviderRegistered(const std::string& name) {
  LockScope lock(lock_);
  for (const Registration& registration : providers_) {
    if (registration.name == name) return true;
  }
  return false;
}

bool MemoryDumpManager::CreateProcessDump(ProcessMemoryDump* dump) {
  std::vector<Registration> providers;
  {
    LockScope lock(lock_);
    // Copies the list so the lock is held only for the copy.
    providers = providers_;
  }
  // Providers run without the manager's lock, so that they may take their
  // own.
  bool all_succeeded = true;
  for (const Registration& registration : providers) {
    // A failure does not stop the loop; every provider is still asked.
    if (!registration.provider->OnMemoryDump(dump->dump_args(), dump)) all_succeeded = false;
  }
  return all_succeeded;
}

}  // namespace base
