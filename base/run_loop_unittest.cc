/*
 * Tests RunLoop on the test thread over a sequence manager whose default queue is the thread's
 * default runner. Tasks posted before a loop runs record numbers into a log, so the log's order
 * shows which tasks each loop ran and when it stopped. A nesting counter registered for the whole
 * fixture checks which loops are reported as nested.
 */
#include "base/run_loop.h"

#include <memory>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/sequence_manager/create_sequence_manager.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/task/sequence_manager/task_queue.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using sequence_manager::test::Record;

// Counts nesting notifications.
class NestingCounter : public RunLoopNestingListener {
 public:
  // Each notification is counted, so a test can check exactly how many nested loops began and
  // ended.
  void NestedLoopBegins() override { ++begins; }
  void NestedLoopEnds() override { ++ends; }
  int begins = 0;
  int ends = 0;
};

// A thread scheduler on the test thread with the default pump.
class RunLoopTest : public testing::Test {
 protected:
  // The manager and default runner are set up before any RunLoop is made, since the RunLoop
  // constructor needs a delegate and a current task runner on the thread.
  RunLoopTest() {
    manager_ = sequence_manager::CreateSequenceManagerOnCurrentThreadWithPump(
        MessagePump::Create(MessagePumpType::kDefault));
    queue_ = manager_->MakeTaskQueue(
        sequence_manager::TaskQueueSpec{sequence_manager::TaskQueueName::kDefaultTq});
    runner_ = queue_->task_runner();
    manager_->InstallDefaultRunner(runner_);
    RunLoop::AddNestingListener(&nesting_);
  }
  ~RunLoopTest() override { RunLoop::RemoveNestingListener(&nesting_); }

  // Asking to quit when idle before running makes Run drain every immediate task, including ones
  // they post, then return.
  void RunUntilIdle() {
    RunLoop loop;
    loop.QuitWhenIdle();
    loop.Run(FROM_HERE);
  }

  std::unique_ptr<sequence_manager::SequenceManager> manager_;
  RefPtr<sequence_manager::TaskQueue> queue_;
  RefPtr<SingleThreadTaskRunner> runner_;
  NestingCounter nesting_;
};

// The pending task does not run because Quit came before Run, no nesting is reported, and the task
// is still queued for the next loop.
TEST_F(RunLoopTest, QuitBeforeRunReturnsAtOnce) {
  std::vector<int> log;
  runner_->PostTask(FROM_HERE, Record(&log, 1));
  RunLoop loop;
  loop.Quit();
  loop.Run(FROM_HERE);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(loop.running());
  EXPECT_EQ(nesting_.begins, 0);
  RunUntilIdle();
  EXPECT_EQ(log, std::vector<int>{1});
}

// Task 3 is posted while task 2 runs, yet still runs before the loop quits, since the loop is not
// idle while immediate work remains.
TEST_F(RunLoopTest, QuitWhenIdleRunsEveryImmediateTaskFirst) {
  std::vector<int> log;
  runner_->PostTask(FROM_HERE, Record(&log, 1));
  runner_->PostTask(FROM_HERE,
                    BindOnce(
                        [](RefPtr<SingleThreadTaskRunner> runner, std::vector<int>* out) {
                          out->push_back(2);
                          runner->PostTask(FROM_HERE, Record(out, 3));
                        },
                        runner_, &log));
  RunUntilIdle();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

// The task posted from inside the inner loop runs there, sees two active loops and quits only the
// inner one; then the outer task logs 3 and quits the outer loop, giving exactly one nesting begin
// and end.
TEST_F(RunLoopTest, NestedLoopRunsApplicationTasksWhenAllowed) {
  std::vector<int> log;
  bool nested_inside = false;
  RunLoop outer;
  runner_->PostTask(FROM_HERE, BindOnce(
                                   [](SingleThreadTaskRunner* runner, std::vector<int>* out,
                                      bool* nested, RunLoop* outer_loop) {
                                     out->push_back(1);
                                     RunLoop inner(RunLoop::Type::kAllowsNestedTasks);
                                     runner->PostTask(FROM_HERE, BindOnce(
                                                                     [](std::vector<int>* o,
                                                                        bool* n, RunLoop* l) {
                                                                       o->push_back(2);
                                                                       *n = RunLoop::IsNested();
                                                                       l->Quit();
                                                                     },
                                                                     out, nested, &inner));
                                     inner.Run(FROM_HERE);
                                     out->push_back(3);
                                     outer_loop->Quit();
                                   },
                                   runner_.get(), &log, &nested_inside, &outer));
  // No loop is running yet, so the thread is not nested.
  EXPECT_FALSE(RunLoop::IsNested());
  outer.Run(FROM_HERE);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(nested_inside);
  EXPECT_EQ(nesting_.begins, 1);
  EXPECT_EQ(nesting_.ends, 1);
}

// Inside the inner loop, task 1 quits the outer loop and task 2 the inner one; task 4 comes after
// them in the queue.
TEST_F(RunLoopTest, QuittingTheOuterLoopTakesEffectWhenTheNestedOneReturns) {
  std::vector<int> log;
  RunLoop outer;
  runner_->PostTask(
      FROM_HERE,
      BindOnce(
          [](SingleThreadTaskRunner* runner, std::vector<int>* out, RunLoop* outer_loop) {
            RunLoop inner(RunLoop::Type::kAllowsNestedTasks);
            // Quitting the outer loop leaves the inner one running.
            runner->PostTask(FROM_HERE, BindOnce(
                                            [](std::vector<int>* o, RunLoop* l) {
                                              o->push_back(1);
                                              l->Quit();
                                            },
                                            out, outer_loop));
            runner->PostTask(FROM_HERE, BindOnce(
                                            [](std::vector<int>* o, RunLoop* l) {
                                              o->push_back(2);
                                              l->Quit();
                                            },
                                            out, &inner));
            runner->PostTask(FROM_HERE, Record(out, 4));
            inner.Run(FROM_HERE);
            // The outer loop has already been quit, so it stops as soon as this task returns,
            // leaving task 4 queued.
            out->push_back(3);
          },
          runner_.get(), &log, &outer));
  outer.Run(FROM_HERE);
  // The task posted last did not run: the outer loop stopped right after the
  // nested one returned.
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  // Task 4 was left queued, not dropped.
  RunUntilIdle();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 4}));
}

// Quit may reach the loop before or while it runs; the test only needs Run to return and leave the
// loop stopped.
TEST_F(RunLoopTest, QuitFromAnotherThreadBecomesATask) {
  RunLoop loop;
  std::thread quitter([&loop] { loop.Quit(); });
  loop.Run(FROM_HERE);
  quitter.join();
  EXPECT_FALSE(loop.running());
}

// A freshly started thread has no delegate; `nested` starts true so the check shows the thread
// really wrote false.
TEST(RunLoopWithoutDelegateTest, IsNestedIsFalse) {
  bool nested = true;
  std::thread other([&nested] { nested = RunLoop::IsNested(); });
  other.join();
  EXPECT_FALSE(nested);
}

}  // namespace
}  // namespace base
