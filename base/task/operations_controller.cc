/*
 * Packs a shutdown flag, an admitting flag and a count into one atomic word. Each method changes
 * the word in a single atomic operation and acts on the value it held before. Passes give their
 * count back through DecrementBy, which signals drained_ when it removes the last count during
 * shutdown. Before admission starts, refused attempts are counted as well, and later either
 * OpenForOperations or ShutdownAndDrain subtracts them.
 */
#include "base/task/operations_controller.h"

namespace base {
namespace {

constexpr uint32_t kShuttingDown = 1u << 31;
constexpr uint32_t kAccepting = 1u << 30;
constexpr uint32_t kCountMask = kAccepting - 1;

}  // namespace

OperationPass& OperationPass::operator=(OperationPass&& other) noexcept {
  if (this != &other) {
    End();
    // Ends this pass's own operation first, so that taking over other's controller does not lose a
    // decrement.
    controller_ = std::exchange(other.controller_, nullptr);
  }
  return *this;
}

void OperationPass::End() {
  if (controller_ != nullptr) std::exchange(controller_, nullptr)->DecrementBy(1);
}

OperationsController::OperationsController()
    : drained_(WaitableEvent::ResetPolicy::kManual, WaitableEvent::InitialState::kNotSignaled) {}

OperationsController::~OperationsController() = default;

bool OperationsController::OpenForOperations() {
  // For example, after two refused attempts the count is 2. fetch_or sets the admitting bit and
  // returns 2, DecrementBy(2) clears the count, and the call returns true.
  const uint32_t attempts = state_.fetch_or(kAccepting, std::memory_order_acq_rel) & kCountMask;
  DecrementBy(attempts);
  return attempts != 0;
}

OperationPass OperationsController::TryEnterOperation() {
  const uint32_t previous = state_.fetch_add(1, std::memory_order_acq_rel);
  // During shutdown this attempt undoes its own increment, and that decrement may be the one that
  // signals drained_.
  if ((previous & kShuttingDown) != 0) {
    DecrementBy(1);
    return OperationPass();
  }
  if ((previous & kAccepting) != 0) return OperationPass(this);
  // Refused while not yet admitting; the attempt stays counted until
  // admission starts or shutdown settles it.
  return OperationPass();
}

void OperationsController::DecrementBy(uint32_t count) {
  const uint32_t previous = state_.fetch_sub(count, std::memory_order_acq_rel);
  // A previous count equal to count means this call takes it to zero. For example, with one pass
  // open during shutdown, the pass's DecrementBy(1) sees 1 and signals.
  if ((previous & kShuttingDown) != 0 && (previous & kCountMask) == count) drained_.Signal();
}

void OperationsController::ShutdownAndDrain() {
  const uint32_t previous = state_.fetch_or(kShuttingDown, std::memory_order_acq_rel);
  // A second call returns at once, without waiting.
  if ((previous & kShuttingDown) != 0) return;
  const uint32_t count = previous & kCountMask;
  // Never admitted: the count holds only refused attempts, none of which has a pass, so they are
  // settled here and nothing is waited for.
  if ((previous & kAccepting) == 0) {
    DecrementBy(count);
    return;
  }
  // With a count of 0 no pass exists and the call returns at once. Otherwise the DecrementBy from
  // the last pass to end signals drained_.
  if (count != 0) drained_.Wait();
}

}  // namespace base
