/*
 * Tests runner behaviour on a single-thread runner that refuses posts after Shutdown(), and on a
 * runner that only records delays. The tests check on which thread a refused or accepted
 * callback's bound arguments are destroyed, and that the runner is current only on its own thread.
 * They also cover how cancelable delayed tasks and their tokens behave and how a run time becomes
 * a delay. A last test checks that chained posts carry their ancestors' posting locations in each
 * task's backtrace.
 */
#include "base/task/task_runner.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_task_runner.h"
#include "base/task/operations_controller.h"
#include "base/task/pending_task.h"
#include "base/task/task_tracer.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Runs its tasks in posting order on a thread of its own, the way a
// thread's task queue does: posts pass an OperationsController, are
// stamped by a TaskTracer on the posting thread and run through it. After
// Shutdown() the runner is dead and refuses every post.
class ThreadTaskRunner : public SingleThreadTaskRunner {
 public:
  ThreadTaskRunner() {
    // The controller opens before the thread starts, so posts are accepted from construction on.
    controller_.OpenForOperations();
    thread_ = std::thread([this] { RunTasks(); });
  }

  bool PostDelayedTask(const CodeLocation& from_here, OnceClosure task, Duration delay) override {
    return Post(from_here, std::move(task), delay);
  }
  bool PostNonNestableDelayedTask(const CodeLocation& from_here, OnceClosure task,
                                  Duration delay) override {
    return Post(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override {
    // Compares with the id that RunTasks() stored when the worker started.
    return PlatformThread::CurrentId() == thread_id_.load();
  }

  // Refuses later posts, drops the tasks not yet run and ends the thread.
  void Shutdown() {
    // Closing the controller first stops new posts before the worker is told to quit.
    controller_.ShutdownAndDrain();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Set under the lock so the worker's wait predicate sees it; the worker checks `quit_`
      // before taking a task, so queued tasks are not run.
      quit_ = true;
    }
    wake_.notify_one();
    // Joining makes the worker's final queue_.clear() finish before Shutdown() returns.
    thread_.join();
  }

  // Runs `task` on the runner and waits for it.
  void RunAndWait(OnceClosure task) {
    // Tasks run in posting order, so the signal runs only after `task` has finished.
    WaitableEvent done;
    ASSERT_TRUE(PostTask(FROM_HERE, std::move(task)));
    ASSERT_TRUE(PostTask(FROM_HERE, BindOnce(&WaitableEvent::Signal, &done)));
    done.Wait();
  }

  uint32_t thread_id() const { return thread_id_.load(); }

 private:
  ~ThreadTaskRunner() override = default;

  bool Post(const CodeLocation& from_here, OnceClosure task, Duration delay) {
    // An empty pass means the controller is shut down and the post is refused.
    OperationPass pass = controller_.TryEnterOperation();
    if (!pass) return false;  // `task` dies on return, on this thread.
    const MonotonicTime now = MonotonicTime::Now();
    // A delay that is not positive gives a null run time, so RunTasks() runs the task without
    // sleeping.
    PendingTask pending(from_here, std::move(task), now,
                        delay.is_positive() ? now + delay : MonotonicTime());
    // Sequence numbers count up from 1 in posting order.
    pending.sequence_num = next_sequence_num_.fetch_add(1);
    // Runs on the posting thread, so a post made from inside a task is stamped while that task is
    // the running one; the chain test relies on this.
    tracer_.OnTaskQueued("ThreadTaskRunner PostTask", pending);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      queue_.push_back(std::move(pending));
    }
    wake_.notify_one();
    return true;
  }

  void RunTasks() {
    thread_id_.store(PlatformThread::CurrentId());
    // Makes GetCurrentThreadTaskRunner() and GetCurrentSequenceTaskRunner() return this runner for
    // the tasks run here, as the sequence test checks.
    CurrentThreadTaskRunnerScope current(RefPtr<SingleThreadTaskRunner>(this));
    std::unique_lock<std::mutex> hold(mutex_);
    while (true) {
      wake_.wait(hold, [this] { return quit_ || !queue_.empty(); });
      if (quit_) break;
      PendingTask task = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released while sleeping and running, so tasks and other threads can post
      // without blocking on `mutex_`.
      hold.unlock();
      if (!task.delayed_run_time.is_null()) {
        // Sleeping on this thread delays every later task as well, which keeps posting order.
        PlatformThread::Sleep(task.delayed_run_time - MonotonicTime::Now());
      }
      tracer_.RunTask(task);
      hold.lock();
    }
    // Tasks still queued after `quit_` are destroyed here, on the worker thread.
    queue_.clear();
  }

