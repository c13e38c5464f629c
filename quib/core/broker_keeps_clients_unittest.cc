// The broker drops a live client only for what that client sent and no
// honest node sends: what it cannot take out of the client, or place in it,
// for a reason of its own (its handle table full, or the client's, which a
// third party can fill) costs the client one message, or is refused,
// visibly at both ends; a read or write of their pipe that fails for want
// of the broker's resources waits for them. Real controllers over real pipes in this process:
// the broker B and its clients C and C1, introduced to each other; C's
// invitees are real processes.

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/random/random.h"
#include "base/test/child_process.h"
#include "base/test/error_lines.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/channel_win.h"
#include "quib/core/node_controller.h"
#include "quib/core/node_controller_test_support.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

using test::BothWays;
using test::NewMessage;
using test::PeerClosed;
using test::PipeAcross;
using test::ReadText;
using test::RefusalLines;
using test::TestNodeNetwork;
using test::WaitUntil;

// A broker that, when asked, loses something as an announcement arrives:
// its handle of the announcer's process loses its duplication right (it
// then can place nothing in that process, as when a third party has filled
// the process's handle table, and so cannot hand over the client's pipe end
// it answers with), or it cannot copy the announced process while it
// handles the announcement (its own handle table is full).
class BrokerThatLosesItsAnnouncer : public NodeController {
 public:
  explicit BrokerThatLosesItsAnnouncer(TestNodeNetwork* network) : network_(network) {}

  void LoseOnAnnouncement(NodeController* announcer) { announcer_ = announcer; }
  void FailCopiesOnAnnouncement() { fail_copies_ = true; }

  void OnAddBrokerClient(const ports::NodeName& from_node, const ports::NodeName& client_name,
                         base::OwnedProcess process_handle) override {
    if (announcer_ != nullptr && from_node == announcer_->name()) {
      network_->MakeClientUnplaceable(this, announcer_);
    }
    std::optional<test::ScopedUncopyableProcess> uncopyable;
    if (fail_copies_) uncopyable.emplace(::GetProcessId(process_handle.Handle()));
    NodeController::OnAddBrokerClient(from_node, client_name, std::move(process_handle));
    if (uncopyable.has_value()) copies_failed_ += uncopyable->failed();
  }

  // How many copies failed while announcements were handled.
  size_t copies_failed() const { return copies_failed_.load(); }

 private:
  TestNodeNetwork* const network_;
  NodeController* announcer_ = nullptr;
  bool fail_copies_ = false;
  std::atomic<size_t> copies_failed_{0};
};

// B, C and C1, with a pipe between each two of them that has carried a
// message both ways, so that C and C1 are introduced.
class Network {
 public:
  Network() {
    b_ = static_cast<BrokerThatLosesItsAnnouncer*>(
        network_.AddBroker(std::make_unique<BrokerThatLosesItsAnnouncer>(&network_)));
    c_ = network_.Add();
    c1_ = network_.Add();
    network_.ConnectToBroker(b_, c_);
    network_.ConnectToBroker(b_, c1_);
    b_c_ = network_.MakeUsedPipe(b_, c_);
    c1_c_ = network_.MakeUsedPipe(c1_, c_);
    b_c1_ = network_.MakeUsedPipe(b_, c1_);
  }

  TestNodeNetwork& network() { return network_; }
  BrokerThatLosesItsAnnouncer* b() const { return b_; }
  NodeController* c() const { return c_; }
  NodeController* c1() const { return c1_; }
  const PipeAcross& b_c() const { return b_c_; }
  const PipeAcross& c1_c() const { return c1_c_; }

  // C is still B's and C1's peer, with B as its broker, and every control
  // pipe still carries a message both ways (`but_c1_c`: but the one
  // between C1 and C, which ended).
  void ExpectCKeptAndControlPipesWhole(bool but_c1_c = false) {
    EXPECT_NE(b_->GetPeerChannel(c_->name()), nullptr) << "B dropped C";
    EXPECT_NE(c1_->GetPeerChannel(c_->name()), nullptr);
    EXPECT_NE(c_->GetBrokerChannel(), nullptr);
    test::ExpectWhole(b_c_);
    test::ExpectWhole(b_c1_);
    if (!but_c1_c) test::ExpectWhole(c1_c_);
  }

