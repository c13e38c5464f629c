/*
 * Tests PlatformHandleInTransit against a real child process that the fixture keeps waiting on an
 * event, so handles can be duplicated into it and inspected there. PeerHoldsEvent checks a value
 * inside the peer by duplicating it back and toggling the event. WatchedEvent keeps a local handle
 * of every sent event so that check stays possible after the event is moved away. ErrorLogCounter
 * captures ERROR lines, so tests can tell a logged failure from a silent one. The tests cover the
 * pseudo value range, closing at each stage, move assignment, taking handles out of the sender,
 * and failures against an exited child.
 */
#include "quib/core/platform_handle_in_transit.h"

#include <windows.h>

#include <string>
#include <utility>

#include "base/logging/log_settings.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"
#include "quib/core/channel_test_support.h"

namespace quib {
namespace {

// Whether `value` inside `process` is a handle of the event that `event`
// names here; leaves it there. Comparing the object, not just the value,
// keeps a value that the peer reused for a handle of its own from passing.
bool PeerHoldsEvent(HANDLE process, uint64_t value, HANDLE event) {
  HANDLE copy = nullptr;
  // No DUPLICATE_CLOSE_SOURCE, so the value stays in the peer; a failure here means the peer no
  // longer holds that value open.
  if (!::DuplicateHandle(process, reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(), &copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  ::ResetEvent(event);
  // The copy must read unsignaled after the reset and signaled after the set; only a handle of the
  // same event passes both.
  const bool unset = ::WaitForSingleObject(copy, 0) == WAIT_TIMEOUT;
  ::SetEvent(event);
  const bool set = ::WaitForSingleObject(copy, 0) == WAIT_OBJECT_0;
  ::ResetEvent(event);
  ::CloseHandle(copy);
  // The event was reset just before, so every call leaves it unsignaled for the next check.
  return unset && set;
}

// An event and a second handle of it that stays here.
struct WatchedEvent {
  WatchedEvent() : event(test::MakeEvent()) {
    // `watch` outlives the move of `event` into a PlatformHandle, so the test keeps a way to reach
    // the object.
    HANDLE copy = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), event.get(), ::GetCurrentProcess(), &copy, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    watch = base::OwnedHandle(copy);
  }
  base::OwnedHandle event;
  base::OwnedHandle watch;
};

bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  // GetHandleInformation fails on a value that is not open in this process, which is how the tests
  // see a handle closed.
  return ::GetHandleInformation(handle, &flags) != 0;
}

// Counts the ERROR lines logged while it exists, and keeps them off the
// outputs.
class ErrorLogCounter {
 public:
  ErrorLogCounter() : saved_(base::GetLogMessageHandler()) {
    // The counters are static and shared by every instance, so each new counter starts from zero.
    count_ = 0;
    last_.clear();
    base::SetLogMessageHandler(&Handle);
  }
  // Puts back whichever handler was installed before.
  ~ErrorLogCounter() { base::SetLogMessageHandler(saved_); }
  ErrorLogCounter(const ErrorLogCounter&) = delete;
  ErrorLogCounter& operator=(const ErrorLogCounter&) = delete;

  int count() const { return count_; }
  const std::string& last() const { return last_; }

 private:
  // Other severities return false and go on as usual; for ERROR lines only the text from offset
  // `start` is kept, which the logging test matches against its message.
  static bool Handle(int severity, const char*, int, size_t start, const std::string& text) {
    if (severity != base::kLogError) return false;
    ++count_;
    last_ = text.substr(start);
    return true;
  }

  // Static because the handler is a plain function with no object to reach.
  static inline int count_ = 0;
  static inline std::string last_;
  base::LogMessageHandler saved_;
};

// A child that stays until the fixture lets it go.
class PeerProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    release_ = test::MakeEvent(true);
    // The child runs "wait" on `release_` and stays alive until TearDown sets it.
    peer_ = test::LaunchChild(L"wait", {release_.get()});
    ASSERT_TRUE(peer_.IsValid());
  }
  void TearDown() override {
    ::SetEvent(release_.get());
    // A released child is expected to exit with code 0.
    EXPECT_EQ(base::test::WaitForChildExitWhileRunning(peer_), 0u);
  }

