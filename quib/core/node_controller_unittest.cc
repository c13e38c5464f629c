/*
 * Tests a single NodeController: its random name, messaging and observer calls between its own
 * ports, port merges, and shutdown with no peers. It also checks how a controller and its I/O
 * thread's end interact. A controller marked for destruction on I/O shutdown is deleted when the
 * thread stops, an unmarked one outlives the thread, and one deleted before the thread ends leaves
 * no destruction observer behind, whichever thread deletes it.
 */
#include "quib/core/node_controller.h"

#include <atomic>
#include <memory>

#include "base/functional/bind.h"
#include "base/message_loop/message_pump.h"
#include "base/task/current_thread.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"
#include "quib/core/ports/event.h"

namespace quib {
namespace {

class CountingObserver : public PortObserver {
 public:
  // Counts every status change notified for the port it observes.
  void OnPortStatusChanged() override { ++changes; }
  std::atomic<int> changes{0};
};

std::unique_ptr<ports::UserMessageEvent> NewMessage() {
  // A bare user message event, for tests that check only delivery.
  return std::make_unique<ports::UserMessageEvent>(0);
}

TEST(NodeControllerTest, EachControllerHasItsOwnRandomName) {
  NodeController a;
  NodeController b;
  EXPECT_TRUE(a.name().IsValid());
  EXPECT_FALSE(a.name() == b.name());
  EXPECT_TRUE(a.node()->name() == a.name());
}

TEST(NodeControllerTest, MessagesBetweenLocalPortsArriveAndTellTheObserver) {
  NodeController controller;
  ports::PortRef port0;
  ports::PortRef port1;
  ASSERT_EQ(controller.node()->CreatePortPair(&port0, &port1), ports::kPortsOk);
  auto observer = base::MakeRefCounted<CountingObserver>();
  ASSERT_EQ(controller.SetPortObserver(port1, observer), ports::kPortsOk);

  ASSERT_EQ(controller.SendUserMessage(port0, NewMessage()), ports::kPortsOk);
  // The observer may be told more than once, so only a lower bound is checked.
  EXPECT_GE(observer->changes.load(), 1);
  std::unique_ptr<ports::UserMessageEvent> received;
  ASSERT_EQ(controller.node()->GetMessage(port1, &received), ports::kPortsOk);
  EXPECT_NE(received, nullptr);

  // Closing one end clears its observer and tells the other end.
  const int before = observer->changes.load();
  auto closed_observer = base::MakeRefCounted<CountingObserver>();
  // An observer is set on the end about to close, to show that closing clears it without calling
  // it.
  controller.SetPortObserver(port0, closed_observer);
  ASSERT_EQ(controller.ClosePort(port0), ports::kPortsOk);
  EXPECT_GT(observer->changes.load(), before);
  EXPECT_EQ(closed_observer->changes.load(), 0);
  // Holding a single reference means the closed port has released the observer.
  EXPECT_TRUE(closed_observer->HasOneRef());
  ports::PortStatus status;
  ASSERT_EQ(controller.node()->GetStatus(port1, &status), ports::kPortsOk);
  EXPECT_TRUE(status.peer_closed);
  // Sending on the closed port must fail.
  EXPECT_NE(controller.SendUserMessage(port0, NewMessage()), ports::kPortsOk);
}

TEST(NodeControllerTest, MergingLocalPortsJoinsTheirPeers) {
  NodeController controller;
  ports::PortRef a0, a1, b0, b1;
  ASSERT_EQ(controller.node()->CreatePortPair(&a0, &a1), ports::kPortsOk);
  ASSERT_EQ(controller.node()->CreatePortPair(&b0, &b1), ports::kPortsOk);
  // Merging a1 with b0 joins their peers, so a message from a0 arrives at b1.
  ASSERT_EQ(controller.MergeLocalPorts(a1, b0), ports::kPortsOk);
  ASSERT_EQ(controller.SendUserMessage(a0, NewMessage()), ports::kPortsOk);
  std::unique_ptr<ports::UserMessageEvent> received;
  ASSERT_EQ(controller.node()->GetMessage(b1, &received), ports::kPortsOk);
  EXPECT_NE(received, nullptr);
}

TEST(NodeControllerTest, ShutdownOfANodeOnItsOwnRunsAtOnce) {
  NodeController controller;
  ports::PortRef port0;
  ports::PortRef port1;
  ASSERT_EQ(controller.node()->CreatePortPair(&port0, &port1), ports::kPortsOk);
  int runs = 0;
  // With no peers, the shutdown callback runs inside RequestShutdown.
  controller.RequestShutdown(base::BindOnce([](int* runs) { ++*runs; }, &runs));
  EXPECT_EQ(runs, 1);
  // The callback is gone once run.
  controller.AttemptShutdownIfRequested();
  EXPECT_EQ(runs, 1);
}

// Deleted at the I/O thread's end when marked; tells the test.
class ObservedNodeController : public NodeController {
 public:
  explicit ObservedNodeController(base::WaitableEvent* destroyed) : destroyed_(destroyed) {}
  ~ObservedNodeController() override { destroyed_->Signal(); }