  bool AllCanShutDownCleanly() const {
    for (NodeController* node : {static_cast<NodeController*>(b_), c_, c1_}) {
      if (!node->node()->CanShutdownCleanly()) return false;
    }
    return true;
  }

 private:
  TestNodeNetwork network_;
  BrokerThatLosesItsAnnouncer* b_;
  NodeController* c_;
  NodeController* c1_;
  PipeAcross b_c_;
  PipeAcross c1_c_;
  PipeAcross b_c1_;
};

// Starts the hostile node test child as an honest invitee that claims a
// fresh name and then waits for its inviter to hang up; invites it as C's
// with its whole process and one pipe, whose inviter's end `*watched`
// gets.
base::OwnedProcess InviteHonestChild(NodeController* c, ports::PortRef* watched) {
  wchar_t name[40];
  std::swprintf(name, 40, L"%llx:%llx", static_cast<unsigned long long>(base::RandomUint64()),
                static_cast<unsigned long long>(base::RandomUint64()));
  PlatformChannel transport;
  // The child's end stays open here until it has inherited it.
  const PlatformChannelEndpoint child_end = transport.TakeRemoteEndpoint();
  const HANDLE inherited[] = {child_end.platform_handle().GetHandle()};
  base::OwnedProcess child = base::test::StartChildProcess(
      L"\"" + base::test::CurrentExecutableDirectory() +
          L"\\quib_hostile_node_test_child.exe\" invitee 1 claim " + name,
      inherited);
  if (child.IsValid()) *watched = test::InviteWithPipe(c, child, &transport);
  return child;
}

// What B cannot do with C's announcement of its invitee.
enum class AnnouncementFailure {
  // Take the invitee's process out of C: B's handle table is full.
  kTake,
  // Copy the invitee's process once taken, as it keeps one for the
  // client's channel and for its count of clients: B's table is full.
  kCopy,
  // Place in C the pipe end of its answer: C's table is full (B's handle
  // of C's process stands in, losing its duplication right as the
  // announcement arrives).
  kAnswer,
};

// C invites a real process, and B cannot take, copy or answer C's
// announcement of it. Each way B refuses the announcement, C refuses its
// invitee, and C stays B's client. C1, introduced to C before, then writes
// C a message with a handle, which B relays: it arrives with its handle
// when B can place it in C; when B still cannot, it is not lost in
// silence: both ends of its pipe read peer-closed.
TEST(BrokerKeepsClientTest, AnAnnouncementTheBrokerCannotTakeOrAnswerIsRefusedAndTheClientStays) {
  const struct {
    const char* what;
    AnnouncementFailure failure;
  } kCases[] = {
      {"B cannot take the invitee's process out of C", AnnouncementFailure::kTake},
      {"B cannot copy the invitee's process", AnnouncementFailure::kCopy},
      {"B cannot place its answer in C", AnnouncementFailure::kAnswer},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const base::test::ErrorLines error_lines;
    Network network;
    NodeController* const c_node = network.c();
    std::optional<test::ScopedFailedTakes> table_full;
    switch (c.failure) {
      case AnnouncementFailure::kTake:
        table_full.emplace();
        break;
      case AnnouncementFailure::kCopy:
        network.b()->FailCopiesOnAnnouncement();
        break;
      case AnnouncementFailure::kAnswer:
        network.b()->LoseOnAnnouncement(c_node);
        break;
    }
    ports::PortRef watched;
    base::OwnedProcess child = InviteHonestChild(c_node, &watched);
    ASSERT_TRUE(child.IsValid());
    // C hung up on its invitee, and what C attached for it closed.
    EXPECT_EQ(base::test::WaitForChildExitWhileRunning(child), 0u);
    EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c_node, watched); }));
    table_full.reset();
    network.network().FlushIOThread();
    network.ExpectCKeptAndControlPipesWhole();
    EXPECT_EQ(test::NodeControllerTestApi(network.b()).PeerCount(), 2u)
        << "B keeps a client of C's invitee";
    if (c.failure == AnnouncementFailure::kCopy) {
      EXPECT_GT(network.b()->copies_failed(), 0u);
    }

    const PipeAcross& pipe = network.c1_c();
    base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_EQ(network.c1()->SendUserMessage(pipe.on_a, NewMessage("before")), ports::kPortsOk);
    ASSERT_EQ(network.c1()->SendUserMessage(pipe.on_a, NewMessage("with a handle", event.get())),
              ports::kPortsOk);
    EXPECT_TRUE(WaitUntil([&] { return ReadText(c_node, pipe.on_b) == "before"; }));
    if (c.failure != AnnouncementFailure::kAnswer) {
      EXPECT_TRUE(WaitUntil([&] { return ReadText(c_node, pipe.on_b) == "with a handle"; }));
      network.ExpectCKeptAndControlPipesWhole();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return PeerClosed(network.c1(), pipe.on_a); }))
          << "C1's end waits for ever";
      EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c_node, pipe.on_b); }))
          << "C's end waits for ever";
      EXPECT_EQ(network.c1()->SendUserMessage(pipe.on_a, NewMessage("later")), ports::kPeerClosed);
      network.ExpectCKeptAndControlPipesWhole(/*but_c1_c=*/true);
    }
    EXPECT_TRUE(WaitUntil([&] { return network.AllCanShutDownCleanly(); }))
        << "a proxy is left behind";
    EXPECT_EQ(RefusalLines(error_lines), 0u);
    if (!base::test::WaitForChildExit(child, base::Duration()).has_value()) {
      base::test::TerminateChildProcess(child, 99);
    }
  }
}