  // Moves `event` into the peer through `in_transit`; its value there.
  uint64_t SendToPeer(WatchedEvent& event, PlatformHandleInTransit& in_transit) {
    // Assigning over `in_transit` first closes any copy it already had in the peer.
    in_transit = PlatformHandleInTransit(PlatformHandle(std::move(event.event)));
    // Duplicate() hands TransferToProcess its own process handle, so `peer_` stays usable by the
    // fixture.
    EXPECT_TRUE(in_transit.TransferToProcess(peer_.Duplicate()));
    return in_transit.remote_handle();
  }

  base::OwnedHandle release_;
  base::OwnedProcess peer_;
};

TEST(PlatformHandleInTransitTest, PseudoHandleValues) {
  const struct {
    uint32_t value;
    bool pseudo;
  } kCases[] = {{0xFFFFFFFF, true},  {0xFFFFFFFE, true}, {0xFFFFFFFA, true}, {0xFFFFFFF4, true},
                {0xFFFFFFF3, false}, {0, false},         {4, false},         {0x7FFFFFFF, false}};
  for (const auto& c : kCases) {
    EXPECT_EQ(PlatformHandleInTransit::IsPseudoHandle(c.value), c.pseudo) << std::hex << c.value;
  }
}

TEST(PlatformHandleInTransitTest, DestroyedWhileLocalClosesTheHandle) {
  base::OwnedHandle event = test::MakeEvent();
  HANDLE raw = event.get();
  { PlatformHandleInTransit in_transit{PlatformHandle(std::move(event))}; }
  // Destroyed before any transfer, it has no remote copy to close, and the local handle goes with
  // it.
  EXPECT_FALSE(IsOpen(raw));
}

TEST_F(PeerProcessTest, TransferMovesTheHandleAndDestructionClosesTheCopy) {
  WatchedEvent sent;
  HANDLE raw = sent.event.get();
  // Held by pointer so destruction can be triggered in the middle of the test at reset().
  auto in_transit =
      std::make_unique<PlatformHandleInTransit>(PlatformHandle(std::move(sent.event)));
  ASSERT_TRUE(in_transit->TransferToProcess(peer_.Duplicate()));
  const uint64_t remote = in_transit->remote_handle();
  EXPECT_NE(remote, PlatformHandleInTransit::kNoRemoteHandle);
  EXPECT_FALSE(in_transit->handle().is_valid());
  // DUPLICATE_CLOSE_SOURCE closed the local value during the transfer.
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_TRUE(PeerHoldsEvent(peer_.Handle(), remote, sent.watch.get()));
  in_transit.reset();
  // The destructor closed the copy inside the peer through CloseRemoteHandle.
  EXPECT_FALSE(PeerHoldsEvent(peer_.Handle(), remote, sent.watch.get()));
}

TEST_F(PeerProcessTest, CompletedTransitLeavesTheCopyToTheReceiver) {
  WatchedEvent sent;
  PlatformHandleInTransit in_transit;
  const uint64_t remote = SendToPeer(sent, in_transit);
  // Without CompleteTransit the destructor would close the copy at the end of the test; afterwards
  // the peer keeps it.
  in_transit.CompleteTransit();
  EXPECT_EQ(in_transit.remote_handle(), PlatformHandleInTransit::kNoRemoteHandle);
  EXPECT_FALSE(in_transit.owning_process_is_valid());
  EXPECT_TRUE(PeerHoldsEvent(peer_.Handle(), remote, sent.watch.get()));
}

TEST_F(PeerProcessTest, MovingOntoATransferredHandleClosesItInItsProcess) {
  WatchedEvent replaced_event;
  PlatformHandleInTransit target;
  const uint64_t replaced = SendToPeer(replaced_event, target);
  WatchedEvent kept_event;
  PlatformHandleInTransit source;
  const uint64_t kept = SendToPeer(kept_event, source);
  // Move assignment closes `target`'s own copy before taking `source`'s, which leaves `source`
  // empty.
  target = std::move(source);
  EXPECT_FALSE(PeerHoldsEvent(peer_.Handle(), replaced, replaced_event.watch.get()));
  EXPECT_TRUE(PeerHoldsEvent(peer_.Handle(), kept, kept_event.watch.get()));
  EXPECT_EQ(target.remote_handle(), kept);
  EXPECT_EQ(source.remote_handle(), PlatformHandleInTransit::kNoRemoteHandle);
}

