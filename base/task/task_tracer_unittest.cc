/*
 * Tests TaskTracer's queue-time annotation and its running of tasks: chaining the running task's
 * backtrace into new tasks, keeping a chain a task already has, copying only the innermost IPC
 * context, and nested RunTask calls that restore the outer task and consume the callback. Tasks
 * are queued from inside callbacks that RunTask runs, so GetRunningTask yields their parent.
 */
#include "base/task/task_tracer.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Turns a plain number into a pointer, so chains can be compared by value.
const void* Pc(uintptr_t value) { return reinterpret_cast<const void*>(value); }

TEST(TaskTracerTest, TaskQueuedOutsideAnyTaskKeepsAnEmptyChain) {
  TaskTracer tracer;
  PendingTask task(FROM_HERE, OnceClosure());
  tracer.OnTaskQueued("Test PostTask", task);
  for (const void* entry : task.task_backtrace) EXPECT_EQ(entry, nullptr);
  EXPECT_FALSE(task.task_backtrace_overflow);
  EXPECT_EQ(task.ipc_hash, 0u);
}

TEST(TaskTracerTest, TaskQueuedInsideATaskTakesTheRunningTasksChain) {
  TaskTracer tracer;
  PendingTask parent(CodeLocation("Parent", "p.cc", 1, Pc(0x50)), OnceClosure());
  // The parent's last entry is null, so the child's overflow flag stays false even with all four
  // slots filled.
  parent.task_backtrace = {Pc(0x40), Pc(0x30), Pc(0x20), nullptr};
  PendingTask child(FROM_HERE, OnceClosure());
  parent.task = BindOnce([](const TaskTracer* tracer,
                            PendingTask* child) { tracer->OnTaskQueued("Test PostTask", *child); },
                         &tracer, &child);
  tracer.RunTask(parent);
  EXPECT_EQ(child.task_backtrace,
            (std::array<const void*, 4>{Pc(0x50), Pc(0x40), Pc(0x30), Pc(0x20)}));
  EXPECT_FALSE(child.task_backtrace_overflow);

  // An annotated task keeps what it has.
  PendingTask other_parent(CodeLocation("Other", "o.cc", 2, Pc(0x90)), OnceClosure());
  other_parent.task =
      BindOnce([](const TaskTracer* tracer,
                  PendingTask* child) { tracer->OnTaskQueued("Test PostTask", *child); },
               &tracer, &child);
  // The child already has 0x50 first, so queuing it again under a parent at 0x90 changes nothing.
  tracer.RunTask(other_parent);
  EXPECT_EQ(child.task_backtrace[0], Pc(0x50));
}

TEST(TaskTracerTest, IpcContextIsCopiedIntoQueuedTasks) {
  TaskTracer tracer;
  static const char kInterface[] = "quib.test.Echo";
  PendingTask task(FROM_HERE, OnceClosure());
  {
    // Only the innermost scope is read, so the task gets 0xABCD and not the outer hash 1.
    TaskIpcContextScope outer(1, "outer");
    {
      TaskIpcContextScope context(0xABCD, kInterface);
      tracer.OnTaskQueued("Test PostTask", task);
    }
  }
  EXPECT_EQ(task.ipc_hash, 0xABCDu);
  EXPECT_EQ(task.ipc_interface_name, kInterface);
  // With both scopes destroyed the slot is back to null, so this post gets no IPC fields.
  PendingTask later(FROM_HERE, OnceClosure());
  tracer.OnTaskQueued("Test PostTask", later);
  EXPECT_EQ(later.ipc_hash, 0u);
  EXPECT_EQ(later.ipc_interface_name, nullptr);
}

// Notes whether it was destroyed.
struct Flag {
  explicit Flag(bool* destroyed) : destroyed(destroyed) {}
  ~Flag() { *destroyed = true; }
  bool* destroyed;
};

TEST(TaskTracerTest, RunTaskPublishesTheTaskAndConsumesItsCallback) {
  TaskTracer tracer;
  bool destroyed = false;
  const PendingTask* seen_outer = nullptr;
  const PendingTask* seen_inner = nullptr;
  const PendingTask* seen_after_inner = nullptr;
  PendingTask inner(FROM_HERE,
                    BindOnce([](const PendingTask** seen) { *seen = TaskTracer::GetRunningTask(); },
                             &seen_inner));
  PendingTask outer(
      FROM_HERE,
      BindOnce(
          [](const TaskTracer* tracer, PendingTask* inner, const PendingTask** seen_outer,
             const PendingTask** seen_after_inner, std::unique_ptr<Flag>) {
            *seen_outer = TaskTracer::GetRunningTask();
            // The nested run must hand the running-task slot back to the outer task when it
            // returns.
            tracer->RunTask(*inner);
            *seen_after_inner = TaskTracer::GetRunningTask();
          },
          &tracer, &inner, &seen_outer, &seen_after_inner, std::make_unique<Flag>(&destroyed)));
  EXPECT_EQ(TaskTracer::GetRunningTask(), nullptr);
  tracer.RunTask(outer);
  // Bound arguments are already gone when RunTask returns, and the callback is left null.
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(outer.task.is_null());
  EXPECT_EQ(seen_outer, &outer);
  EXPECT_EQ(seen_inner, &inner);
  EXPECT_EQ(seen_after_inner, &outer);
  EXPECT_EQ(TaskTracer::GetRunningTask(), nullptr);
}

}  // namespace
}  // namespace base