  OperationsController controller_;
  TaskTracer tracer_;
  std::atomic<int32_t> next_sequence_num_{1};
  std::atomic<uint32_t> thread_id_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<PendingTask> queue_;
  bool quit_ = false;
  std::thread thread_;
};

// Counts its destructions and notes the thread of the last one.
struct DestructionRecorder {
  DestructionRecorder(int* destructions, uint32_t* thread_id)
      : destructions(destructions), thread_id(thread_id) {}
  ~DestructionRecorder() {
    ++*destructions;
    *thread_id = PlatformThread::CurrentId();
  }

  int* destructions;
  uint32_t* thread_id;
};

// Takes ownership of the recorder, so it is destroyed when the call returns, on the thread that
// ran the task.
void Consume(std::unique_ptr<DestructionRecorder> /*recorder*/) {}

// Both post paths are refused after Shutdown(); the closure, and the recorder with it, dies inside
// the failed call on this thread, once per post, and never runs.
TEST(TaskRunnerTest, DeadRunnerRefusesPostsAndDestroysArgumentsOnThePostingThread) {
  RefPtr<ThreadTaskRunner> runner = MakeRefCounted<ThreadTaskRunner>();
  runner->Shutdown();

  int destructions = 0;
  uint32_t destroyed_on = 0;
  bool ran = false;
  auto post = [&](bool nestable) {
    OnceClosure task =
        BindOnce([](bool* ran, std::unique_ptr<DestructionRecorder>) { *ran = true; }, &ran,
                 std::make_unique<DestructionRecorder>(&destructions, &destroyed_on));
    return nestable ? runner->PostTask(FROM_HERE, std::move(task))
                    : runner->PostNonNestableDelayedTask(FROM_HERE, std::move(task), Duration());
  };
  for (const bool nestable : {true, false}) {
    SCOPED_TRACE(nestable);
    destructions = 0;
    destroyed_on = 0;
    EXPECT_FALSE(post(nestable));
    EXPECT_EQ(destructions, 1);
    EXPECT_EQ(destroyed_on, PlatformThread::CurrentId());
  }
  EXPECT_FALSE(ran);
}

// The accepted closure's recorder dies in Consume() on the runner's thread, not the test's.
TEST(TaskRunnerTest, AcceptedTaskDestroysItsArgumentsOnTheRunnerThread) {
  RefPtr<ThreadTaskRunner> runner = MakeRefCounted<ThreadTaskRunner>();
  int destructions = 0;
  uint32_t destroyed_on = 0;
  runner->RunAndWait(
      BindOnce(&Consume, std::make_unique<DestructionRecorder>(&destructions, &destroyed_on)));
  EXPECT_EQ(destructions, 1);
  EXPECT_EQ(destroyed_on, runner->thread_id());
  EXPECT_NE(destroyed_on, PlatformThread::CurrentId());
  runner->Shutdown();
}

// Inside a task the runner is current as both thread and sequence runner; from the test thread
// RunsTasksInCurrentSequence() is false.
TEST(TaskRunnerTest, RunsTasksInCurrentSequenceOnlyOnItsThread) {
  RefPtr<ThreadTaskRunner> runner = MakeRefCounted<ThreadTaskRunner>();
  bool inside = false;
  bool current_is_runner = false;
  runner->RunAndWait(BindOnce(
      [](ThreadTaskRunner* runner, bool* inside, bool* current_is_runner) {
        *inside = runner->RunsTasksInCurrentSequence();
        *current_is_runner = GetCurrentThreadTaskRunner().get() == runner &&
                             GetCurrentSequenceTaskRunner().get() == runner;
      },
      runner.get(), &inside, &current_is_runner));
  EXPECT_TRUE(inside);
  EXPECT_TRUE(current_is_runner);
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
  runner->Shutdown();
}