// Who writes C's message with a handle, which B cannot take out of C.
enum class Reader {
  // B's own port: C asks B to relay it to B.
  kBroker,
  // C1's port: C asks B to relay it to C1.
  kOtherClient,
};

// Why B cannot take it.
enum class Failure {
  // B's own handle table is full.
  kTableFull,
  // B's handle of C's process grants no duplication.
  kNoDuplicationRight,
};

// A message with a handle that C writes and B cannot take out of C, for a
// reason of B's own, is lost alone. C's end reads peer-closed and its next
// write fails; the reader reads what came before and then peer-closed; the
// kept end of a pipe whose other end it carried reads peer-closed. C stays
// B's and C1's peer, every other pipe stays whole, every node can shut
// down cleanly, and no port refused an event.
TEST(BrokerKeepsClientTest, AMessageTheBrokerCannotTakeOutOfTheClientEndsOnlyItsPipe) {
  const struct {
    const char* what;
    Reader reader;
    Failure failure;
    bool carries_a_port;
  } kCases[] = {
      {"to B, B's table full", Reader::kBroker, Failure::kTableFull, false},
      {"to C1, B's table full", Reader::kOtherClient, Failure::kTableFull, false},
      {"to C1, B's table full, carrying a port", Reader::kOtherClient, Failure::kTableFull, true},
      {"to B, no duplication right", Reader::kBroker, Failure::kNoDuplicationRight, false},
      {"to C1, no duplication right, carrying a port", Reader::kOtherClient,
       Failure::kNoDuplicationRight, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const base::test::ErrorLines error_lines;
    Network network;
    NodeController* const c_node = network.c();
    NodeController* const reader_node = c.reader == Reader::kBroker ? network.b() : network.c1();
    ports::PortRef x, r;
    ASSERT_TRUE(network.network().CreatePortPairAcross(c_node, reader_node, &x, &r));
    ASSERT_TRUE(BothWays(c_node, x, reader_node, r, "X and R"));
    ports::PortRef kept, carried;
    if (c.carries_a_port) {
      ASSERT_EQ(c_node->node()->CreatePortPair(&kept, &carried), ports::kPortsOk);
    }
    base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));

    std::optional<test::ScopedFailedTakes> table_full;
    if (c.failure == Failure::kTableFull) {
      table_full.emplace();
    } else {
      network.network().MakeClientUnplaceable(network.b(), c_node);
    }
    ASSERT_EQ(c_node->SendUserMessage(x, NewMessage("before")), ports::kPortsOk);
    ASSERT_EQ(c_node->SendUserMessage(
                  x, NewMessage("with a handle", event.get(),
                                c.carries_a_port ? carried.name() : ports::kInvalidPortName)),
              ports::kPortsOk);
    EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c_node, x); }))
        << "the writer never reads peer-closed";
    EXPECT_EQ(c_node->SendUserMessage(x, NewMessage("later")), ports::kPeerClosed);
    EXPECT_TRUE(WaitUntil([&] { return ReadText(reader_node, r) == "before"; }));
    EXPECT_TRUE(WaitUntil([&] { return PeerClosed(reader_node, r); }))
        << "R never reads peer-closed";
    std::unique_ptr<ports::UserMessageEvent> message;
    EXPECT_EQ(reader_node->node()->GetMessage(r, &message), ports::kPeerClosed);
    if (c.carries_a_port) {
      EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c_node, kept); }))
          << "the kept end of the carried pipe waits for ever";
    }
    table_full.reset();
    network.ExpectCKeptAndControlPipesWhole();
    EXPECT_TRUE(WaitUntil([&] { return network.AllCanShutDownCleanly(); }))
        << "a proxy is left behind";
    EXPECT_EQ(RefusalLines(error_lines), 0u);
  }
}

