/*
 * Keeps a locked map from each live mapping's start address to its size and region guid, filled by
 * AddMappedSize and emptied by SubtractMappedSize, and turns it into memory-dump nodes when
 * OnMemoryDump is called. Each region gets one local node, named by GetDumpName, and one shared
 * global node whose guid comes from that name, joined by an ownership edge. A region mapped
 * several times is reported only once.
 */
#include "base/memory/shared_memory/shared_memory_tracker.h"

#include <optional>

#include "base/memory/shared_memory/shared_memory_mapping.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/process_memory_dump.h"

namespace base {

SharedMemoryTracker* SharedMemoryTracker::GetInstance() {
  // Allocated on the heap and never deleted, so the pointer the constructor registers with the
  // dump manager stays valid.
  static SharedMemoryTracker* const instance = new SharedMemoryTracker();
  return instance;
}

SharedMemoryTracker::SharedMemoryTracker() {
  MemoryDumpManager::GetInstance()->RegisterDumpProvider(this, "SharedMemoryTracker", nullptr);
}

std::string SharedMemoryTracker::GetDumpName(const RandomToken& guid) {
  return "shared_memory/" + guid.ToString();
}

void SharedMemoryTracker::AddMappedSize(const SharedMemoryMapping& mapping) {
  LockScope lock(lock_);
  // emplace does nothing when the address is already a key, so the first entry's size and guid are
  // kept.
  mappings_.emplace(reinterpret_cast<uintptr_t>(mapping.mapped_address()),
                    Entry{mapping.mapped_size(), mapping.guid()});
}

void SharedMemoryTracker::SubtractMappedSize(const SharedMemoryMapping& mapping) {
  LockScope lock(lock_);
  // Erases by address only; an address that is not in the map is ignored.
  mappings_.erase(reinterpret_cast<uintptr_t>(mapping.mapped_address()));
}

bool SharedMemoryTracker::OnMemoryDump(const MemoryDumpArgs& /*args*/, ProcessMemoryDump* dump) {
  LockScope lock(lock_);
  // The lock is held across every DumpForRegion call, so no mapping is added or removed partway
  // through a dump.
  for (const auto& [address, entry] : mappings_) {
    DumpForRegion(reinterpret_cast<const void*>(address), entry.mapped_size, entry.guid, dump);
  }
  return true;
}

void SharedMemoryTracker::DumpForRegion(const void* address, size_t mapped_size,
                                        const RandomToken& guid, ProcessMemoryDump* dump) {
  const std::string name = GetDumpName(guid);
  // All mappings of one region share this name, so the first in address order writes the node and
  // later ones are skipped. For example, a full map and a 100-byte view of one region give one
  // node, sized by the mapping at the lower address.
  if (dump->GetAllocatorDump(name) != nullptr) return;

  const std::optional<size_t> resident =
      ProcessMemoryDump::CountResidentBytesInSharedMemory(address, mapped_size);
  // When resident bytes cannot be counted, the whole mapped size is reported instead.
  const uint64_t size = resident.value_or(mapped_size);
  MemoryAllocatorDump* const local = dump->CreateAllocatorDump(name);
  local->AddScalar("size", "bytes", size);
  local->AddScalar("virtual_size", "bytes", mapped_size);
  // The global node has the same guid in every process that maps the region.
  MemoryAllocatorDump* const global =
      dump->CreateSharedGlobalAllocatorDump(MemoryAllocatorDumpGuid::FromString(name));
  global->AddScalar("size", "bytes", size);
  dump->AddOwnershipEdge(local->guid(), global->guid(), 0);
}

}  // namespace base