TEST(TaskRunnerTest, CancelableDelayedTaskRunsOnceUnlessCancelled) {
  RefPtr<ThreadTaskRunner> runner = MakeRefCounted<ThreadTaskRunner>();
  int runs = 0;
  bool valid_while_running = true;

  // Tokens are used on the runner's sequence, like the queues that own them.
  runner->RunAndWait(BindOnce(
      [](ThreadTaskRunner* runner, int* runs, bool* valid_while_running) {
        // The token lives on the heap so the raw pointer given to the delayed task stays valid
        // after the unique_ptr moves into the follow-up task.
        auto token = std::make_unique<DelayedTaskToken>();
        DelayedTaskToken* const raw = token.get();
        *token = runner->PostCancelableDelayedTask(
            FROM_HERE,
            BindOnce(
                [](int* runs, DelayedTaskToken* token, bool* valid) {
                  ++*runs;
                  *valid = token->IsValid();
                },
                runs, raw, valid_while_running),
            Duration::FromMilliseconds(1));
        // The token is valid after a successful post; the task itself sees it invalid once it
        // runs.
        EXPECT_TRUE(token->IsValid());
        // The token outlives its task: the next task owns it.
        runner->PostTask(FROM_HERE, BindOnce(
                                        [](std::unique_ptr<DelayedTaskToken> token) {
                                          EXPECT_FALSE(token->IsValid());
                                        },
                                        std::move(token)));
      },
      runner.get(), &runs, &valid_while_running));
  // Posted after both tasks queued above, so waiting for it means the delayed task and the token
  // check have both run.
  runner->RunAndWait(BindOnce([] {}));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(valid_while_running);

  // Cancelled, and dropped without cancelling: neither task runs.
  runner->RunAndWait(BindOnce(
      [](ThreadTaskRunner* runner, int* runs) {
        DelayedTaskToken cancelled = runner->PostCancelableDelayedTaskAt(
            FROM_HERE, BindOnce([](int* runs) { ++*runs; }, runs),
            MonotonicTime::Now() + Duration::FromMilliseconds(1), DelayMode::kLateLeeway);
        // Cancel() makes the token invalid at once.
        cancelled.Cancel();
        EXPECT_FALSE(cancelled.IsValid());
        runner->PostCancelableDelayedTask(FROM_HERE, BindOnce([](int* runs) { ++*runs; }, runs),
                                          Duration());
      },
      runner.get(), &runs));
  // Everything posted inside the previous task is queued ahead of this one, so the count is final
  // here.
  runner->RunAndWait(BindOnce([] {}));
  EXPECT_EQ(runs, 1);
  runner->Shutdown();
}

// A refused cancelable post destroys its callback once and returns an empty token, through both
// the delay and the run-time variants.
TEST(TaskRunnerTest, RefusedCancelablePostReturnsAnEmptyToken) {
  RefPtr<ThreadTaskRunner> runner = MakeRefCounted<ThreadTaskRunner>();
  runner->Shutdown();
  int destructions = 0;
  uint32_t destroyed_on = 0;
  DelayedTaskToken token = runner->PostCancelableDelayedTask(
      FROM_HERE,
      BindOnce(&Consume, std::make_unique<DestructionRecorder>(&destructions, &destroyed_on)),
      Duration::FromSeconds(1));
  EXPECT_FALSE(token.IsValid());
  EXPECT_EQ(destructions, 1);
  DelayedTaskToken at = runner->PostCancelableDelayedTaskAt(
      FROM_HERE, BindOnce([] {}), MonotonicTime::Now(), DelayMode::kEarlyLeeway);
  EXPECT_FALSE(at.IsValid());
  token.Cancel();  // Harmless on an empty token.
}

