/*
 * Each scope stores a pointer to itself in a per-thread slot for its lifetime, and the getters
 * read the slot back and return that scope's runner. The thread scope contains a sequence scope,
 * so one object publishes its runner in both slots.
 */
#include "base/task/current_task_runner.h"

#include <utility>

#include "base/check.h"
#include "base/threading/thread_local_slot.h"

namespace base {
namespace {

ThreadLocalSlot& SequenceScopeSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

ThreadLocalSlot& ThreadScopeSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

}  // namespace

CurrentSequenceTaskRunnerScope::CurrentSequenceTaskRunnerScope(RefPtr<SequencedTaskRunner> runner)
    : runner_(std::move(runner)) {
  SequenceScopeSlot().Set(this);
}

CurrentSequenceTaskRunnerScope::~CurrentSequenceTaskRunnerScope() {
  SequenceScopeSlot().Set(nullptr);
}

CurrentThreadTaskRunnerScope::CurrentThreadTaskRunnerScope(RefPtr<SingleThreadTaskRunner> runner)
    : runner_(std::move(runner)), sequence_scope_(runner_) {
  ThreadScopeSlot().Set(this);
}

// The body clears the thread slot; then `sequence_scope_` is destroyed and clears the sequence
// slot.
CurrentThreadTaskRunnerScope::~CurrentThreadTaskRunnerScope() { ThreadScopeSlot().Set(nullptr); }

RefPtr<SequencedTaskRunner> GetCurrentSequenceTaskRunner() {
  // Only the scope constructors in this file set the slot, so a non-null value is a live scope of
  // this type.
  const auto* scope = static_cast<const CurrentSequenceTaskRunnerScope*>(SequenceScopeSlot().Get());
  CHECK(scope != nullptr);
  return RefPtr<SequencedTaskRunner>(scope->runner());
}

RefPtr<SingleThreadTaskRunner> GetCurrentThreadTaskRunner() {
  const auto* scope = static_cast<const CurrentThreadTaskRunnerScope*>(ThreadScopeSlot().Get());
  CHECK(scope != nullptr);
  return RefPtr<SingleThreadTaskRunner>(scope->runner());
}

bool HasCurrentThreadTaskRunner() { return ThreadScopeSlot().Get() != nullptr; }

bool HasCurrentSequenceTaskRunner() { return SequenceScopeSlot().Get() != nullptr; }

}  // namespace base
