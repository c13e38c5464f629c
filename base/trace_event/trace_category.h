// Trace categories: the process-lifetime record of each category name or
// category group ("base,toplevel"), whose state byte every trace point tests
// before it records anything.
//
//   static const TraceCategory* const category = GetTraceCategory("base");
//   if (category->is_enabled()) { ... }
//
// The registry is one fixed table: 254 built-in slots (builtin_categories.h)
// followed by names added at run time, up to 350. Lookups scan it without a
// lock; additions happen under the trace log's main lock and publish the
// count only after the new slot is complete.

#ifndef BASE_TRACE_EVENT_TRACE_CATEGORY_H_
#define BASE_TRACE_EVENT_TRACE_CATEGORY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

class TraceLog;
class TraceRecorderForTesting;
class TraceCategoryRegistry;

class TraceCategory {
 public:
  // Bits of the state byte; all others stay 0.
  static constexpr uint8_t kEnabledForRecording = 0x01;
  static constexpr uint8_t kEnabledForEtwExport = 0x08;
  static constexpr uint8_t kEnabledForFiltering = 0x10;
  // Any of these makes the category emit events.
  static constexpr uint8_t kEnabledForEmitting =
      kEnabledForRecording | kEnabledForEtwExport | kEnabledForFiltering;

  constexpr explicit TraceCategory(const char* name = nullptr) : name_(name) {}

  TraceCategory(const TraceCategory&) = delete;
  TraceCategory& operator=(const TraceCategory&) = delete;

  // 0 when the category is off.
  uint8_t state() const { return state_.load(std::memory_order_relaxed); }
  // The test every trace point makes.
  bool is_enabled() const { return (state() & kEnabledForEmitting) != 0; }
  // Bit i is set when event filter i accepts the category.
  uint32_t filter_mask() const { return filter_mask_.load(std::memory_order_relaxed); }
  // The category's name; lives as long as the process.
  const char* name() const { return name_; }

 private:
  friend class TraceLog;
  friend class TraceRecorderForTesting;
  friend class TraceCategoryRegistry;

  void set_state(uint8_t state) { state_.store(state, std::memory_order_relaxed); }
  void set_filter_mask(uint32_t mask) { filter_mask_.store(mask, std::memory_order_relaxed); }

  std::atomic<uint8_t> state_{0};
  std::atomic<uint32_t> filter_mask_{0};
  // Set once, before the slot is published.
  const char* name_;
};

// The process-wide table of category slots.
class TraceCategoryRegistry {
 public:
  static constexpr size_t kMaxCategories = 350;
  // Slot 0: shared by every new name once the table is full.
  static constexpr size_t kExhaustedCategoryIndex = 0;
  // Slot 2: "__metadata", always recorded while recording is on.
  static constexpr size_t kMetadataCategoryIndex = 2;

  TraceCategoryRegistry() = delete;

  // The slot named exactly `name`, or null. Takes no lock.
  static TraceCategory* Find(const char* name);
  // With the trace log's main lock held: adds `name` (copied) in the next
  // free slot, runs `state_initializer` on it, publishes it and returns true
  // with the slot in `out`. A name already present, or a full table (then
  // `out` is slot 0), gives false.
  static bool AddLocked(const char* name, void (*state_initializer)(TraceCategory*),
                        TraceCategory** out);
  // The slots in use at the moment of the call.
  static std::span<TraceCategory> CategoryTableSpan();
  // The slot at `index`, which must be in use.
  static TraceCategory* GetCategoryByIndex(size_t index);
  static size_t CategoryCount();
};

// The record for `name` (a comma-separated group counts as one name), made
// when needed; the same record for the life of the process. Never null.
const TraceCategory* GetTraceCategory(const char* name);

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_CATEGORY_H_
