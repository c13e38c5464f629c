/*
 * Tests the last-release paths of `RefCountedDeleteOnSequence`, plus `PostDeleteTask` and
 * `PostTask`, against a fake runner that queues tasks instead of running them. The fake answers
 * `RunsTasksInCurrentSequence()` from its `on_sequence` flag, not from the calling thread, so each
 * test decides which side of the branch in `DestructOnSequence` it takes. The fake records the
 * location, nestability and delay of every post, including refused ones, so the tests can check
 * how the deletion was posted. Queued tasks run only when a test calls `RunAll()`, so a test can
 * check the state both before and after a posted deletion runs.
 */
#include "base/memory/ref_counted_delete_on_sequence.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/post_delete_task.h"
#include "base/task/task_runner.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Queues tasks until the test runs them; "its sequence" is whatever the
// test says it is.
class FakeSequencedTaskRunner : public SequencedTaskRunner {
 public:
  bool PostDelayedTask(const CodeLocation& from_here, OnceClosure task, Duration delay) override {
    return Post(from_here, std::move(task), delay, /*nestable=*/true);
  }
  bool PostNonNestableDelayedTask(const CodeLocation& from_here, OnceClosure task,
                                  Duration delay) override {
    return Post(from_here, std::move(task), delay, /*nestable=*/false);
  }
  bool RunsTasksInCurrentSequence() const override { return on_sequence; }

  // Moves the queue out before running it, so a task that posts again adds to a fresh `tasks_`
  // rather than the vector being walked; such tasks wait for the next call.
  void RunAll() {
    std::vector<OnceClosure> tasks = std::move(tasks_);
    for (OnceClosure& task : tasks) std::move(task).Run();
  }
  size_t pending() const { return tasks_.size(); }

  // Stands in for "the caller runs on this runner's sequence".
  bool on_sequence = false;
  // When false, `Post` still records the post but returns false and drops the task unrun.
  bool accept = true;
  CodeLocation last_location;
  // Starts true, so a test that sees false knows a non-nestable post set it.
  bool last_nestable = true;
  // Starts nonzero, so a test that expects a zero `Duration()` knows a post set it.
  Duration last_delay = Duration::FromSeconds(1);

 private:
  ~FakeSequencedTaskRunner() override = default;

  bool Post(const CodeLocation& from_here, OnceClosure task, Duration delay, bool nestable) {
    last_location = from_here;
    last_nestable = nestable;
    last_delay = delay;
    if (!accept) return false;  // `task` dies here, unrun.
    tasks_.push_back(std::move(task));
    return true;
  }

  std::vector<OnceClosure> tasks_;
};

// Counts its destructions through a counter owned by the test. The private destructor, reachable
// only through the befriended base, means it can only die through the base's last-release path.
class Watcher : public RefCountedDeleteOnSequence<Watcher> {
 public:
  Watcher(RefPtr<SequencedTaskRunner> runner, int* destructions)
      : RefCountedDeleteOnSequence(std::move(runner)), destructions_(destructions) {}

 private:
  friend class RefCountedDeleteOnSequence<Watcher>;
  ~Watcher() { ++*destructions_; }

  int* destructions_;
};

TEST(RefCountedDeleteOnSequenceTest, LastReleaseOnTheOwningSequenceDeletesAtOnce) {
  RefPtr<FakeSequencedTaskRunner> runner = MakeRefCounted<FakeSequencedTaskRunner>();
  // Makes the release below take the "already on the owning sequence" branch, which deletes
  // without posting.
  runner->on_sequence = true;
  int destructions = 0;
  RefPtr<Watcher> watcher = MakeRefCounted<Watcher>(runner, &destructions);
  watcher.reset();
  EXPECT_EQ(destructions, 1);
  EXPECT_EQ(runner->pending(), 0u);
}

TEST(RefCountedDeleteOnSequenceTest, LastReleaseElsewherePostsTheDeletion) {
  RefPtr<FakeSequencedTaskRunner> runner = MakeRefCounted<FakeSequencedTaskRunner>();
  int destructions = 0;
  RefPtr<Watcher> watcher = MakeRefCounted<Watcher>(runner, &destructions);
  // Drops the only reference on another thread; with `on_sequence` false the release must post
  // instead of deleting.
  std::thread([moved = std::move(watcher)]() mutable { moved.reset(); }).join();

  EXPECT_EQ(destructions, 0);
  ASSERT_EQ(runner->pending(), 1u);
  EXPECT_FALSE(runner->last_nestable);
  EXPECT_EQ(runner->last_delay, Duration());
  // The location is built inside `DestructOnSequence`, with the file path stripped down to its
  // part under the source root.
  EXPECT_STREQ(runner->last_location.function_name(), "DestructOnSequence");
  EXPECT_STREQ(runner->last_location.file_name(), "base/memory/ref_counted_delete_on_sequence.h");
  // Running the queued task calls the deleter, and only then does the destructor run.
  runner->RunAll();
  EXPECT_EQ(destructions, 1);
}

// The owner's runner refuses the deletion: the object is left alone rather
// than destroyed on the wrong sequence.
TEST(RefCountedDeleteOnSequenceTest, RefusedDeletionLeaksTheObject) {
  RefPtr<FakeSequencedTaskRunner> runner = MakeRefCounted<FakeSequencedTaskRunner>();
  runner->accept = false;
  int destructions = 0;
  // The temporary holds the only reference, so `reset()` is the last release. Because the post is
  // refused, the watcher is never destroyed, and its reference keeps the runner alive too.
  MakeRefCounted<Watcher>(runner, &destructions).reset();
  EXPECT_EQ(destructions, 0);
  EXPECT_EQ(runner->pending(), 0u);
}

TEST(PostDeleteTaskTest, PostsTheDeleterAndReportsTheResult) {
  RefPtr<FakeSequencedTaskRunner> runner = MakeRefCounted<FakeSequencedTaskRunner>();
  auto deleter = [](void* object) { delete static_cast<std::string*>(object); };
  auto* text = new std::string("gone");
  EXPECT_TRUE(PostDeleteTask(runner.get(), FROM_HERE, deleter, text));
  EXPECT_EQ(runner->pending(), 1u);
  // Runs the deleter, which frees `text`.
  runner->RunAll();  // A leak here would go unnoticed; the deleter is exercised.

  runner->accept = false;
  std::string kept("kept");
  // The refused task never runs, which matters here: `kept` lives on the stack and must not reach
  // the deleter.
  EXPECT_FALSE(PostDeleteTask(runner.get(), FROM_HERE, deleter, &kept));
  EXPECT_EQ(kept, "kept");
}

// Expects `PostTask` to reach the fake as a nestable post with zero delay.
TEST(TaskRunnerTest, PostTaskHasNoDelay) {
  RefPtr<FakeSequencedTaskRunner> runner = MakeRefCounted<FakeSequencedTaskRunner>();
  int runs = 0;
  EXPECT_TRUE(runner->PostTask(FROM_HERE, BindOnce([](int* count) { ++*count; }, &runs)));
  EXPECT_TRUE(runner->last_nestable);
  EXPECT_EQ(runner->last_delay, Duration());
  runner->RunAll();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base
