/*
 * Builds one memory dump of the process: allocator dumps kept by name, the ownership edges between
 * them, and resident-page counts from the system's working set. Dump guids come from the process
 * token and the dump name. Global dumps are the exception: they take the given guid directly, so
 * other processes can name the same node. In a background dump, names off the allow-list all go to
 * one lazily made black-hole dump that is never entered in the map. Resident counts go through a
 * replaceable working-set query so tests can supply page states.
 */
#include "base/trace_event/process_memory_dump.h"

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/logging/logging.h"
#include "base/trace_event/memory_dump_allow_list.h"

namespace base {
namespace {

constexpr size_t kPageSize = 4096;
// The most bytes asked about in one working-set query.
constexpr size_t kMaxQueryBytes = 8 * 1024 * 1024;

bool QueryWorkingSetOfThisProcess(void* records, size_t pages) {
  return ::QueryWorkingSetEx(
             ::GetCurrentProcess(), records,
             static_cast<DWORD>(pages * sizeof(PSAPI_WORKING_SET_EX_INFORMATION))) != FALSE;
}

// Held atomically so a test can swap the query while another thread counts. The acquire load pairs
// with the release store in SetWorkingSetQueryForTesting.
constinit std::atomic<internal::WorkingSetQuery> g_working_set_query{&QueryWorkingSetOfThisProcess};

// Counts the resident pages of `pages` pages from `first_page`; false when
// the query fails.
bool CountResidentPages(uintptr_t first_page, size_t pages, size_t* resident) {
  // One record per page with its address set; the query fills in the attributes.
  std::vector<PSAPI_WORKING_SET_EX_INFORMATION> info(pages);
  for (size_t i = 0; i < pages; ++i) {
    info[i].VirtualAddress = reinterpret_cast<void*>(first_page + i * kPageSize);
  }
  if (!g_working_set_query.load(std::memory_order_acquire)(info.data(), pages)) return false;
  for (const PSAPI_WORKING_SET_EX_INFORMATION& page : info) {
    // Adds to *resident rather than setting it, so successive pieces of one range accumulate into
    // a single count.
    if (page.VirtualAttributes.Valid) ++*resident;
  }
  return true;
}

}  // namespace

namespace internal {

void SetWorkingSetQueryForTesting(WorkingSetQuery query) {
  g_working_set_query.store(query != nullptr ? query : &QueryWorkingSetOfThisProcess,
                            std::memory_order_release);
}

}  // namespace internal

ProcessMemoryDump::ProcessMemoryDump(const MemoryDumpArgs& args)
    : ProcessMemoryDump(args, ProcessToken()) {}

ProcessMemoryDump::ProcessMemoryDump(const MemoryDumpArgs& args, const RandomToken& process_token)
    : process_token_(process_token), args_(args) {}

ProcessMemoryDump::~ProcessMemoryDump() = default;

const RandomToken& ProcessMemoryDump::ProcessToken() {
  // Made on the first call; later calls and every dump made with the one-argument constructor
  // share this token.
  static const RandomToken token = RandomToken::Create();
  return token;
}

uint64_t ProcessMemoryDump::GetDumpId(const std::string& absolute_name) const {
  // Prefixing the token makes the same name give different guids in different processes.
  return MemoryAllocatorDumpGuid::FromString(process_token_.ToString() + ":" + absolute_name);
}

MemoryAllocatorDump* ProcessMemoryDump::CreateAllocatorDump(const std::string& absolute_name) {
  return AddAllocatorDumpInternal(std::make_unique<MemoryAllocatorDump>(
      absolute_name, GetDumpId(absolute_name), args_.level_of_detail));
}

MemoryAllocatorDump* ProcessMemoryDump::AddAllocatorDumpInternal(
    std::unique_ptr<MemoryAllocatorDump> dump) {
  if (IsBackground() && !IsMemoryAllocatorDumpNameAllowed(dump->name())) {
    // The black hole is never put in allocator_dumps_, so whatever is written to it is dropped.
    return GetBlackHoleDump();
  }
  const std::string name = dump->name();
  // An existing dump of the name wins; the new one is dropped.
  return allocator_dumps_.try_emplace(name, std::move(dump)).first->second.get();
}

MemoryAllocatorDump* ProcessMemoryDump::GetBlackHoleDump() {
  if (black_hole_ == nullptr) {
    black_hole_ = std::make_unique<MemoryAllocatorDump>(
        kBlackHoleDumpName, GetDumpId(kBlackHoleDumpName), args_.level_of_detail);
  }
  return black_hole_.get();
}

MemoryAllocatorDump* ProcessMemoryDump::GetAllocatorDump(const std::string& absolute_name) const {
  const auto it = allocator_dumps_.find(absolute_name);
  return it == allocator_dumps_.end() ? nullptr : it->second.get();
}

namespace {

std::string GlobalDumpName(uint64_t guid) {
  char name[32];
  // Lower-case hexadecimal without padding, so guid 255 gives "global/ff". The 32 bytes fit
  // "global/", 16 digits and the NUL.
  std::snprintf(name, sizeof(name), "global/%" PRIx64, guid);
  return name;
}

}  // namespace

MemoryAllocatorDump* ProcessMemoryDump::CreateSharedGlobalAllocatorDump(uint64_t guid) {
  const std::string name = GlobalDumpName(guid);
  if (MemoryAllocatorDump* existing = GetAllocatorDump(name)) {
    // Creating the dump explicitly makes it strong, even if it was first added as weak.
    existing->set_flags(existing->flags() & ~MemoryAllocatorDump::kWeak);
    return existing;
  }
  // Uses the given guid rather than GetDumpId, so the node has the same guid in every process.
  return AddAllocatorDumpInternal(
      std::make_unique<MemoryAllocatorDump>(name, guid, args_.level_of_detail));
}

MemoryAllocatorDump* ProcessMemoryDump::GetSharedGlobalAllocatorDump(uint64_t guid) const {
  return GetAllocatorDump(GlobalDumpName(guid));
}

void ProcessMemoryDump::AddOwnershipEdge(uint64_t source, uint64_t target, int32_t importance) {
  // Assignment replaces any earlier edge of the source, overridable or not.
  ownership_edges_[source] = {source, target, importance, false};
}

void ProcessMemoryDump::AddOverridableOwnershipEdge(uint64_t source, uint64_t target,
                                                    int32_t importance) {
  // try_emplace leaves an existing edge of the source in place.
  ownership_edges_.try_emplace(source, OwnershipEdge{source, target, importance, true});
}

std::optional<size_t> ProcessMemoryDump::CountResidentBytes(const void* start, size_t size) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(start);
  // Rounds down to the page start. Start 0x1234 and size 0x2000 give first_page 0x1000, total
  // 0x2234 and 3 pages.
  const uintptr_t first_page = address & ~(uintptr_t{kPageSize} - 1);
  const size_t total = size + (address - first_page);
  const size_t pages = (total + kPageSize - 1) / kPageSize;
  // 2048 pages per query, so 5000 pages are asked as 2048, 2048 and 904.
  const size_t pages_per_query = kMaxQueryBytes / kPageSize;
  size_t resident = 0;
  for (size_t done = 0; done < pages; done += pages_per_query) {
    const size_t piece = std::min(pages_per_query, pages - done);
    if (!CountResidentPages(first_page + done * kPageSize, piece, &resident)) {
      LOG(ERROR) << "CountResidentBytes failed. The resident size is invalid";
      return std::nullopt;
    }
  }
  // Counts whole pages, so the result can exceed size.
  return resident * kPageSize;
}

}  // namespace base