TEST_F(PeerProcessTest, IncomingHandleIsTakenOutOfTheSender) {
  WatchedEvent sent_event;
  PlatformHandleInTransit sent;
  const uint64_t value = SendToPeer(sent_event, sent);
  // Completing first keeps `sent` from closing the value when destroyed, since ownership passes to
  // the take below.
  sent.CompleteTransit();
  PlatformHandle taken = PlatformHandleInTransit::TakeIncomingRemoteHandle(
      static_cast<uint32_t>(value), peer_.Handle());
  ASSERT_TRUE(taken.is_valid());
  EXPECT_FALSE(PeerHoldsEvent(peer_.Handle(), value, sent_event.watch.get()));
  ::SetEvent(sent_event.watch.get());
  // Setting the event through `watch` signals `taken`, proving it is the same object moved out of
  // the peer.
  EXPECT_EQ(::WaitForSingleObject(taken.GetHandle(), 0), WAIT_OBJECT_0);
}

TEST_F(PeerProcessTest, BogusValueFromALivePeerLogsOneErrorAndGoesOn) {
  ErrorLogCounter errors;
  // The peer is alive, so the failure is not put down to an exit and must produce exactly one
  // ERROR line.
  PlatformHandle taken =
      PlatformHandleInTransit::TakeIncomingRemoteHandle(0x00FFFFF0, peer_.Handle());
  EXPECT_FALSE(taken.is_valid());
  EXPECT_EQ(errors.count(), 1);
  EXPECT_EQ(errors.last().rfind("DuplicateHandle failed from ", 0), 0u) << errors.last();
}

TEST(PlatformHandleInTransitTest, ExitedPeerFailsSilently) {
  base::OwnedProcess peer = test::LaunchChild(L"exit");
  ASSERT_TRUE(peer.IsValid());
  // The child has already exited, so both calls below reach the exited-process branch.
  ASSERT_EQ(base::test::WaitForChildExitWhileRunning(peer), 0u);
  ErrorLogCounter errors;
  PlatformHandleInTransit in_transit{PlatformHandle(test::MakeEvent())};
  EXPECT_FALSE(in_transit.TransferToProcess(peer.Duplicate()));
  // A failed transfer leaves no owning process, so there is no remote copy to close later.
  EXPECT_FALSE(in_transit.owning_process_is_valid());
  EXPECT_FALSE(PlatformHandleInTransit::TakeIncomingRemoteHandle(0x40, peer.Handle()).is_valid());
  // Zero errors, since failures against an exited process are not logged.
  EXPECT_EQ(errors.count(), 0) << errors.last();
}

TEST(OwnedProcessDuplicateTest, CopiesTheCurrentProcessMarkerOrTheHandle) {
  base::OwnedProcess current = base::OwnedProcess::Current().Duplicate();
  EXPECT_TRUE(current.is_current());
  // The current-process marker survives Duplicate(), and an empty process duplicates to an empty
  // one.
  EXPECT_FALSE(base::OwnedProcess().Duplicate().IsValid());

  base::OwnedHandle release = test::MakeEvent(true);
  base::OwnedProcess child = test::LaunchChild(L"wait", {release.get()});
  ASSERT_TRUE(child.IsValid());
  base::OwnedProcess copy = child.Duplicate();
  ASSERT_TRUE(copy.IsValid());
  EXPECT_NE(copy.Handle(), child.Handle());
  // A distinct handle value that names the same process.
  EXPECT_EQ(::GetProcessId(copy.Handle()), ::GetProcessId(child.Handle()));
  ::SetEvent(release.get());
  // Waiting on the copy alone shows it works on its own as a handle of the child.
  EXPECT_EQ(base::test::WaitForChildExitWhileRunning(copy), 0u);
}

}  // namespace
}  // namespace quib
