/*
 * Hands out process-wide stamps from two atomic counters and publishes the current ones through
 * two thread-local slots, which TaskScope sets on entry and clears on exit.
 */
#include "base/task/sequence_stamp.h"

#include <atomic>

#include "base/threading/thread_local_slot.h"

namespace base {
namespace {

// Relaxed increments suffice: each fetch_add returns a distinct value, and no other memory is
// ordered by it.
constinit std::atomic<int32_t> g_next_sequence{0};
constinit std::atomic<int32_t> g_next_task{0};

// Each points at the stamp held by the running `TaskScope`.
ThreadLocalSlot& SequenceSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

ThreadLocalSlot& TaskSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

}  // namespace

SequenceStamp SequenceStamp::Create() {
  return SequenceStamp(g_next_sequence.fetch_add(1, std::memory_order_relaxed));
}

SequenceStamp SequenceStamp::GetForCurrentThread() {
  // A null slot, as outside any TaskScope, yields the default stamp, kNone.
  const auto* stamp = static_cast<const SequenceStamp*>(SequenceSlot().Get());
  return stamp != nullptr ? *stamp : SequenceStamp();
}

TaskStamp TaskStamp::Create() {
  return TaskStamp(g_next_task.fetch_add(1, std::memory_order_relaxed));
}

TaskStamp TaskStamp::GetForCurrentThread() {
  const auto* stamp = static_cast<const TaskStamp*>(TaskSlot().Get());
  return stamp != nullptr ? *stamp : TaskStamp();
}

TaskScope::TaskScope(SequenceStamp sequence) : sequence_(sequence), task_(TaskStamp::Create()) {
  // The slots point at the scope's own members, so they stay valid only until the destructor
  // clears them.
  SequenceSlot().Set(const_cast<SequenceStamp*>(&sequence_));
  TaskSlot().Set(const_cast<TaskStamp*>(&task_));
}

TaskScope::~TaskScope() {
  SequenceSlot().Set(nullptr);
  TaskSlot().Set(nullptr);
}

bool BoundThreadDiffers(uint32_t bound_thread_id, uint32_t current_thread_id) {
  // The kNoThreadId check makes an unbound id differ even from a current id of the same value.
  return bound_thread_id == kNoThreadId || bound_thread_id != current_thread_id;
}

}  // namespace base
