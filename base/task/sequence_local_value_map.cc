/*
 * Stores per-sequence values in a small vector searched linearly. The current map lives in one
 * process-wide thread-local slot: a scope sets the slot for its lifetime and GetCurrent reads it.
 * Replaced or remaining values go through their destroy functions.
 */
#include "base/task/sequence_local_value_map.h"

#include <utility>

#include "base/threading/thread_local_slot.h"

namespace base {
namespace {

ThreadLocalSlot& CurrentMapSlot() {
  // As a function-local static, the slot is created on first use.
  static ThreadLocalSlot slot;
  return slot;
}

void DestroyEntryValue(void* value, SequenceLocalValueMap::DestroyFunction destroy) {
  if (value != nullptr && destroy != nullptr) destroy(value);
}

}  // namespace

SequenceLocalValueMap::SequenceLocalValueMap() = default;

SequenceLocalValueMap::~SequenceLocalValueMap() {
  // A destroy function may look values up; each entry leaves the map before
  // its value dies.
  while (!entries_.empty()) {
    const Entry entry = entries_.back();
    entries_.pop_back();
    DestroyEntryValue(entry.value, entry.destroy);
  }
}

SequenceLocalValueMap* SequenceLocalValueMap::GetCurrent() {
  return static_cast<SequenceLocalValueMap*>(CurrentMapSlot().Get());
}

void* SequenceLocalValueMap::Get(uint64_t key) const {
  for (const Entry& entry : entries_) {
    if (entry.key == key) return entry.value;
  }
  return nullptr;
}

void SequenceLocalValueMap::Set(uint64_t key, void* value, DestroyFunction destroy) {
  for (Entry& entry : entries_) {
    if (entry.key != key) continue;
    // The new entry is in place before the old value is destroyed, so a destroy function that
    // reads this key sees the new value.
    const Entry old = std::exchange(entry, Entry{key, value, destroy});
    DestroyEntryValue(old.value, old.destroy);
    return;
  }
  // Only a key not yet present is appended, which keeps keys unique, so Get's first match is the
  // only one.
  entries_.push_back(Entry{key, value, destroy});
}

SequenceLocalValueScope::SequenceLocalValueScope(SequenceLocalValueMap* map) {
  CurrentMapSlot().Set(map);
}

SequenceLocalValueScope::~SequenceLocalValueScope() { CurrentMapSlot().Set(nullptr); }

}  // namespace base
