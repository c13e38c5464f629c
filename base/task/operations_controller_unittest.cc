/*
 * Tests the controller's three phases: refusal before opening, admission, and refusal after
 * shutdown. They run first on one thread, then with threads, where one test has shutdown block on
 * a pass that is still held and another races shutdown against four posting threads.
 */
#include "base/task/operations_controller.h"

#include <atomic>
#include <thread>
#include <utility>

#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(OperationsControllerTest, AdmitsOnlyBetweenOpeningAndShutdown) {
  OperationsController controller;
  // Both attempts are refused and both are counted until OpenForOperations settles them.
  EXPECT_FALSE(controller.TryEnterOperation());
  EXPECT_FALSE(controller.TryEnterOperation());
  // The refused attempts are reported and forgotten.
  EXPECT_TRUE(controller.OpenForOperations());
  {
    OperationPass first = controller.TryEnterOperation();
    OperationPass second = controller.TryEnterOperation();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    // The move leaves first empty, so each admitted operation is ended exactly once. Leaving the
    // block ends both passes and brings the count back to zero.
    OperationPass moved = std::move(first);
    EXPECT_TRUE(moved);
    EXPECT_FALSE(first);
  }
  // No operation is left in progress, so shutdown does not wait.
  controller.ShutdownAndDrain();
  EXPECT_FALSE(controller.TryEnterOperation());
  // Calling shutdown a second time returns at once.
  controller.ShutdownAndDrain();
  EXPECT_FALSE(controller.TryEnterOperation());
}

TEST(OperationsControllerTest, OpeningWithoutEarlierAttemptsReportsNone) {
  OperationsController controller;
  EXPECT_FALSE(controller.OpenForOperations());
  controller.ShutdownAndDrain();
}

TEST(OperationsControllerTest, ShutdownBeforeOpeningSettlesRefusedAttempts) {
  OperationsController controller;
  EXPECT_FALSE(controller.TryEnterOperation());
  // The one refused attempt is still counted; shutdown before opening subtracts it without
  // waiting, so this call returns.
  controller.ShutdownAndDrain();
  EXPECT_FALSE(controller.TryEnterOperation());
}

TEST(OperationsControllerTest, ShutdownWaitsForOperationsInProgress) {
  OperationsController controller;
  controller.OpenForOperations();
  WaitableEvent entered;
  WaitableEvent release;
  std::atomic<bool> released{false};
  std::atomic<bool> shutdown_saw_release{false};

  // The poster keeps its pass until release is signalled, which holds shutdown inside its wait.
  std::thread poster([&] {
    OperationPass pass = controller.TryEnterOperation();
    EXPECT_TRUE(pass);
    entered.Signal();
    release.Wait();
    // Set while the pass is still held; the pass ends only when the lambda returns. So a shutdown
    // that really waited must read true.
    released = true;
  });
  entered.Wait();
  std::thread shutdown([&] {
    controller.ShutdownAndDrain();
    // Reads released only after the drain returns. It is true only if shutdown waited for the pass
    // to end.
    shutdown_saw_release = released.load();
  });
  // Once attempts fail, shutdown has begun and must be waiting for the pass.
  while (controller.TryEnterOperation()) PlatformThread::Sleep(Duration::FromMilliseconds(1));
  release.Signal();
  poster.join();
  shutdown.join();
  EXPECT_TRUE(shutdown_saw_release);
}

TEST(OperationsControllerTest, ShutdownRacesWithManyPosters) {
  OperationsController controller;
  controller.OpenForOperations();
  std::atomic<bool> stop{false};
  std::atomic<int> in_progress{0};
  std::atomic<bool> admitted_after_drain{false};
  std::atomic<bool> drained{false};
  std::thread posters[4];
  for (std::thread& poster : posters) {
    poster = std::thread([&] {
      while (!stop) {
        OperationPass pass = controller.TryEnterOperation();
        if (!pass) continue;
        // Any pass obtained after ShutdownAndDrain returned would set this flag.
        if (drained) admitted_after_drain = true;
        ++in_progress;
        YieldThread();
        --in_progress;
      }
    });
  }
  PlatformThread::Sleep(Duration::FromMilliseconds(5));
  controller.ShutdownAndDrain();
  drained = true;
  // in_progress changes only while a pass is held, so it must be 0 once the drain has returned.
  EXPECT_EQ(in_progress.load(), 0);
  // Posters keep trying after the drain, so that a pass admitted late would be caught.
  PlatformThread::Sleep(Duration::FromMilliseconds(5));
  stop = true;
  for (std::thread& poster : posters) poster.join();
  EXPECT_FALSE(admitted_after_drain);
}

}  // namespace
}  // namespace base
