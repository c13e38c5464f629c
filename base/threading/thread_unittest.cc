#include "base/threading/thread.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/exit_callback_registry.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_task_runner.h"
#include "base/task/current_thread.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/task/thread_task_executor.h"
#include "base/test/exit_code.h"
#include "base/test/wait_while_progressing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using sequence_manager::test::DeathWatch;

void Signal(WaitableEvent* event) { event->Signal(); }

TEST(ThreadTest, TasksPostedBeforeTheThreadRunsAreExecuted) {
  WaitableEvent posted;
  ThreadOptions options;
  // The pump is made on the new thread; holding it back keeps the thread
  // from running until the posts are in.
  options.message_pump_factory = BindOnce(
      [](WaitableEvent* wait_for) {
        wait_for->Wait();
        return MessagePump::Create(MessagePumpType::kDefault);
      },
      &posted);
  Thread thread("Early");
  ASSERT_TRUE(thread.StartWithOptions(std::move(options)));
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(thread.task_runner()->PostTask(
        FROM_HERE, BindOnce([](std::atomic<int>* count) { ++*count; }, &ran)));
  }
  EXPECT_FALSE(thread.IsRunning());
  posted.Signal();
  thread.Stop();
  EXPECT_EQ(ran.load(), 10);
}

TEST(ThreadTest, TasksOfManyPostersRunOnceInPerPosterOrder) {
  constexpr int kPosters = 4;
  constexpr int kTasksEach = 10'000;
  Thread thread("Busy");
  ASSERT_TRUE(thread.Start());
  // Touched only on the thread until Stop joined it.
  std::vector<std::vector<int>> received(kPosters);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&thread, &received, p] {
      for (int i = 0; i < kTasksEach; ++i) {
        thread.task_runner()->PostTask(
            FROM_HERE, BindOnce([](std::vector<int>* out, int value) { out->push_back(value); },
                                &received[p], i));
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  thread.Stop();
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(received[p].size(), static_cast<size_t>(kTasksEach)) << p;
    for (int i = 0; i < kTasksEach; ++i) ASSERT_EQ(received[p][i], i) << p;
  }
}

TEST(ThreadTest, StopRunsImmediateWorkAndDestroysPendingDelayedTasks) {
  Thread thread("Stopping");
  ASSERT_TRUE(thread.Start());
  const uint32_t thread_id = thread.GetThreadId();
  std::vector<int> log;
  auto delayed = std::make_shared<DeathWatch::State>();
  thread.task_runner()->PostDelayedTask(FROM_HERE, DeathWatch::MakeTask(delayed),
                                        Duration::FromSeconds(60));
  // Hold the thread until every post below is queued, so that the task
  // posted from task 1 is queued after task 2.
  WaitableEvent all_posted;
  thread.task_runner()->PostTask(
      FROM_HERE, BindOnce([](WaitableEvent* posted) { posted->Wait(); }, &all_posted));
  thread.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](std::vector<int>* out) {
                       out->push_back(1);
                       // Posted without delay by an earlier task: also runs.
                       GetCurrentThreadTaskRunner()->PostTask(
                           FROM_HERE, BindOnce([](std::vector<int>* o) { o->push_back(3); }, out));
                     },
                     &log));
  thread.task_runner()->PostTask(FROM_HERE,
                                 BindOnce([](std::vector<int>* out) { out->push_back(2); }, &log));
  all_posted.Signal();
  thread.Stop();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(delayed->ran.load());
  EXPECT_EQ(delayed->destroyed_on.load(), thread_id);
  EXPECT_FALSE(thread.IsRunning());
  // The thread no longer takes tasks; a refused post destroys its task.
  auto late = std::make_shared<DeathWatch::State>();
  EXPECT_FALSE(thread.task_runner()->PostTask(FROM_HERE, DeathWatch::MakeTask(late)));
  EXPECT_FALSE(late->ran.load());
  EXPECT_NE(late->destroyed_on.load(), 0u);
}

TEST(ThreadTest, StopTwiceAndStopWithoutStartDoNothing) {
  Thread never("Never");
  never.Stop();
  never.Stop();
  EXPECT_EQ(never.task_runner(), nullptr);

  Thread thread("Twice");
  ASSERT_TRUE(thread.Start());
  thread.Stop();
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
}

ThreadOptions OptionsWithJoinable(bool joinable) {
  ThreadOptions options;
  options.joinable = joinable;
  return options;
}

TEST(ThreadTest, RestartsAfterStopAndStopsAgain) {
  for (const bool joinable : {true, false}) {
    SCOPED_TRACE(joinable ? "joinable" : "non-joinable");
    Thread thread("Again");
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(thread.StartWithOptions(OptionsWithJoinable(joinable)));
      WaitableEvent ran;
      thread.task_runner()->PostTask(FROM_HERE, BindOnce(&Signal, &ran));
      ASSERT_TRUE(test::WaitForObjectWhileTestRuns(ran.handle()));
      // Each round's Stop must post its own quit and wait for the thread.
      thread.Stop();
      EXPECT_FALSE(thread.IsRunning());
    }
  }
}

// A thread whose last steps on the object take a while.
class SlowToEndThread : public Thread {
 public:
  explicit SlowToEndThread(std::atomic<bool>* ended) : Thread("SlowToEnd"), ended_(ended) {}
  ~SlowToEndThread() override { Stop(); }

 protected:
  void DidRun() override {
    PlatformThread::Sleep(Duration::FromMilliseconds(50));
    ended_->store(true);
  }

 private:
  std::atomic<bool>* const ended_;
};