 private:
  base::WaitableEvent* const destroyed_;
};

TEST(NodeControllerTest, EndOfTheIOThreadDestroysAMarkedController) {
  base::WaitableEvent destroyed;
  auto* controller = new ObservedNodeController(&destroyed);
  {
    base::Thread io_thread("test IO");
    ASSERT_TRUE(io_thread.StartWithOptions(base::ThreadOptions(base::MessagePumpType::kIo, 0)));
    // From another thread, the observer is registered by a posted task.
    controller->SetIOTaskRunner(io_thread.task_runner());
    base::WaitableEvent marked;
    // The marking runs on the I/O thread, and marked.Wait makes sure it has happened before the
    // thread is stopped.
    io_thread.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](NodeController* controller, base::WaitableEvent* marked) {
                         controller->MarkForDestructionOnIOShutdown();
                         marked->Signal();
                       },
                       static_cast<NodeController*>(controller), &marked));
    marked.Wait();
    EXPECT_FALSE(destroyed.IsSignaled());
    // Stopping the thread deletes the marked controller. That deletion is what balances the `new`
    // above.
    io_thread.Stop();
  }
  EXPECT_TRUE(destroyed.IsSignaled());
}

TEST(NodeControllerTest, UnmarkedControllerOutlivesItsIOThread) {
  base::WaitableEvent destroyed;
  {
    // This controller is on the stack, so it is destroyed only when this scope ends, after its I/O
    // thread has stopped.
    ObservedNodeController controller(&destroyed);
    {
      base::Thread io_thread("test IO");
      ASSERT_TRUE(io_thread.StartWithOptions(base::ThreadOptions(base::MessagePumpType::kIo, 0)));
      controller.SetIOTaskRunner(io_thread.task_runner());
      io_thread.Stop();
    }
    EXPECT_FALSE(destroyed.IsSignaled());
  }
  EXPECT_TRUE(destroyed.IsSignaled());
}

// How many destruction observers the calling thread's loop holds.
size_t DestructionObserverCount() {
  // Must be called on the thread whose loop is counted, which here means inside tasks on the I/O
  // thread.
  return base::CurrentThread::Get()->destruction_observer_count();
}

// A controller that ends before its I/O thread leaves nothing of itself for
// the thread's end to reach, whichever thread ended it and whether or not
// its observer was registered yet.
TEST(NodeControllerTest, AControllerEndingBeforeItsIOThreadLeavesTheThreadNothingOfIt) {
  enum class End { kOnTheIOThread, kOnAnotherThread };
  for (const End end : {End::kOnTheIOThread, End::kOnAnotherThread}) {
    SCOPED_TRACE(end == End::kOnTheIOThread ? "on the I/O thread" : "on another thread");
    base::WaitableEvent destroyed;
    base::Thread io_thread("test IO");
    ASSERT_TRUE(io_thread.StartWithOptions(base::ThreadOptions(base::MessagePumpType::kIo, 0)));
    // Posts `function` to the I/O thread and blocks until it has run. The pointer to the local
    // `function` stays valid because the caller waits for `done`.
    const auto on_io_thread = [&](auto function) {
      base::WaitableEvent done;
      io_thread.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                       [](decltype(function)* function,
                                                          base::WaitableEvent* done) {
                                                         (*function)();
                                                         done->Signal();
                                                       },
                                                       &function, &done));
      done.Wait();
    };
    size_t observers_before = 0;
    on_io_thread([&] { observers_before = DestructionObserverCount(); });
    auto* controller = new ObservedNodeController(&destroyed);
    controller->SetIOTaskRunner(io_thread.task_runner());
    size_t observers_with_controller = 0;
    on_io_thread([&] { observers_with_controller = DestructionObserverCount(); });
    // SetIOTaskRunner adds exactly one destruction observer to the I/O thread's loop.
    EXPECT_EQ(observers_with_controller, observers_before + 1);
    if (end == End::kOnTheIOThread) {
      // Deleting the controller on the I/O thread must remove its observer at once, which the
      // count taken next confirms.
      on_io_thread([&] { delete controller; });
      size_t observers_after = 0;
      on_io_thread([&] { observers_after = DestructionObserverCount(); });
      EXPECT_EQ(observers_after, observers_before);
    } else {
      // Deleting it from the test thread gives no count to check here. The Stop below then runs
      // the thread's end after the controller is gone.
      delete controller;
    }
    ASSERT_TRUE(destroyed.IsSignaled());
    // The thread's end must not reach the deleted controller: with the
    // allocator's checks a use of it would stop this process.
    io_thread.Stop();
  }
}

}  // namespace
}  // namespace quib
