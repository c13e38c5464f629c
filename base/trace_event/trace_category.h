// Trace categories: the process-lifetime record of each category name, whose
// state byte callers test before every trace step.
//
//   static const TraceCategory* const category = GetTraceCategory("base");
//   if (category->state() != 0) { ... }
//
// No exporting backend exists yet: only a test's `TraceRecorderForTesting`
// enables categories, so in production every state byte stays 0.

#ifndef BASE_TRACE_EVENT_TRACE_CATEGORY_H_
#define BASE_TRACE_EVENT_TRACE_CATEGORY_H_

#include <atomic>
#include <cstdint>

namespace base {

class TraceRecorderForTesting;

class TraceCategory {
 public:
  // Bits of the state byte.
  static constexpr uint8_t kEnabledForRecording = 0x01;
  static constexpr uint8_t kEnabledForEtwExport = 0x08;
  static constexpr uint8_t kEnabledForFiltering = 0x10;
  // Any of these makes the category emit events.
  static constexpr uint8_t kEnabledForEmitting =
      kEnabledForRecording | kEnabledForEtwExport | kEnabledForFiltering;

  explicit TraceCategory(const char* name) : name_(name) {}

  TraceCategory(const TraceCategory&) = delete;
  TraceCategory& operator=(const TraceCategory&) = delete;

  // 0 when the category is off.
  uint8_t state() const { return state_.load(std::memory_order_relaxed); }
  // The category's name; lives as long as the record.
  const char* name() const { return name_; }

 private:
  friend class TraceRecorderForTesting;

  void set_state(uint8_t state) { state_.store(state, std::memory_order_relaxed); }

  std::atomic<uint8_t> state_{0};
  const char* name_;
};

// The record for `name` (a comma-separated list counts as one name); the same
// record for the life of the process. Never fails; callers keep the pointer.
const TraceCategory* GetTraceCategory(const char* name);

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_CATEGORY_H_