// B's reads from C, or its writes to C, fail several times for want of
// B's own resources (its memory or quota run out): B keeps C, and what C
// and B write to each other arrives, all of it and in order, once those
// resources return.
TEST(BrokerKeepsClientTest, AClientWhosePipeTheBrokerCannotReadOrWriteForWantOfItsResourcesStays) {
  using IO = ChannelWin::IOForTesting;
  const struct {
    const char* what;
    IO io;
    bool at_completion;
  } kCases[] = {
      {"B's reads from C fail when issued", IO::kRead, false},
      {"B's reads from C fail on completion", IO::kRead, true},
      {"B's writes to C fail when issued", IO::kWrite, false},
      {"B's writes to C fail on completion", IO::kWrite, true},
  };
  constexpr size_t kFailures = 4;
  constexpr int kMessages = 5;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const base::test::ErrorLines error_lines;
    Network network;
    const base::RefPtr<NodeChannel> b_to_c = network.b()->GetPeerChannel(network.c()->name());
    ASSERT_NE(b_to_c, nullptr);
    const base::RefPtr<Channel> channel = b_to_c->channel_for_testing();
    ASSERT_NE(channel, nullptr);
    ChannelWin* const failing = test::AsPipeChannel(channel.get());
    failing->FailIOForTesting(c.io, ERROR_NO_SYSTEM_RESOURCES, kFailures, c.at_completion);

    // The pipe between B (`on_a`) and C (`on_b`), written by C when B's
    // reads fail, else by B.
    const PipeAcross& pipe = network.b_c();
    const bool c_writes = c.io == IO::kRead;
    NodeController* const writer = c_writes ? network.c() : network.b();
    NodeController* const reader = c_writes ? network.b() : network.c();
    const ports::PortRef& from = c_writes ? pipe.on_b : pipe.on_a;
    const ports::PortRef& to = c_writes ? pipe.on_a : pipe.on_b;
    const auto text = [](int i) { return "message " + std::to_string(i); };
    ASSERT_EQ(writer->SendUserMessage(from, NewMessage(text(0))), ports::kPortsOk);
    // B's read already issued takes the first; those after it fail. A
    // failed write is the next one's.
    if (c_writes) {
      EXPECT_TRUE(WaitUntil([&] { return ReadText(reader, to) == text(0); }));
    }
    for (int i = 1; i < kMessages; ++i) {
      ASSERT_EQ(writer->SendUserMessage(from, NewMessage(text(i))), ports::kPortsOk);
    }
    for (int i = c_writes ? 1 : 0; i < kMessages; ++i) {
      std::string read;
      EXPECT_TRUE(WaitUntil([&] { return !(read = ReadText(reader, to)).empty(); }))
          << text(i) << " never came";
      EXPECT_EQ(read, text(i));
    }
    EXPECT_EQ(failing->io_failures_left_for_testing(c.io), 0u);
    network.ExpectCKeptAndControlPipesWhole();
    EXPECT_TRUE(WaitUntil([&] { return network.AllCanShutDownCleanly(); }))
        << "a proxy is left behind";
    EXPECT_EQ(RefusalLines(error_lines), 0u);
  }
}

}  // namespace
}  // namespace quib
