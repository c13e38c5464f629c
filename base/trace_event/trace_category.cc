/*
 * Holds every trace category in one fixed static table built at compile time: the built-in names
 * first, then empty slots for names added later. `g_count` marks how many slots are complete;
 * AddLocked fills the next slot, runs the initializer, then stores the new count with release.
 * Find and the other readers load the count with acquire and scan without a lock. GetTraceCategory
 * tries Find first and only on a miss takes the trace log's lock and calls AddLocked. AddLocked
 * searches again under the lock, so two threads adding the same name end with one slot.
 */
#include "base/trace_event/trace_category.h"

#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/synchronization/lock.h"
#include "base/trace_event/builtin_categories.h"
#include "base/trace_event/trace_log.h"

namespace base {
namespace {

using internal::kBuiltinCategoryCount;
using internal::kBuiltinCategoryNames;

// The slots as static data: built-in names are constant text, added ones are
// heap copies that are never freed.
struct CategoryTable {
  // Each index in the pack builds one slot: a built-in name below kBuiltinCategoryCount, no name
  // above it.
  template <size_t... Index>
  constexpr explicit CategoryTable(std::index_sequence<Index...>)
      : slots{TraceCategory(Index < kBuiltinCategoryCount ? kBuiltinCategoryNames[Index]
                                                          : nullptr)...} {}

  TraceCategory slots[TraceCategoryRegistry::kMaxCategories];
};

// constinit makes the table exist before any dynamic initialization, so a trace point running
// during static startup still finds the built-ins.
constinit CategoryTable g_table{std::make_index_sequence<TraceCategoryRegistry::kMaxCategories>()};
// Slots below this are complete; stored with release after the slot it covers.
constinit std::atomic<size_t> g_count{kBuiltinCategoryCount};

void UpdateStateOfNewCategory(TraceCategory* category) {
  TraceLog::GetInstance()->UpdateCategoryState(category);
}

}  // namespace

TraceCategory* TraceCategoryRegistry::Find(const char* name) {
  // The acquire load pairs with the release store in AddLocked, so each slot below `count` has its
  // name and state visible here.
  const size_t count = g_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(g_table.slots[i].name(), name) == 0) return &g_table.slots[i];
  }
  return nullptr;
}

bool TraceCategoryRegistry::AddLocked(const char* name, void (*state_initializer)(TraceCategory*),
                                      TraceCategory** out) {
  // Searching again under the lock catches a name another thread added between a caller's unlocked
  // Find and this call.
  if (TraceCategory* existing = Find(name)) {
    *out = existing;
    return false;
  }
  // Relaxed is enough: additions happen under the trace log's lock, so no other writer changes the
  // count here.
  const size_t count = g_count.load(std::memory_order_relaxed);
  if (count >= kMaxCategories) {
    *out = &g_table.slots[kExhaustedCategoryIndex];
    return false;
  }
  const size_t length = std::strlen(name);
  // The copy is never freed, so the name lives as long as the process even if the caller's string
  // does not.
  char* copy = new char[length + 1];
  std::memcpy(copy, name, length + 1);
  TraceCategory* slot = &g_table.slots[count];
  slot->name_ = copy;
  if (state_initializer != nullptr) state_initializer(slot);
  // Publishing last means no reader sees the slot before its name and initial state are set.
  g_count.store(count + 1, std::memory_order_release);
  *out = slot;
  return true;
}

std::span<TraceCategory> TraceCategoryRegistry::CategoryTableSpan() {
  return std::span<TraceCategory>(g_table.slots, g_count.load(std::memory_order_acquire));
}

TraceCategory* TraceCategoryRegistry::GetCategoryByIndex(size_t index) {
  CHECK_LT(index, g_count.load(std::memory_order_acquire));
  return &g_table.slots[index];
}

size_t TraceCategoryRegistry::CategoryCount() { return g_count.load(std::memory_order_acquire); }

const TraceCategory* GetTraceCategory(const char* name) {
  TraceLog* const log = TraceLog::GetInstance();
  if (TraceCategory* found = TraceCategoryRegistry::Find(name)) return found;
  LockScope scope(log->lock());
  TraceCategory* category = nullptr;
  // The result is ignored: `category` is set whether the name was added, already present or
  // refused by a full table.
  TraceCategoryRegistry::AddLocked(name, &UpdateStateOfNewCategory, &category);
  return category;
}

}  // namespace base
