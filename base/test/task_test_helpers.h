// Small stand-ins that scheduler tests share: task runners that only need to
// exist, and an object that counts its own destruction so a test can see
// when a task's bound arguments die.

#ifndef BASE_TEST_TASK_TEST_HELPERS_H_
#define BASE_TEST_TASK_TEST_HELPERS_H_

#include "base/functional/callback.h"
#include "base/location/code_location.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"

namespace base::test {

// A runner that refuses every post; `RunnerBase` picks the runner kind.
template <typename RunnerBase>
class IdleTaskRunner : public RunnerBase {
 public:
  bool PostDelayedTask(const CodeLocation&, OnceClosure, Duration) override { return false; }
  bool PostNonNestableDelayedTask(const CodeLocation&, OnceClosure, Duration) override {
    return false;
  }
  bool RunsTasksInCurrentSequence() const override { return false; }
};

using IdleSequencedTaskRunner = IdleTaskRunner<SequencedTaskRunner>;
using IdleSingleThreadTaskRunner = IdleTaskRunner<SingleThreadTaskRunner>;

// Adds one to `*count` when destroyed.
struct DestructionCounter {
  explicit DestructionCounter(int* count) : count(count) {}
  DestructionCounter(const DestructionCounter&) = delete;
  DestructionCounter& operator=(const DestructionCounter&) = delete;
  ~DestructionCounter() { ++*count; }

  int* count;
};

}  // namespace base::test

#endif  // BASE_TEST_TASK_TEST_HELPERS_H_
