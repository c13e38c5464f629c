/*
 * Maps each queue priority to its display text by indexing a table kept in priority order.
 */
#include "base/task/sequence_manager/queue_priority.h"

#include <array>

#include "base/check.h"

namespace base::sequence_manager {

namespace {

constexpr std::array<const char*, kQueuePriorityCount> kPriorityTexts = {
    "control", "highest", "very_high", "high", "normal", "low", "best_effort",
};

}  // namespace

const char* QueuePriorityToString(QueuePriority priority) {
  // Bounds the index into the seven-entry table below.
  CHECK(priority < kQueuePriorityCount);
  return kPriorityTexts[priority];
}

}  // namespace base::sequence_manager
