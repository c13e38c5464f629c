/*
 * Builds allocator dump nodes: each add call appends one entry in call order, and a scalar is
 * found again by a linear scan that skips string entries. Global identities come from hashing a
 * name.
 */
#include "base/trace_event/memory_allocator_dump.h"

#include <utility>

#include "base/hash/digest.h"

namespace base {

uint64_t MemoryAllocatorDumpGuid::FromString(const std::string& text) {
  const Sha1Digest digest = ComputeSha1(text);
  uint64_t guid = 0;
  // Reads digest bytes 7 down to 0, so byte 0 lands lowest: a digest starting 01 02 03 04 05 06 07
  // 08 gives 0x0807060504030201.
  for (int i = 7; i >= 0; --i) guid = (guid << 8) | digest[i];
  return guid;
}

MemoryAllocatorDump::MemoryAllocatorDump(std::string absolute_name, uint64_t guid,
                                         MemoryDumpArgs::LevelOfDetail level_of_detail)
    : name_(std::move(absolute_name)), guid_(guid), level_of_detail_(level_of_detail) {}

MemoryAllocatorDump::~MemoryAllocatorDump() = default;

void MemoryAllocatorDump::AddScalar(const char* name, const char* units, uint64_t value) {
  entries_.push_back({name, units, Entry::Type::kUint64, value, std::string()});
}

void MemoryAllocatorDump::AddString(const char* name, const char* units, std::string text) {
  // A string entry keeps value 0 and a scalar keeps an empty text, so only the field that the type
  // names is meaningful.
  entries_.push_back({name, units, Entry::Type::kString, 0, std::move(text)});
}

std::optional<uint64_t> MemoryAllocatorDump::GetScalar(const std::string& name) const {
  for (const Entry& entry : entries_) {
    // Returns the first match only. String entries with the same name are skipped, and later
    // scalars with that name are never reached.
    if (entry.type == Entry::Type::kUint64 && entry.name == name) return entry.value;
  }
  return std::nullopt;
}

}  // namespace base