// Records the delay each post asks for.
class DelayRecordingRunner : public SequencedTaskRunner {
 public:
  // Records the delay and returns; the task is destroyed on return without running.
  bool PostDelayedTask(const CodeLocation& /*from_here*/, OnceClosure /*task*/,
                       Duration delay) override {
    delays.push_back(delay);
    return true;
  }
  bool PostNonNestableDelayedTask(const CodeLocation& from_here, OnceClosure task,
                                  Duration delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override { return true; }

  std::vector<Duration> delays;

 private:
  ~DelayRecordingRunner() override = default;
};

TEST(TaskRunnerTest, PostDelayedTaskAtTurnsTheRunTimeIntoADelay) {
  RefPtr<DelayRecordingRunner> runner = MakeRefCounted<DelayRecordingRunner>();
  const MonotonicTime before = MonotonicTime::Now();
  EXPECT_TRUE(runner->PostDelayedTaskAt(
      FROM_HERE, BindOnce([] {}), before + Duration::FromSeconds(10), DelayMode::kEarlyLeeway));
  // `most` bounds the time between reading `before` and the post, so the recorded delay lies in
  // [10 s - most, 10 s].
  const Duration most = MonotonicTime::Now() - before;
  // A null run time is turned into a zero delay.
  EXPECT_TRUE(runner->PostDelayedTaskAt(FROM_HERE, BindOnce([] {}), MonotonicTime(),
                                        DelayMode::kLateLeeway));
  // Max() minus now is expected to stay a huge positive delay, beyond a thousand years.
  EXPECT_TRUE(runner->PostDelayedTaskAt(FROM_HERE, BindOnce([] {}), MonotonicTime::Max(),
                                        DelayMode::kLateLeeway));
  ASSERT_EQ(runner->delays.size(), 3u);
  EXPECT_LE(runner->delays[0], Duration::FromSeconds(10));
  EXPECT_GE(runner->delays[0], Duration::FromSeconds(10) - most);
  EXPECT_EQ(runner->delays[1], Duration());
  EXPECT_GT(runner->delays[2], Duration::FromDays(365 * 1000));
}

// One link of a chain of tasks, each posted by the one before.
struct Chain {
  static constexpr int kLength = 7;

  // Each link gets its own line number and program counter, 0x1000 plus the link number, so
  // backtrace entries can be matched to links.
  static CodeLocation Location(int link) {
    return CodeLocation("Link", "chain.cc", link, reinterpret_cast<const void*>(0x1000 + link));
  }

  // Records the running task's backtrace and overflow flag, then posts the next link from that
  // link's location; the last link signals `done` instead.
  void Step(int link) {
    const PendingTask* running = TaskTracer::GetRunningTask();
    backtraces[link] = running->task_backtrace;
    overflows[link] = running->task_backtrace_overflow;
    if (link + 1 == kLength) {
      done.Signal();
      return;
    }
    GetCurrentThreadTaskRunner()->PostTask(Location(link + 1),
                                           BindOnce(&Chain::Step, this, link + 1));
  }

  std::array<std::array<const void*, PendingTask::kTaskBacktraceLength>, kLength> backtraces{};
  std::array<bool, kLength> overflows{};
  WaitableEvent done;
};

TEST(TaskRunnerTest, NestedPostsCarryTheChainOfPostingLocations) {
  RefPtr<ThreadTaskRunner> runner = MakeRefCounted<ThreadTaskRunner>();
  Chain chain;
  ASSERT_TRUE(runner->PostTask(Chain::Location(0), BindOnce(&Chain::Step, &chain, 0)));
  // Shutdown() comes only after the last link has signalled, so no link is refused.
  chain.done.Wait();
  runner->Shutdown();

  for (int link = 0; link < Chain::kLength; ++link) {
    SCOPED_TRACE(link);
    for (int i = 0; i < PendingTask::kTaskBacktraceLength; ++i) {
      // Entry i of a link's backtrace is the location of link - 1 - i, the nearest poster first:
      // link 3 holds links 2, 1 and 0, and null beyond them.
      const int poster = link - 1 - i;
      EXPECT_EQ(chain.backtraces[link][i],
                poster >= 0 ? Chain::Location(poster).program_counter() : nullptr);
    }
    // Link 5 is the first whose parent already held four posters.
    EXPECT_EQ(chain.overflows[link], link >= 5);
  }
}

}  // namespace
}  // namespace base
