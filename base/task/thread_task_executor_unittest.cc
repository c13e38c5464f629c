/*
 * Checks that ThreadTaskExecutor nests on the current thread and restores the previous executor,
 * and that every operation reaches the runner it was given. RecordingRunner stores posts without
 * running them.
 */
#include "base/task/thread_task_executor.h"

#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Keeps what is posted to it; runs nothing.
class RecordingRunner : public SingleThreadTaskRunner {
 public:
  // Records the posting line and delay and keeps the task. It returns accept, so a test can make
  // posting fail.
  bool PostDelayedTask(const CodeLocation& from_here, OnceClosure task, Duration delay) override {
    posts.push_back({from_here.line_number(), delay});
    tasks.push_back(std::move(task));
    return accept;
  }
  bool PostNonNestableDelayedTask(const CodeLocation& from_here, OnceClosure task,
                                  Duration delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override { return true; }

  struct Post {
    int32_t line;
    Duration delay;
  };
  std::vector<Post> posts;
  std::vector<OnceClosure> tasks;
  bool accept = true;
};

// The inner executor is destroyed first, so first becomes current again, then none.
TEST(ThreadTaskExecutorTest, BecomesCurrentAndRestoresThePreviousExecutor) {
  auto first_runner = MakeRefCounted<RecordingRunner>();
  auto second_runner = MakeRefCounted<RecordingRunner>();
  EXPECT_EQ(GetTaskExecutorForCurrentThread(), nullptr);
  {
    ThreadTaskExecutor first(first_runner);
    EXPECT_EQ(GetTaskExecutorForCurrentThread(), &first);
    {
      ThreadTaskExecutor second(second_runner);
      EXPECT_EQ(GetTaskExecutorForCurrentThread(), &second);
    }
    EXPECT_EQ(GetTaskExecutorForCurrentThread(), &first);
  }
  EXPECT_EQ(GetTaskExecutorForCurrentThread(), nullptr);
}

TEST(ThreadTaskExecutorTest, EveryOperationUsesTheThreadsRunner) {
  auto runner = MakeRefCounted<RecordingRunner>();
  ThreadTaskExecutor executor(runner);
  const TaskOptions traits(TaskPriority::kBestEffort, ShutdownBehavior::kBlockShutdown);

  const CodeLocation here = FROM_HERE;
  EXPECT_TRUE(executor.PostDelayedTask(traits, here, BindOnce([] {}), Duration::FromSeconds(2)));
  runner->accept = false;
  // The runner's refusal comes back as false, and both posts are still recorded.
  EXPECT_FALSE(executor.PostDelayedTask(traits, here, BindOnce([] {}), Duration()));
  ASSERT_EQ(runner->posts.size(), 2u);
  EXPECT_EQ(runner->posts[0].line, here.line_number());
  EXPECT_EQ(runner->posts[0].delay, Duration::FromSeconds(2));

  // Best-effort, block-shutdown traits do not change which runner comes back; all four getters
  // return the same one.
  EXPECT_EQ(executor.CreateTaskRunner(traits).get(), runner.get());
  EXPECT_EQ(executor.CreateSequencedTaskRunner(traits).get(), runner.get());
  EXPECT_EQ(executor.CreateSingleThreadTaskRunner(traits).get(), runner.get());
  EXPECT_EQ(executor.CreateComStaTaskRunner(traits).get(), runner.get());
}

}  // namespace
}  // namespace base