// Stop and the destructor of a non-joinable thread return only once the
// thread no longer runs on the object.
TEST(ThreadTest, NonJoinableThreadIsDoneWithTheObjectWhenStopReturns) {
  std::atomic<bool> ended{false};
  {
    SlowToEndThread thread(&ended);
    ASSERT_TRUE(thread.StartWithOptions(OptionsWithJoinable(false)));
    thread.WaitUntilThreadStarted();
    thread.Stop();
    EXPECT_TRUE(ended.load());
    // A failure above would otherwise free the object under the thread.
    while (!ended.load()) PlatformThread::Sleep(Duration::FromMilliseconds(1));
  }

  ended.store(false);
  {
    SlowToEndThread thread(&ended);
    ASSERT_TRUE(thread.StartWithOptions(OptionsWithJoinable(false)));
    thread.WaitUntilThreadStarted();
  }
  EXPECT_TRUE(ended.load());
}

// A shutdown runs the exit registry, which takes the window-message pump's
// window class with it; a thread started after that needs the class again.
// Run in a fresh process, where nothing registered the class yet.
void StartUiThreadsAcrossExitPasses() {
  for (int round = 0; round < 2; ++round) {
    ExitCallbackRegistry registry;
    Thread thread("Ui");
    if (!thread.StartWithOptions(ThreadOptions(MessagePumpType::kUi, 0))) std::_Exit(2);
    WaitableEvent ran;
    thread.task_runner()->PostTask(FROM_HERE, BindOnce(&Signal, &ran));
    if (!test::WaitForObjectWhileTestRuns(ran.handle())) std::_Exit(3);
    thread.Stop();
  }
  std::_Exit(0);
}

TEST(ThreadTest, UiThreadStartsAgainAfterTheExitRegistryRan) {
  EXPECT_EXIT_CODE(StartUiThreadsAcrossExitPasses(), 0);
}

TEST(ThreadTest, IoThreadTakesPostsAsSoonAsStartReturns) {
  Thread thread("Quib IPC");
  ThreadOptions options(MessagePumpType::kIo, 0);
  options.thread_type = ThreadType::kNormal;
  ASSERT_TRUE(thread.StartWithOptions(std::move(options)));
  WaitableEvent ran;
  bool was_io_thread = false;
  EXPECT_TRUE(thread.task_runner()->PostTask(FROM_HERE, BindOnce(
                                                            [](WaitableEvent* done, bool* io) {
                                                              *io = CurrentThread::IsIOThread();
                                                              done->Signal();
                                                            },
                                                            &ran, &was_io_thread)));
  ran.Wait();
  EXPECT_TRUE(was_io_thread);
  EXPECT_TRUE(thread.IsRunning());
  thread.Stop();
}

TEST(ThreadTest, DelayedTaskRunsWhenDue) {
  Thread thread("Delayed");
  ASSERT_TRUE(thread.Start());
  WaitableEvent ran;
  thread.task_runner()->PostDelayedTask(FROM_HERE, BindOnce(&Signal, &ran),
                                        Duration::FromMilliseconds(20));
  ran.Wait();
  thread.Stop();
}

// Observers added through CurrentThread hear of the thread's sequence
// manager going away, on that thread; a removed one does not, and one added
// twice hears it once.
TEST(ThreadTest, DestructionObserversOfTheCurrentThreadAreToldOnItsEnd) {
  struct Observer : CurrentThread::DestructionObserver {
    void WillDestroyCurrentMessageLoop() override {
      ++calls;
      told_on = PlatformThread::CurrentId();
    }
    std::atomic<int> calls{0};
    std::atomic<uint32_t> told_on{0};
  };
  Observer kept;
  Observer removed;
  Thread thread("Observed");
  ASSERT_TRUE(thread.Start());
  WaitableEvent added;
  thread.task_runner()->PostTask(FROM_HERE,
                                 BindOnce(
                                     [](Observer* kept, Observer* removed, WaitableEvent* added) {
                                       CurrentThread::AddDestructionObserver(kept);
                                       CurrentThread::AddDestructionObserver(kept);
                                       CurrentThread::AddDestructionObserver(removed);
                                       CurrentThread::RemoveDestructionObserver(removed);
                                       added->Signal();
                                     },
                                     &kept, &removed, &added));
  ASSERT_TRUE(test::WaitForObjectWhileTestRuns(added.handle()));
  const uint32_t thread_id = thread.GetThreadId();
  EXPECT_EQ(kept.calls.load(), 0);
  thread.Stop();
  EXPECT_EQ(kept.calls.load(), 1);
  EXPECT_EQ(kept.told_on.load(), thread_id);
  EXPECT_EQ(removed.calls.load(), 0);
}

// Posts "with traits" made on a running thread go to that thread's own queue.
TEST(ThreadTest, EngagesATaskExecutorForItsOwnRunner) {
  EXPECT_EQ(GetTaskExecutorForCurrentThread(), nullptr);
  Thread thread("Executor");
  ASSERT_TRUE(thread.Start());
  WaitableEvent ran;
  uint32_t ran_on = 0;
  thread.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](WaitableEvent* done, uint32_t* id) {
                       TaskExecutor* executor = GetTaskExecutorForCurrentThread();
                       ASSERT_NE(executor, nullptr);
                       executor->PostDelayedTask(TaskOptions(), FROM_HERE,
                                                 BindOnce(
                                                     [](WaitableEvent* done, uint32_t* id) {
                                                       *id = PlatformThread::CurrentId();
                                                       done->Signal();
                                                     },
                                                     done, id),
                                                 Duration());
                     },
                     &ran, &ran_on));
  ran.Wait();
  EXPECT_EQ(ran_on, thread.GetThreadId());
  thread.Stop();
  EXPECT_EQ(GetTaskExecutorForCurrentThread(), nullptr);
}

}  // namespace
}  // namespace base
