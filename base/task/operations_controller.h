// The gate that lets a task queue's posters in between its start and its
// shutdown.
//
// Before OpenForOperations() every attempt is refused; from then on
// attempts succeed until ShutdownAndDrain(), which refuses later ones and
// waits for those in progress to end. It is lock-free: posters on any thread
// race with shutdown only through one atomic word, and only the shutting-down
// thread ever waits.
//
//   if (OperationPass pass = controller.TryEnterOperation()) {
//     queue->Push(std::move(task));
//   }

#ifndef BASE_TASK_OPERATIONS_CONTROLLER_H_
#define BASE_TASK_OPERATIONS_CONTROLLER_H_

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/synchronization/waitable_event.h"

namespace base {

class OperationsController;

// One admitted operation; ending it (destruction) lets shutdown go on. A
// refused attempt yields an empty pass.
class OperationPass {
 public:
  OperationPass() = default;
  explicit OperationPass(OperationsController* controller) : controller_(controller) {}
  OperationPass(OperationPass&& other) noexcept
      : controller_(std::exchange(other.controller_, nullptr)) {}
  OperationPass& operator=(OperationPass&& other) noexcept;
  OperationPass(const OperationPass&) = delete;
  OperationPass& operator=(const OperationPass&) = delete;
  ~OperationPass() { End(); }

  explicit operator bool() const { return controller_ != nullptr; }

 private:
  void End();

  OperationsController* controller_ = nullptr;
};

class OperationsController {
 public:
  OperationsController();
  OperationsController(const OperationsController&) = delete;
  OperationsController& operator=(const OperationsController&) = delete;
  ~OperationsController();

  // Starts admitting operations; returns whether any was attempted (and
  // refused) before.
  bool OpenForOperations();
  // A pass when operations are admitted, else an empty one.
  OperationPass TryEnterOperation();
  // Ends `count` operations at once.
  void DecrementBy(uint32_t count);
  // Refuses every later attempt and returns once no admitted operation is
  // left. Calls after the first return at once.
  void ShutdownAndDrain();

 private:
  // Bit 31: shutting down. Bit 30: admitting. Bits 0 to 29: operations in
  // progress, and before admission starts, attempts made.
  std::atomic<uint32_t> state_{0};
  WaitableEvent drained_;
};

}  // namespace base

#endif  // BASE_TASK_OPERATIONS_CONTROLLER_H_
