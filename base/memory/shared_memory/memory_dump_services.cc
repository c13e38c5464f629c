#include "base/memory/shared_memory/memory_dump_services.h"

#include <psapi.h>
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/check.h"

namespace base {
namespace {

constexpr size_t kPageSize = 4096;

uint32_t RotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

// One 64-byte block of SHA-1 (FIPS 180-4).
void Sha1Block(const uint8_t block[64], uint32_t state[5]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f;
    uint32_t k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t next = RotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

namespace internal {

void Sha1(const void* data, size_t length, uint8_t digest[20]) {
  uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  size_t remaining = length;
  for (; remaining >= 64; remaining -= 64, bytes += 64) Sha1Block(bytes, state);

  // The tail, the 0x80 marker and the bit length fill one or two blocks.
  uint8_t tail[128] = {};
  if (remaining != 0) std::memcpy(tail, bytes, remaining);
  tail[remaining] = 0x80;
  const size_t tail_length = remaining + 1 + 8 <= 64 ? 64 : 128;
  const uint64_t bit_length = static_cast<uint64_t>(length) * 8;
  for (int i = 0; i < 8; ++i) {
    tail[tail_length - 1 - i] = static_cast<uint8_t>(bit_length >> (8 * i));
  }
  Sha1Block(tail, state);
  if (tail_length == 128) Sha1Block(tail + 64, state);

  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
  }
}

}  // namespace internal

uint64_t MemoryAllocatorDumpGuid::FromString(const std::string& text) {
  uint8_t digest[20];
  internal::Sha1(text.data(), text.size(), digest);
  uint64_t guid = 0;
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
  std::snprintf(name, sizeof(name), "global/%" PRIx64, guid);
  MemoryAllocatorDump* const existing = GetAllocatorDump(name);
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
  const size_t pages = (size + (address - first_page) + kPageSize - 1) / kPageSize;
  if (pages == 0) return 0;
  std::vector<PSAPI_WORKING_SET_EX_INFORMATION> info(pages);
  for (size_t i = 0; i < pages; ++i) {
    info[i].VirtualAddress = reinterpret_cast<void*>(first_page + i * kPageSize);
  }
  if (!::QueryWorkingSetEx(::GetCurrentProcess(), info.data(),
                           static_cast<DWORD>(pages * sizeof(info[0])))) {
    return std::nullopt;
  }
  size_t resident = 0;
  for (const PSAPI_WORKING_SET_EX_INFORMATION& page : info) {
    if (page.VirtualAttributes.Valid) resident += kPageSize;
  }
  return resident;
}

MemoryDumpManager* MemoryDumpManager::GetInstance() {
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
    providers = providers_;
  }
  // Providers run without the manager's lock, so that they may take their
  // own.
  bool all_succeeded = true;
  for (const Registration& registration : providers) {
    if (!registration.provider->OnMemoryDump(dump->dump_args(), dump)) all_succeeded = false;
  }
  return all_succeeded;
}

}  // namespace base
