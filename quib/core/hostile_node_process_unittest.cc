// A peer process that misbehaves on purpose, against the broker B and its
// client C1, which run in this process: whatever the peer sends, both stay
// up and keep serving each other, and the peer is refused or dropped.

#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging/log_settings.h"
#include "base/random/random.h"
#include "base/test/child_process.h"
#include "base/test/committed_memory.h"
#include "base/test/error_lines.h"
#include "base/test/scoped_import_patch.h"
#include "base/test/wait_while_progressing.h"
#include "gtest/gtest.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/core_test_support.h"
#include "quib/core/hostile_node_test_support.h"
#include "quib/core/node_controller.h"
#include "quib/core/node_controller_test_support.h"
#include "quib/core/ports/gone_ports.h"
#include "quib/core/ports/port.h"
#include "quib/core/user_message_impl.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

using test::InviteWithPipe;
using test::NodeControllerTestApi;
using test::ReadText;
using test::TextMessage;
using test::WaitUntil;
using test::WaitWhileProgressing;

// Keeps the lines of a test that expects many refusals off the outputs.
class QuietLogs {
 public:
  QuietLogs() : saved_(base::GetLogMessageHandler()) {
    base::SetLogMessageHandler(
        [](int, const char*, int, size_t, const std::string&) { return true; });
  }
  ~QuietLogs() { base::SetLogMessageHandler(saved_); }
  QuietLogs(const QuietLogs&) = delete;
  QuietLogs& operator=(const QuietLogs&) = delete;

 private:
  base::LogMessageHandler saved_;
};

// The hostile child's command line with `arguments`.
std::wstring HostileChildCommand(const std::wstring& arguments) {
  return L"\"" + base::test::CurrentExecutableDirectory() +
         L"\\quib_hostile_node_test_child.exe\" " + arguments;
}

std::wstring NameArgument(const ports::NodeName& name) {
  wchar_t text[40];
  std::swprintf(text, 40, L"%llx:%llx", static_cast<unsigned long long>(name.v1),
                static_cast<unsigned long long>(name.v2));
  return text;
}

// A node name for a child that no child of this run had: drawn as a node
// draws its own. A name from a process id could be one a node dropped.
ports::NodeName NewChildName() {
  return ports::NodeName{base::RandomUint64(), base::RandomUint64()};
}

// Starts the hostile child with `pipe_end` and, when given, the event
// `answered` that a squatting client sets once its answers are in, and
// the node name `name` (a random one of its own when not valid).
base::OwnedProcess StartHostileChild(const std::wstring& arguments, HANDLE pipe_end,
                                     HANDLE answered = nullptr,
                                     const ports::NodeName& name = ports::NodeName()) {
  std::wstring command = HostileChildCommand(arguments);
  if (name.IsValid()) {
    command += L" " + std::wstring(test::kNameSwitch.begin(), test::kNameSwitch.end()) +
               NameArgument(name);
  }
  const HANDLE inherited[] = {pipe_end, answered};
  return base::test::StartChildProcess(command,
                                       std::span<const HANDLE>(inherited, answered ? 2 : 1));
}

// Starts the hostile child as a process without a node.
base::OwnedProcess StartIdleChild() {
  return base::test::StartChildProcess(HostileChildCommand(L"idle"));
}

bool PeerClosed(NodeController* node, const ports::PortRef& port) {
  ports::PortStatus status;
  return node->node()->GetStatus(port, &status) == ports::kPortsOk && status.peer_closed;
}

// Whether `event` is set.
bool IsSet(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// A broker that counts the node messages a peer's flood brings it, so
// that a wait behind the flood can see it go on.
class CountingBroker : public NodeController {
 public:
  uint64_t handled() const { return handled_.load(); }

  void OnEventMessage(const ports::NodeName& from_node, Channel::MessagePtr message) override {
    handled_.fetch_add(1);
    NodeController::OnEventMessage(from_node, std::move(message));
  }
  void OnAddBrokerClient(const ports::NodeName& from_node, const ports::NodeName& client_name,
                         base::OwnedProcess process_handle) override {
    handled_.fetch_add(1);
    NodeController::OnAddBrokerClient(from_node, client_name, std::move(process_handle));
  }

 private:
  std::atomic<uint64_t> handled_{0};
};

// The broker B and its client C1 with a port pair between them.
class HostilePeerTest : public test::BrokerAndClientTest {
 protected:
  HostilePeerTest() : BrokerAndClientTest(std::make_unique<CountingBroker>()) {}

  // How many event messages and announcements B has been given.
  uint64_t BrokerProgress() const { return static_cast<CountingBroker*>(b_)->handled(); }

  // Waits until `done` holds, for as long as B is given messages: a
  // peer's flood takes long beside load, each of its messages not.
  bool WaitBehindFlood(const std::function<bool()>& done) {
    return WaitWhileProgressing([&] { return BrokerProgress(); }, [&](uint64_t) { return done(); });
  }

  // Waits until `done` holds, for as long as the test's processes (`child`
  // among them) work, B is given messages or `more` moves: a child's
  // start, or its flood, takes long beside load.
  bool WaitBehindChild(
      const base::OwnedProcess& child, const std::function<bool()>& done,
      const std::function<uint64_t()>& more = [] { return uint64_t{0}; }) {
    if (!child.IsValid()) return false;
    return base::test::WaitWhileTestRuns(done, base::test::kStandstill,
                                         [&] { return more() + BrokerProgress(); });
  }

  // Waits for `child` to end (as WaitBehindChild); its exit code, none
  // when it did not end.
  std::optional<uint32_t> WaitForChildBehindFlood(const base::OwnedProcess& child) {
    std::optional<uint32_t> code;
    WaitBehindChild(child, [&] {
      code = base::test::WaitForChildExit(child, base::Duration());
      return code.has_value();
    });
    return code;
  }

  // Waits for a hostile client to end behind what it sends; what it
  // reported, or none when it got no answer (or did not end).
  std::optional<uint32_t> WaitForReport(const base::OwnedProcess& client) {
    const std::optional<uint32_t> code = WaitForChildBehindFlood(client);
    if (!code.has_value() || *code < test::kHostileClientReported) return std::nullopt;
    return *code - test::kHostileClientReported;
  }

  // B and C1 still serve each other: a message each way arrives.
  bool BothServe() {
    const std::string text = "ping " + std::to_string(++pings_);
    if (b_->SendUserMessage(on_b_, TextMessage(text)) != ports::kPortsOk) return false;
    if (c1_->SendUserMessage(on_c1_, TextMessage(text)) != ports::kPortsOk) return false;
    return WaitUntil([&] { return ReadText(c1_, on_c1_) == text; }) &&
           WaitUntil([&] { return ReadText(b_, on_b_) == text; });
  }

  // Starts the hostile child as "client ARGUMENTS", invited by `inviter`
  // (B unless given) with its whole process; `answered` and `name` as for
  // StartHostileChild.
  base::OwnedProcess StartClient(const std::wstring& arguments, NodeController* inviter = nullptr,
                                 HANDLE answered = nullptr,
                                 const ports::NodeName& name = ports::NodeName()) {
    PlatformChannel transport;
    base::OwnedProcess child = StartHostileChild(
        L"client " + arguments, transport.TakeRemoteEndpoint().platform_handle().GetHandle(),
        answered, name);
    if (!child.IsValid()) return child;
    ConnectionParams params(transport.TakeLocalEndpoint());
    params.set_is_async(true);
    (inviter != nullptr ? inviter : b_)
        ->SendBrokerClientInvitation(child.Duplicate(), std::move(params), {}, nullptr);
    return child;
  }

  // Starts the hostile child as "invitee 1 KIND TARGET", named `name`,
  // and invites it as B's client with a pipe; TARGET names a port of B's.
  base::OwnedProcess StartInviteeAt(const wchar_t* kind, const ports::PortRef& target,
                                    const ports::NodeName& name) {
    PlatformChannel transport;
    base::OwnedProcess child = StartHostileChild(
        L"invitee 1 " + std::wstring(kind) + L" " +
            NameArgument(ports::NodeName{target.name().v1, target.name().v2}),
        transport.TakeRemoteEndpoint().platform_handle().GetHandle(), nullptr, name);
    if (child.IsValid()) InviteWithPipe(b_, child, &transport);
    return child;
  }

  // B hangs up on the child, named `name`; its exit code, none when it
  // did not end.
  std::optional<uint32_t> HangUp(const base::OwnedProcess& child, const ports::NodeName& name) {
    network_.RunOnIOThread(base::BindOnce(
        [](NodeController* b, const ports::NodeName& name) { b->DropPeer(name, nullptr); }, b_,
        name));
    return base::test::WaitForChildExitWhileRunning(child);
  }

  // B hangs up on the child, which saw nothing else and exits.
  void DropChild(const base::OwnedProcess& child, const ports::NodeName& name) {
    EXPECT_EQ(HangUp(child, name), 0u);
    network_.FlushIOThread();
  }

  static size_t ParkedAt(const ports::PortRef& port) {
    ports::SinglePortLocker locker(&port);
    return locker.port()->pending_event_count();
  }

  int pings_ = 0;
};

// Suites of their own, so that none shares another's time limit: each
// starts many real processes, which a loaded machine slows down.
// Invitees that claim names they may not have.
using HostilePeerInviteeTest = HostilePeerTest;
// Floods and large messages from a client.
using HostilePeerFloodTest = HostilePeerTest;
// Messages from a client that carry as many ports as they may.
using HostilePeerCarriedPortsTest = HostilePeerTest;
// Announcements of clients.
using HostilePeerAnnouncementTest = HostilePeerTest;
// Clients whose process B holds but cannot copy.
using HostilePeerUncopyableTest = HostilePeerTest;
// Clients that come and go, each with news of its own.
using HostilePeerGoneNewsTest = HostilePeerTest;

// Ends a child that is still there when its test is done.
void EndChild(const base::OwnedProcess& child) {
  if (!base::test::WaitForChildExit(child, base::Duration()).has_value()) {
    base::test::TerminateChildProcess(child, 99);
  }
}

// The name a peer that is taken as a client answers with, one for each
// inviter: B refuses a name it dropped, to C1 too.
ports::NodeName AcceptedName(NodeController* b, NodeController* inviter) {
  return ports::NodeName{0xACCE, inviter == b ? 0x97EDu : 0x97EEu};
}

// One invitation of B's or C1's to a peer that answers it with one hostile
// message of each kind.
TEST_F(HostilePeerTest, InviterAndBrokerOutliveEveryHostileAnswer) {
  QuietLogs quiet;
  enum class Process { kFull, kWithoutDuplication };
  const struct {
    const char* name;
    bool is_async;
    std::wstring kind;
    Process process;
    // The name the peer claims or asks for; none when invalid.
    ports::NodeName (*name_for)(NodeController* b, NodeController* c1, NodeController* inviter);
    // Else the inviter takes the peer as a client.
    bool dropped;
  } kCases[] = {
      {"a broker-host pipe naming nothing", true, L"bind-bogus", Process::kFull,
       [](auto, auto, auto) { return ports::NodeName{}; }, true},
      {"a broker-host pipe that is an event", true, L"bind-event", Process::kFull,
       [](NodeController* b, auto, NodeController* inviter) { return AcceptedName(b, inviter); },
       false},
      {"an unasked broker-host pipe", false, L"bind-event", Process::kFull,
       [](NodeController* b, auto, NodeController* inviter) { return AcceptedName(b, inviter); },
       true},
      {"the inviter's own name", true, L"claim", Process::kFull,
       [](auto, auto, NodeController* inviter) { return inviter->name(); }, true},
      {"the broker's name", true, L"claim", Process::kFull,
       [](NodeController* b, auto, auto) { return b->name(); }, true},
      {"a 4 GiB frame", true, L"huge", Process::kFull,
       [](auto, auto, auto) { return ports::NodeName{}; }, true},
      // B refuses the introduction rather than drop the client; C1 is
      // refused the client. Either way the peer leaves.
      {"an introduction's pipe end it may not be given", true, L"introduce",
       Process::kWithoutDuplication, [](auto, NodeController* c1, auto) { return c1->name(); },
       true},
  };
  for (NodeController* inviter : {b_, c1_}) {
    const ports::NodeName accepted_name = AcceptedName(b_, inviter);
    for (const auto& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.name << (inviter == b_ ? ", to B" : ", to C1"));
      const ports::NodeName name = c.name_for(b_, c1_, inviter);
      PlatformChannel transport;
      std::wstring arguments = L"invitee " + std::wstring(c.is_async ? L"1 " : L"0 ") + c.kind;
      if (name.IsValid()) arguments += L" " + NameArgument(name);
      base::OwnedProcess child = StartHostileChild(
          arguments, transport.TakeRemoteEndpoint().platform_handle().GetHandle());
      ASSERT_TRUE(child.IsValid());
      base::OwnedProcess target =
          c.process == Process::kFull
              ? child.Duplicate()
              : base::OwnedProcess(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                                 ::GetProcessId(child.Handle())));
      ports::PortRef reserved, watched;
      ASSERT_EQ(inviter->node()->CreatePortPair(&reserved, &watched), ports::kPortsOk);
      ConnectionParams params(transport.TakeLocalEndpoint());
      params.set_is_async(c.is_async);
      std::vector<std::pair<std::string, ports::PortRef>> attached;
      attached.emplace_back("pipe", reserved);
      inviter->SendBrokerClientInvitation(std::move(target), std::move(params), std::move(attached),
                                          nullptr);

      // The peer saw the inviter hang up on it, or was taken as a client.
      if (c.dropped) {
        EXPECT_EQ(base::test::WaitForChildExitWhileRunning(child), 0u);
        EXPECT_TRUE(WaitUntil([&] {
          ports::PortStatus status;
          return inviter->node()->GetStatus(watched, &status) == ports::kPortsOk &&
                 status.peer_closed;
        }));
      } else {
        EXPECT_TRUE(WaitUntil([&] { return inviter->GetPeerChannel(accepted_name) != nullptr; }));
        network_.RunOnIOThread(
            base::BindOnce([](NodeController* inviter,
                              const ports::NodeName& name) { inviter->DropPeer(name, nullptr); },
                           inviter, accepted_name));
        EXPECT_EQ(base::test::WaitForChildExitWhileRunning(child), 0u);
      }
      EXPECT_TRUE(BothServe());
      if (!base::test::WaitForChildExit(child, base::Duration()).has_value()) {
        base::test::TerminateChildProcess(child, 99);
      }
    }
  }
}

// A broker that leaves announcements unanswered while it holds them.
class AnnouncementHoldingBroker : public NodeController {
 public:
  // I/O thread.
  void Hold() { hold_ = true; }
  // I/O thread: answers what it held, and holds no more.
  void Release() {
    hold_ = false;
    for (HeldAnnouncement& held : held_) {
      NodeController::OnAddBrokerClient(held.from, held.client_name, std::move(held.process));
    }
    held_.clear();
    held_count_ = 0;
  }
  size_t held_count() const { return held_count_.load(); }

  void OnAddBrokerClient(const ports::NodeName& from_node, const ports::NodeName& client_name,
                         base::OwnedProcess process_handle) override {
    if (!hold_) {
      NodeController::OnAddBrokerClient(from_node, client_name, std::move(process_handle));
      return;
    }
    held_.push_back({from_node, client_name, std::move(process_handle)});
    held_count_ = held_.size();
  }

 private:
  struct HeldAnnouncement {
    ports::NodeName from;
    ports::NodeName client_name;
    base::OwnedProcess process;
  };
  // I/O thread only.
  bool hold_ = false;
  std::vector<HeldAnnouncement> held_;
  std::atomic<size_t> held_count_{0};
};

// Two invitees of C1's claim one name, the second while B has yet to
// answer C1's announcement of the first. C1 refuses the second at once,
// without asking B, and the first joins once B answers; then nothing
// waits for B's word any more.
TEST(InviteeClaimTest, ANameWhoseClaimAwaitsTheBrokerIsRefusedToASecondInvitee) {
  QuietLogs quiet;
  test::TestNodeNetwork network;
  auto* b = static_cast<AnnouncementHoldingBroker*>(
      network.AddBroker(std::make_unique<AnnouncementHoldingBroker>()));
  NodeController* c1 = network.Add();
  network.ConnectToBroker(b, c1);
  network.RunOnIOThread(base::BindOnce(&AnnouncementHoldingBroker::Hold, b));

  const ports::NodeName name{0xC1A1, 0x3ED};
  // Both start before either is invited: B holds its answer meanwhile.
  PlatformChannel first_transport, second_transport;
  base::OwnedProcess first =
      StartHostileChild(L"invitee 1 join " + NameArgument(name),
                        first_transport.TakeRemoteEndpoint().platform_handle().GetHandle());
  base::OwnedProcess second =
      StartHostileChild(L"invitee 1 claim " + NameArgument(name),
                        second_transport.TakeRemoteEndpoint().platform_handle().GetHandle());
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(second.IsValid());
  const ports::PortRef first_watched = InviteWithPipe(c1, first, &first_transport);
  ASSERT_TRUE(WaitUntil([&] { return b->held_count() == 1; }));

  const ports::PortRef second_watched = InviteWithPipe(c1, second, &second_transport);
  EXPECT_EQ(base::test::WaitForChildExitWhileRunning(second), 0u)
      << "C1 did not hang up on the second invitee";
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c1, second_watched); }));
  network.FlushIOThread();
  EXPECT_EQ(b->held_count(), 1u) << "the second claim reached B";
  EXPECT_FALSE(PeerClosed(c1, first_watched));

  network.RunOnIOThread(base::BindOnce(&AnnouncementHoldingBroker::Release, b));
  EXPECT_TRUE(WaitUntil([&] { return c1->GetPeerChannel(name) != nullptr; }));
  EXPECT_NE(b->GetPeerChannel(name), nullptr);
  EXPECT_FALSE(PeerClosed(c1, first_watched));
  size_t awaiting = 1;
  network.RunOnIOThread(base::BindOnce(
      [](NodeController* c1, size_t* awaiting) {
        *awaiting = NodeControllerTestApi(c1).InviteesAwaitingBrokerCount();
      },
      c1, &awaiting));
  EXPECT_EQ(awaiting, 0u);

  // C1 hangs up on the first, which had joined as planned.
  network.RunOnIOThread(base::BindOnce(
      [](NodeController* c1, const ports::NodeName& name) { c1->DropPeer(name, nullptr); }, c1,
      name));
  EXPECT_EQ(base::test::WaitForChildExitWhileRunning(first), 0u);
  EndChild(first);
  EndChild(second);
}

// A client of B's, in another process, that sends B many early events
// (from many made-up source ports, or a flood from one) and then one that
// no honest node sends (far ahead, numbered zero) stays B's peer: no
// ports event drops a node. B holds what fits within the bounds, refuses
// the rest, and lets go of it all once the client is gone; B and C1 still
// serve each other.
TEST_F(HostilePeerFloodTest, AClientThatParksWhatNoHonestNodeSendsIsKept) {
  QuietLogs quiet;
  for (const wchar_t* kind : {L"park-sources", L"park-flood"}) {
    const bool sources = kind[5] == L's';
    SCOPED_TRACE(testing::Message() << (sources ? "sources" : "flood"));
    ports::PortRef target, target_peer;
    ASSERT_EQ(b_->node()->CreatePortPair(&target, &target_peer), ports::kPortsOk);
    const ports::NodeName child_name = NewChildName();
    base::OwnedProcess child = StartInviteeAt(kind, target, child_name);
    ASSERT_TRUE(child.IsValid());
    auto pending = [&] { return ParkedAt(target); };
    const size_t held = sources ? test::kHostileParkedSources : test::kHostileParkedFlood;
    // Behind the child's flood of single writes.
    EXPECT_TRUE(WaitBehindFlood([&] { return pending() == held; }));
    network_.FlushIOThread();
    EXPECT_NE(b_->GetPeerChannel(child_name), nullptr);
    EXPECT_EQ(pending(), held);
    EXPECT_TRUE(BothServe());

    // Once the child is gone, B lets go of everything it held for it.
    DropChild(child, child_name);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(b_->node()->ParkedTotalsOf(child_name).events, 0u);
    EXPECT_TRUE(BothServe());
    EndChild(child);
  }
}

// A client of B's, in another process, asks B to relay a message carrying
// a handle of its own to a node B does not know. B takes the handle out of
// it and closes it, and answers as for an introduction it cannot make, so
// that the client's ports would see that node lost rather than wait; B
// keeps the client and serves on.
TEST_F(HostilePeerFloodTest, ARelayForANodeTheBrokerDoesNotKnowIsAnsweredAsLost) {
  QuietLogs quiet;
  base::OwnedProcess child = StartClient(L"relay " + NameArgument(ports::NodeName{0x5EED, 0x4E1A}));
  ASSERT_TRUE(child.IsValid());
  // 1: the answer came; 2 more: the handle stayed in the client.
  EXPECT_EQ(WaitForChildBehindFlood(child), test::kHostileClientReported + 1);
  EXPECT_TRUE(BothServe());
  EndChild(child);
}

// A client of B's sends B one message for no port of B's, carrying as many
// ports as a message may, each with its peer on a node nobody knows (one
// for all, or a distinct one each). B makes each carried port and closes
// it at once, and each closure is for a node B takes for lost: that costs
// B in proportion to the message (the losses look at no more ports than it
// carried), and an early event the client writes right behind it reaches B
// once they are done. One port more is refused with its message. Either
// way no carried port is left, nobody is dropped, and B and C1 still serve
// each other.
TEST_F(HostilePeerCarriedPortsTest, AMessageCarryingPortsForNodesNobodyKnowsCostsInProportion) {
  QuietLogs quiet;
  for (const wchar_t* kind : {L"carry-same", L"carry-each", L"carry-over"}) {
    SCOPED_TRACE(testing::Message() << (kind[6] == L's'   ? "one node"
                                        : kind[6] == L'e' ? "a node each"
                                                          : "one port too many"));
    ports::PortRef target, target_peer;
    ASSERT_EQ(b_->node()->CreatePortPair(&target, &target_peer), ports::kPortsOk);
    const uint64_t visits_before = b_->node()->LossPortVisitsForTesting();
    const ports::NodeName child_name = NewChildName();
    base::OwnedProcess child = StartInviteeAt(kind, target, child_name);
    ASSERT_TRUE(child.IsValid());
    auto parked = [&] { return ParkedAt(target); };
    auto carried_left = [&] {
      uint64_t left = 0;
      for (const ports::PortName& name : b_->node()->GetPortNamesForTesting()) {
        if (name.v1 == 0xCA) ++left;
      }
      return left;
    };
    // Each port is closed in a moment, all of them take minutes beside
    // load: waited for while the carried ports go too.
    EXPECT_TRUE(WaitBehindChild(
        child, [&] { return parked() == 1; }, carried_left));
    EXPECT_EQ(carried_left(), 0u);
    EXPECT_LE(b_->node()->LossPortVisitsForTesting() - visits_before,
              ports::UserMessageEvent::kMaxPorts);
    EXPECT_NE(b_->GetPeerChannel(child_name), nullptr);
    EXPECT_TRUE(BothServe());

    DropChild(child, child_name);
    EXPECT_EQ(parked(), 0u);
    EXPECT_TRUE(BothServe());
    EndChild(child);
  }
}

// A client H of B's sends B messages for no port of B's, each carrying
// ports whose descriptors name a, B's end of a pipe with H, as their peer:
// 100,000 ports in all. B makes each and closes it, and each closure goes
// from a port of B's to a, where it waits for H to name its sender. What
// waits is charged to H, within its totals, never to B itself; B keeps H
// as a peer, still serves C1, and lets go of everything once H is gone.
TEST_F(HostilePeerCarriedPortsTest, WhatAClientMakesTheBrokerSendItselfIsChargedToTheClient) {
  QuietLogs quiet;
  ports::PortRef a, marker;
  ASSERT_EQ(b_->node()->CreateUninitializedPort(&a), ports::kPortsOk);
  ASSERT_EQ(b_->node()->CreateUninitializedPort(&marker), ports::kPortsOk);
  PlatformChannel transport;
  const ports::NodeName child_name = NewChildName();
  base::OwnedProcess child = StartHostileChild(
      L"invitee 1 carry-closures " + NameArgument(ports::NodeName{a.name().v1, a.name().v2}) +
          L" " + NameArgument(ports::NodeName{marker.name().v1, marker.name().v2}),
      transport.TakeRemoteEndpoint().platform_handle().GetHandle(), nullptr, child_name);
  ASSERT_TRUE(child.IsValid());
  // H's ends of both pipes are ports of its own.
  const ports::PortName h{0xE1D, 1};
  ASSERT_EQ(b_->node()->InitializePort(a, child_name, h, child_name, h), ports::kPortsOk);
  const ports::PortName h_marker{0xBAD, 0};
  ASSERT_EQ(b_->node()->InitializePort(marker, child_name, h_marker, child_name, h_marker),
            ports::kPortsOk);
  const ports::PortRef watched = InviteWithPipe(b_, child, &transport);

  auto pending = [](const ports::PortRef& port) { return ParkedAt(port); };
  // The marker's early event (H's own, second in its order) comes behind
  // every carrier.
  ASSERT_TRUE(WaitBehindFlood([&] { return pending(marker) == 1; }));
  network_.FlushIOThread();
  EXPECT_NE(b_->GetPeerChannel(child_name), nullptr);
  EXPECT_EQ(b_->node()->ParkedTotalsOf(b_->name()).events, 0u);
  const ports::ParkedTotals::Totals held =
      b_->node()->ParkedTotalsOf(child_name, ports::ParkedTotals::Account::kAnswered);
  EXPECT_GT(held.events, 0u);
  EXPECT_LE(held.bytes, ports::ParkedTotals::kMaxBytesPerNode);
  EXPECT_EQ(pending(a), held.events);
  EXPECT_LE(b_->node()->GetPortNamesForTesting().size(), 16u);
  EXPECT_TRUE(BothServe());

  DropChild(child, child_name);
  EXPECT_EQ(pending(a), 0u);
  EXPECT_EQ(b_->node()->ParkedTotalsOf(child_name).events, 0u);
  EXPECT_EQ(b_->node()->ParkedTotalsOf(b_->name()).events, 0u);
  EXPECT_TRUE(BothServe());
  EndChild(child);
  for (const ports::PortRef& port : {a, marker, watched}) b_->node()->ClosePort(port);
}

// A client of B's names the ports it sends, and their peers, so that all
// share one hash under the fixed form of before. B's I/O thread spends on
// them what it spends on random names, B serves C1 right behind them, and
// every carried port goes once its message does.
class HostilePeerNamesTest : public HostilePeerTest {
 protected:
  uint64_t IOTime() { return network_.IOThreadProcessorTime(); }

  // What B's I/O thread spends on one message for no port of B's (B makes
  // and closes each carried port), then an early event behind it; 0 when
  // a step did not come.
  uint64_t OneMessageCost(bool colliding) {
    ports::PortRef target, target_peer;
    if (b_->node()->CreatePortPair(&target, &target_peer) != ports::kPortsOk) return 0;
    const uint64_t start = IOTime();
    const ports::NodeName child_name = NewChildName();
    base::OwnedProcess child =
        StartInviteeAt(colliding ? L"names-colliding" : L"names-random", target, child_name);
    if (!child.IsValid()) return 0;
    const bool done = WaitBehindChild(
        child, [&] { return ParkedAt(target) == 1; }, [&] { return IOTime(); });
    const uint64_t used = IOTime() - start;
    EXPECT_TRUE(done);
    EXPECT_TRUE(BothServe());
    // The carried ports went with their message.
    EXPECT_LT(b_->node()->GetPortNamesForTesting().size(), ports_before_ + 16);
    DropChild(child, child_name);
    EndChild(child);
    b_->node()->ClosePort(target);
    b_->node()->ClosePort(target_peer);
    return done ? used : 0;
  }

  // What B's I/O thread spends on messages in order to a port of B's,
  // which nobody reads (B holds each carried port); 0 when a step did not
  // come.
  uint64_t WaitingMessagesCost(bool colliding) {
    ports::PortRef a;
    if (b_->node()->CreateUninitializedPort(&a) != ports::kPortsOk) return 0;
    const uint64_t start = IOTime();
    PlatformChannel transport;
    const ports::NodeName child_name = NewChildName();
    base::OwnedProcess child = StartHostileChild(
        std::wstring(colliding ? L"invitee 1 queue-colliding " : L"invitee 1 queue-random ") +
            NameArgument(ports::NodeName{a.name().v1, a.name().v2}),
        transport.TakeRemoteEndpoint().platform_handle().GetHandle(), nullptr, child_name);
    if (!child.IsValid()) return 0;
    const ports::PortName h{0xE1D, 1};
    EXPECT_EQ(b_->node()->InitializePort(a, child_name, h, child_name, h), ports::kPortsOk);
    const ports::PortRef watched = InviteWithPipe(b_, child, &transport);
    const auto queued = [&] {
      ports::PortStatus status;
      return b_->node()->GetStatus(a, &status) == ports::kPortsOk
                 ? status.queued_message_count
                 : uint64_t{0};
    };
    const bool done = WaitBehindChild(
        child, [&] { return queued() == test::kHostileQueuedCarriers; }, [&] { return IOTime(); });
    const uint64_t used = IOTime() - start;
    EXPECT_TRUE(done);
    EXPECT_GE(b_->node()->GetPortNamesForTesting().size(),
              ports_before_ + test::kHostileQueuedCarriers * test::kHostilePortsPerQueuedCarrier);
    EXPECT_TRUE(BothServe());
    DropChild(child, child_name);
    EndChild(child);
    b_->node()->ClosePort(a);
    b_->node()->ClosePort(watched);
    EXPECT_LT(b_->node()->GetPortNamesForTesting().size(), ports_before_ + 16);
    return done ? used : 0;
  }

  // Colliding names cost at most half as much again as random ones. The
  // least of a few turns, each kind first in every other one: load
  // stretches processor time too, now and then, and what runs second may
  // pay for what ran first. Before the names were hashed with a key, the
  // colliding ones cost B's I/O thread 87 to 162 times what random ones
  // did.
  void ExpectCollidingCostsAsRandom(const std::function<uint64_t(bool)>& cost) {
    uint64_t least[2] = {UINT64_MAX, UINT64_MAX};
    for (int turn = 0; turn < 4; ++turn) {
      for (const bool colliding : {turn % 2 == 1, turn % 2 == 0}) {
        const uint64_t used = cost(colliding);
        ASSERT_NE(used, 0u);
        least[colliding] = std::min(least[colliding], used);
      }
    }
    const uint64_t random = least[false];
    const uint64_t colliding = least[true];
    EXPECT_LE(colliding, random * 3 / 2) << "random names: " << random / 10'000
                                         << " ms, colliding: " << colliding / 10'000 << " ms";
  }

  QuietLogs quiet_;
  const size_t ports_before_ = b_->node()->GetPortNamesForTesting().size();
};

// Suites of their own, as above.
using HostilePeerWaitingNamesTest = HostilePeerNamesTest;

TEST_F(HostilePeerNamesTest, PortsNamedToShareAHashCostWhatRandomNamesCostInOneMessage) {
  ExpectCollidingCostsAsRandom([this](bool colliding) { return OneMessageCost(colliding); });
}

TEST_F(HostilePeerWaitingNamesTest, PortsNamedToShareAHashCostWhatRandomNamesCostWhileTheyWait) {
  ExpectCollidingCostsAsRandom([this](bool colliding) { return WaitingMessagesCost(colliding); });
}

// A client of B's announces clients of its own under every kind of name,
// with a process of its that has no node and with its own process. B takes
// a free name once for each process and answers every other with a
// refusal, drops nobody for it, and keeps its own pipes whole when the
// client lets go of the channels it was given.
TEST_F(HostilePeerAnnouncementTest, AddBrokerClientIsTakenForAFreeNameOnceForEachProcess) {
  QuietLogs quiet;
  ports::PortRef local0, local1;
  ASSERT_EQ(b_->node()->CreatePortPair(&local0, &local1), ports::kPortsOk);
  struct Case {
    const char* what;
    const wchar_t* process;
    // The client's own name, else `name`.
    bool own_name;
    ports::NodeName name;
    bool taken;
  };
  const Case kCases[] = {
      {"its own name", L"fresh", true, {}, false},
      {"the zero name", L"fresh", false, {0, 0}, false},
      {"the broker's name", L"fresh", false, b_->name(), false},
      {"another client's name", L"fresh", false, c1_->name(), false},
      {"a name nobody invited", L"fresh", false, {0x4E57, 1}, true},
      {"a second name for that process", L"fresh", false, {0x4E57, 2}, false},
      {"a name nobody invited, with its own process", L"own", false, {0x4E57, 3}, true},
      {"a second name for its own process", L"own", false, {0x4E57, 4}, false},
  };
  for (const wchar_t* process : {L"fresh", L"own"}) {
    SCOPED_TRACE(testing::Message() << (process[0] == L'f' ? "fresh process" : "own process"));
    std::wstring arguments = L"add " + std::wstring(process);
    std::vector<const Case*> sent;
    for (const auto& c : kCases) {
      if (std::wstring(c.process) != process) continue;
      arguments += L" " + (c.own_name ? std::wstring(L"self") : NameArgument(c.name));
      sent.push_back(&c);
    }
    const ports::NodeName own_name = NewChildName();
    base::OwnedProcess child = StartClient(arguments, nullptr, nullptr, own_name);
    ASSERT_TRUE(child.IsValid());
    const std::optional<uint32_t> bits = WaitForReport(child);
    ASSERT_TRUE(bits.has_value()) << "the client got no answer";
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(((*bits >> i) & 1) != 0, sent[i]->taken) << sent[i]->what;
    }
    // The client and every client it got are gone with their channels.
    EXPECT_TRUE(WaitUntil([&] { return b_->GetPeerChannel(own_name) == nullptr; }));
    for (const auto* c : sent) {
      if (c->own_name || c->name == c1_->name()) continue;
      EXPECT_TRUE(WaitUntil([&] { return b_->GetPeerChannel(c->name) == nullptr; })) << c->what;
    }
    network_.FlushIOThread();
    ports::PortStatus status;
    ASSERT_EQ(b_->node()->GetStatus(local0, &status), ports::kPortsOk);
    EXPECT_FALSE(status.peer_closed);
    EXPECT_NE(b_->GetPeerChannel(c1_->name()), nullptr);
    EXPECT_TRUE(BothServe());
    EndChild(child);
  }
}

// A client that announces many made-up clients at once, all with the one
// process of its own that has no node or all with its own process, gets
// one of them, and every other announcement is answered with a refusal:
// a refusal costs B one answer and, for the first, one error line, and
// never drops the announcer, which may only pass on what its invitees
// claimed. B serves on and keeps none of the clients once the client is
// gone.
TEST_F(HostilePeerAnnouncementTest,
       AStormOfAddBrokerClientGetsOneClientPerProcessAndARefusalForEachOther) {
  const base::test::ErrorLines error_lines;
  const auto refusal_lines = [&] {
    const std::vector<std::string> lines = error_lines.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("Ignoring AddBrokerClient");
    });
  };
  const size_t peers_before = NodeControllerTestApi(b_).PeerCount();
  const struct {
    const wchar_t* process;
    size_t count;
  } kCases[] = {{L"fresh", 300}, {L"own", 300}, {L"own", 2000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.process[0] == L'f' ? "fresh process, " : "own process, ")
                                    << c.count << " announcements");
    const auto refusals_before = refusal_lines();
    base::OwnedProcess child =
        StartClient(L"storm " + std::wstring(c.process) + L" " + std::to_wstring(c.count));
    ASSERT_TRUE(child.IsValid());
    // One channel, and B did not hang up before the last answer.
    EXPECT_EQ(WaitForChildBehindFlood(child), test::kHostileClientReported + 1);
    EXPECT_EQ(refusal_lines() - refusals_before, 1) << "one line for the announcer";
    EXPECT_TRUE(WaitUntil([&] { return NodeControllerTestApi(b_).PeerCount() == peers_before; }));
    EXPECT_TRUE(BothServe());
    EndChild(child);
  }
}

// A client's frame that announces more handles than any message carries
// (one more, and as many as a frame header can list) drops the client
// before any of them is taken out of it; B serves on.
TEST_F(HostilePeerTest, AFrameWithMoreHandlesThanAnyMessageDropsItsSenderAndTakesNone) {
  QuietLogs quiet;
  for (const size_t count : {Channel::Message::kMaxHandles + 1, size_t{16378}}) {
    SCOPED_TRACE(testing::Message() << count << " handles");
    base::OwnedProcess child = StartClient(L"handles " + std::to_wstring(count));
    ASSERT_TRUE(child.IsValid());
    // 2 more: some handles were taken; 1: the client was not dropped.
    // The client makes its thousands of handles before it writes.
    EXPECT_EQ(WaitForChildBehindFlood(child), test::kHostileClientReported);
    EXPECT_TRUE(BothServe());
    EndChild(child);
  }
}

// An invitee of C1's claims the name of C2, a client of B's that C1 has
// no channel to, though a pipe joins them. B refuses the name to C1
// instead of dropping it; C1 drops only the invitee and what it attached
// for it, and its pipe to the real C2 stays whole, as does any it makes
// later.
TEST_F(HostilePeerInviteeTest, AnInviteeClaimingAClientItsInviterDoesNotKnowCostsOnlyItself) {
  QuietLogs quiet;
  NodeController* c2 = network_.Add();
  network_.ConnectToBroker(b_, c2);
  ports::PortRef before_on_c1, before_on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2, &before_on_c1, &before_on_c2));
  PlatformChannel transport;
  base::OwnedProcess child =
      StartHostileChild(L"invitee 1 claim " + NameArgument(c2->name()),
                        transport.TakeRemoteEndpoint().platform_handle().GetHandle());
  ASSERT_TRUE(child.IsValid());
  const ports::PortRef watched = InviteWithPipe(c1_, child, &transport);

  // The invitee saw C1 hang up on it, and what C1 attached for it closed.
  EXPECT_EQ(base::test::WaitForChildExitWhileRunning(child), 0u);
  EXPECT_TRUE(WaitUntil([&] {
    ports::PortStatus status;
    return c1_->node()->GetStatus(watched, &status) == ports::kPortsOk && status.peer_closed;
  }));
  network_.FlushIOThread();
  EXPECT_NE(b_->GetPeerChannel(c1_->name()), nullptr);
  EXPECT_NE(b_->GetPeerChannel(c2->name()), nullptr);
  EXPECT_TRUE(BothServe());

  // The pipe made before, and one made now, carry both ways through B.
  ports::PortRef after_on_c1, after_on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2, &after_on_c1, &after_on_c2));
  const struct {
    const char* what;
    const ports::PortRef* on_c1;
    const ports::PortRef* on_c2;
  } kPipes[] = {{"made before", &before_on_c1, &before_on_c2},
                {"made after", &after_on_c1, &after_on_c2}};
  for (const auto& pipe : kPipes) {
    SCOPED_TRACE(pipe.what);
    ports::PortStatus status;
    ASSERT_EQ(c1_->node()->GetStatus(*pipe.on_c1, &status), ports::kPortsOk);
    EXPECT_FALSE(status.peer_closed);
    ASSERT_EQ(c1_->SendUserMessage(*pipe.on_c1, TextMessage("to c2")), ports::kPortsOk);
    EXPECT_TRUE(WaitUntil([&] { return ReadText(c2, *pipe.on_c2) == "to c2"; }));
    ASSERT_EQ(c2->SendUserMessage(*pipe.on_c2, TextMessage("to c1")), ports::kPortsOk);
    EXPECT_TRUE(WaitUntil([&] { return ReadText(c1_, *pipe.on_c1) == "to c1"; }));
  }
  EndChild(child);
}

// A client that counts the broker's refusals of the invitees it announced
// and the messages the broker relayed to it.
class CountingClient : public NodeController {
 public:
  void OnBrokerClientAdded(const ports::NodeName& from_node, const ports::NodeName& client_name,
                           PlatformHandle broker_channel) override {
    if (!broker_channel.is_valid()) refusals.fetch_add(1);
    NodeController::OnBrokerClientAdded(from_node, client_name, std::move(broker_channel));
  }
  void OnEventMessageFromRelay(const ports::NodeName& from_node, const ports::NodeName& source_node,
                               Channel::MessagePtr message) override {
    relayed.fetch_add(1);
    NodeController::OnEventMessageFromRelay(from_node, source_node, std::move(message));
  }

  std::atomic<int> refusals{0};
  std::atomic<int> relayed{0};
};

// Writes, from `from` on `port`, a message holding `text` and a wrapped
// copy of `event`; the write's result.
int WriteWrapped(const test::ScopedTestCore& core, NodeController* from, const ports::PortRef& port,
                 const std::string& text, HANDLE event) {
  const QuibSystemThunks& thunks = core.thunks();
  QuibHandle wrapped = core.WrapCopyOf(event);
  QuibMessageHandle message = 0;
  if (wrapped == QUIB_HANDLE_INVALID || thunks.CreateMessage(nullptr, &message) != QUIB_RESULT_OK) {
    return ports::kPortStateUnexpected;
  }
  const QuibOptionsHeader commit = {8, 1};
  void* buffer = nullptr;
  uint32_t size = 0;
  if (thunks.AppendMessageData(message, static_cast<uint32_t>(text.size()), &wrapped, 1, &commit,
                               &buffer, &size) != QUIB_RESULT_OK) {
    thunks.DestroyMessage(message);
    return ports::kPortStateUnexpected;
  }
  std::memcpy(buffer, text.data(), text.size());
  return from->SendUserMessage(port, std::unique_ptr<ports::UserMessageEvent>(
                                         reinterpret_cast<ports::UserMessageEvent*>(message)));
}

// Reads the next message at `port` of `at`, waiting for it: its text, after
// setting every wrapped event it carries; "" when none came.
std::string ReadAndSetEvents(const test::ScopedTestCore& core, NodeController* at,
                             const ports::PortRef& port) {
  std::unique_ptr<ports::UserMessageEvent> received;
  if (!WaitUntil([&] {
        return at->node()->GetMessage(port, &received) == ports::kPortsOk && received != nullptr;
      })) {
    return "";
  }
  const QuibSystemThunks& thunks = core.thunks();
  const QuibMessageHandle message = UserMessageImpl::ToHandle(received.release());
  void* bytes = nullptr;
  uint32_t size = 0;
  QuibHandle handles[4] = {};
  uint32_t num_handles = 4;
  if (thunks.GetMessageData(message, nullptr, &bytes, &size, handles, &num_handles) !=
      QUIB_RESULT_OK) {
    num_handles = 0;
  }
  const std::string text(static_cast<const char*>(bytes), bytes == nullptr ? 0 : size);
  thunks.DestroyMessage(message);
  for (uint32_t i = 0; i < num_handles; ++i) {
    QuibPlatformHandle out = {sizeof(out), 0, 0};
    if (thunks.UnwrapPlatformHandle(handles[i], nullptr, &out) != QUIB_RESULT_OK) continue;
    const base::OwnedHandle event(reinterpret_cast<HANDLE>(out.value));
    ::SetEvent(event.get());
  }
  return text;
}

// C2, a client of B's introduced to C1, invites 17 real processes one
// after another. Each claims as its own name that of C3, a client of B's
// that C2 never met, which C2 cannot tell from a free name: C2 announces
// each and B refuses each. In the control, first, each claims C1's name,
// which C2 refuses itself. Either way only the invitees go: C2 stays B's
// client, and a message with a handle that C1 then writes to C2, which B
// relays, arrives with its handle, and so does what C1 writes after it.
TEST_F(HostilePeerInviteeTest, InviteesClaimingANameCostOnlyThemselvesNotTheirInviter) {
  QuietLogs quiet;
  test::ScopedTestCore core;
  auto* c2 = static_cast<CountingClient*>(network_.Add(std::make_unique<CountingClient>()));
  NodeController* c3 = network_.Add();
  network_.ConnectToBroker(b_, c2);
  network_.ConnectToBroker(b_, c3);
  constexpr int kInvitees = 17;
  const struct {
    const char* what;
    NodeController* claimed;
    // B refuses them, else C2 does.
    bool announced;
  } kCases[] = {
      {"C1's name, which C2 knows", c1_, false},
      {"C3's name, which C2 does not know", c3, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ports::PortRef on_c1, on_c2;
    ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2, &on_c1, &on_c2));
    // The first message introduces C1 and C2, when they are not yet.
    ASSERT_EQ(c1_->SendUserMessage(on_c1, TextMessage("hello")), ports::kPortsOk);
    ASSERT_TRUE(WaitUntil([&] { return ReadText(c2, on_c2) == "hello"; }));
    ASSERT_NE(c1_->GetPeerChannel(c2->name()), nullptr);

    const int refusals_before = c2->refusals.load();
    for (int i = 0; i < kInvitees; ++i) {
      SCOPED_TRACE(testing::Message() << "invitee " << i + 1);
      PlatformChannel transport;
      base::OwnedProcess child =
          StartHostileChild(L"invitee 1 claim " + NameArgument(c.claimed->name()),
                            transport.TakeRemoteEndpoint().platform_handle().GetHandle());
      ASSERT_TRUE(child.IsValid());
      const ports::PortRef watched = InviteWithPipe(c2, child, &transport);
      // C2 hung up on it, and what C2 attached for it closed.
      EXPECT_EQ(base::test::WaitForChildExitWhileRunning(child), 0u);
      EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c2, watched); }));
      EndChild(child);
    }
    network_.FlushIOThread();
    EXPECT_EQ(c2->refusals.load() - refusals_before, c.announced ? kInvitees : 0);
    EXPECT_NE(b_->GetPeerChannel(c2->name()), nullptr) << "B dropped C2";
    EXPECT_NE(c2->GetBrokerChannel(), nullptr);

    const int relayed_before = c2->relayed.load();
    base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event.IsValid());
    EXPECT_EQ(WriteWrapped(core, c1_, on_c1, "with a handle", event.get()), ports::kPortsOk);
    EXPECT_EQ(c1_->SendUserMessage(on_c1, TextMessage("after")), ports::kPortsOk);
    EXPECT_EQ(ReadAndSetEvents(core, c2, on_c2), "with a handle");
    EXPECT_EQ(::WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the handle did not arrive";
    EXPECT_TRUE(WaitUntil([&] { return ReadText(c2, on_c2) == "after"; }));
    EXPECT_GE(c2->relayed.load(), relayed_before + 1);
    EXPECT_FALSE(PeerClosed(c1_, on_c1));
  }
  EXPECT_TRUE(BothServe());
}

// A node H opens the honest processes that C1 will invite next and, before
// C1 announces them, announces each under a made-up name, with the query
// right alone or with every right. H is a client of B's or C1's own
// invitee (which holds its broker channel). Each of C1's invitees still
// joins and keeps what C1 attached, C1 is refused nothing, and nobody is
// dropped: H's announcements are charged to H's process alone, and a
// handle that cannot duplicate is refused to H.
TEST_F(HostilePeerAnnouncementTest, AnnouncementsOfTheProcessesAnInviterInvitesNextDenyItNothing) {
  QuietLogs quiet;
  constexpr size_t kInvitees = 3;
  const struct {
    const char* what;
    bool invited_by_c1;
    const wchar_t* rights;
    // H's answers: each announcement given a channel.
    bool given;
  } kCases[] = {
      {"B's client, query right alone", false, L"query", false},
      {"B's client, every right", false, L"full", true},
      {"C1's invitee, query right alone", true, L"query", false},
      {"C1's invitee, every right", true, L"full", true},
  };
  uint64_t round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ++round;
    struct Invitee {
      ports::NodeName name;
      base::OwnedProcess process;
      PlatformChannel transport;
    };
    std::vector<Invitee> invitees(kInvitees);
    std::wstring pids;
    for (size_t i = 0; i < kInvitees; ++i) {
      invitees[i].name = ports::NodeName{0x40E5, round << 8 | i};
      invitees[i].process = StartHostileChild(
          L"invitee 1 join " + NameArgument(invitees[i].name),
          invitees[i].transport.TakeRemoteEndpoint().platform_handle().GetHandle());
      ASSERT_TRUE(invitees[i].process.IsValid());
      pids += L" " + std::to_wstring(::GetProcessId(invitees[i].process.Handle()));
    }
    base::OwnedHandle answered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const ports::NodeName squatter_name = NewChildName();
    base::OwnedProcess squatter =
        StartClient(L"squat " + std::wstring(c.rights) + L" stay" + pids,
                    c.invited_by_c1 ? c1_ : b_, answered.get(), squatter_name);
    ASSERT_TRUE(squatter.IsValid());
    ASSERT_TRUE(WaitBehindChild(squatter, [&] { return IsSet(answered.get()); }))
        << "H was not answered";

    std::vector<ports::PortRef> watched;
    for (Invitee& invitee : invitees) {
      watched.push_back(InviteWithPipe(c1_, invitee.process, &invitee.transport));
    }
    for (size_t i = 0; i < kInvitees; ++i) {
      SCOPED_TRACE(testing::Message() << "invitee " << i);
      EXPECT_TRUE(WaitUntil([&] { return c1_->GetPeerChannel(invitees[i].name) != nullptr; }))
          << "C1 dropped its invitee";
      EXPECT_TRUE(WaitUntil([&] { return b_->GetPeerChannel(invitees[i].name) != nullptr; }));
      ports::PortStatus status;
      ASSERT_EQ(c1_->node()->GetStatus(watched[i], &status), ports::kPortsOk);
      EXPECT_FALSE(status.peer_closed);
      // H's made-up client stands beside the real one.
      const ports::NodeName made_up =
          test::SquatterName(squatter_name, ::GetProcessId(invitees[i].process.Handle()));
      EXPECT_EQ(b_->GetPeerChannel(made_up) != nullptr, c.given);
    }
    network_.FlushIOThread();
    EXPECT_NE(b_->GetPeerChannel(c1_->name()), nullptr) << "B dropped C1";
    EXPECT_NE(b_->GetPeerChannel(squatter_name), nullptr) << "B dropped H";
    EXPECT_TRUE(BothServe());

    // B hangs up on H, C1 on its invitees: all end as planned.
    network_.RunOnIOThread(base::BindOnce(
        [](NodeController* b, NodeController* c1, const ports::NodeName& squatter_name,
           const std::vector<Invitee>* invitees) {
          b->DropPeer(squatter_name, nullptr);
          for (const Invitee& invitee : *invitees) c1->DropPeer(invitee.name, nullptr);
        },
        b_, c1_, squatter_name, &invitees));
    EXPECT_EQ(base::test::WaitForChildExitWhileRunning(squatter),
              test::kHostileClientReported + (c.given ? (1u << kInvitees) - 1 : 0));
    for (const Invitee& invitee : invitees) {
      EXPECT_EQ(base::test::WaitForChildExitWhileRunning(invitee.process), 0u);
      EndChild(invitee.process);
    }
    EndChild(squatter);
  }
}

// A client of B's announces a made-up client with each kind of handle: a
// process handle with the query right alone, with the duplicate right
// alone, or with both; a thread handle with every right; B's own process
// with every right. Only the process handle with both rights is taken, and
// the client is kept for the refusals.
TEST_F(HostilePeerAnnouncementTest,
       AnAnnouncementIsTakenOnlyWithAHandleThatControlsAnotherProcess) {
  QuietLogs quiet;
  const struct {
    std::string kind;
    bool taken;
  } kCases[] = {
      {"query", false}, {"dup", false}, {"thread", false}, {"broker", false}, {"least", true},
  };
  std::wstring arguments = L"offer " + std::to_wstring(::GetCurrentProcessId());
  for (const auto& c : kCases) arguments += L" " + std::wstring(c.kind.begin(), c.kind.end());
  base::OwnedProcess child = StartClient(arguments);
  ASSERT_TRUE(child.IsValid());
  const std::optional<uint32_t> bits = WaitForReport(child);
  ASSERT_TRUE(bits.has_value()) << "the client got no answer";
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(((*bits >> i) & 1) != 0, kCases[i].taken) << kCases[i].kind;
  }
  EXPECT_TRUE(BothServe());
  EndChild(child);
}

// The process whose handles the broker must not take while the test runs,
// and how many of its handles it took.
std::atomic<DWORD> g_watched_process_id{0};
std::atomic<size_t> g_taken_from_watched{0};
decltype(&::DuplicateHandle) g_duplicate_handle = nullptr;

BOOL WINAPI CountingDuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process,
                                    HANDLE* target, DWORD access, BOOL inherit, DWORD options) {
  if (::GetProcessId(source_process) == g_watched_process_id.load()) ++g_taken_from_watched;
  return g_duplicate_handle(source_process, source, target_process, target, access, inherit,
                            options);
}

// Two clients of B's announce one process X that holds many handles: H1
// keeps its made-up client there while H2 announces X, has B drop the
// client it got, and announces X again, round after round. Every one of
// H2's announcements is taken, H1's client stays, and B takes no handle
// out of X meanwhile: nothing looks into the announced process.
TEST_F(HostilePeerAnnouncementTest, AnnouncementsOfAProcessWithManyHandlesNeverLookIntoIt) {
  QuietLogs quiet;
  constexpr size_t kHandles = 4096;
  constexpr size_t kRounds = 6;
  const base::OwnedProcess x = StartIdleChild();
  ASSERT_TRUE(x.IsValid());
  const base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (size_t i = 0; i < kHandles; ++i) {
    HANDLE in_x = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event.get(), x.Handle(), &in_x, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
  }
  const DWORD x_pid = ::GetProcessId(x.Handle());

  base::OwnedHandle answered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const ports::NodeName keeper_name = NewChildName();
  base::OwnedProcess keeper = StartClient(L"squat full stay " + std::to_wstring(x_pid), nullptr,
                                          answered.get(), keeper_name);
  ASSERT_TRUE(keeper.IsValid());
  ASSERT_TRUE(WaitBehindChild(keeper, [&] { return IsSet(answered.get()); }));
  const ports::NodeName kept = test::SquatterName(keeper_name, x_pid);
  ASSERT_NE(b_->GetPeerChannel(kept), nullptr);

  {
    g_watched_process_id = x_pid;
    g_taken_from_watched = 0;
    // Set before the patch: the I/O thread may call through it at once.
    g_duplicate_handle = &::DuplicateHandle;
    const base::test::ScopedImportPatch patch("kernel32.dll", "DuplicateHandle",
                                              reinterpret_cast<void*>(&CountingDuplicateHandle));
    ASSERT_TRUE(patch.is_patched());
    ASSERT_EQ(patch.original(), reinterpret_cast<void*>(g_duplicate_handle));
    base::OwnedProcess cycler =
        StartClient(L"cycle " + std::to_wstring(x_pid) + L" " + std::to_wstring(kRounds));
    ASSERT_TRUE(cycler.IsValid());
    EXPECT_EQ(WaitForChildBehindFlood(cycler), test::kHostileClientReported + kRounds);
    network_.FlushIOThread();
    EndChild(cycler);
  }
  EXPECT_EQ(g_taken_from_watched.load(), 0u) << "B took handles out of X";
  EXPECT_NE(b_->GetPeerChannel(kept), nullptr);
  EXPECT_TRUE(BothServe());

  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* b, const ports::NodeName& name) { b->DropPeer(name, nullptr); }, b_,
      keeper_name));
  EXPECT_EQ(base::test::WaitForChildExitWhileRunning(keeper), test::kHostileClientReported + 1);
  EndChild(keeper);
  base::test::TerminateChildProcess(x, 0);
}

// Nodes that come and go, each telling that ports of its own are gone: H,
// a client of B's that holds no process but its own, announces its own
// process as a new client of B's again and again (one live at a time) and
// speaks as each one: it tells, through B, that 1,024
// ports of its own are gone, and has B drop it. C1, which only keeps a used
// pipe to B, hears every one's news but never links to them, so it is
// never told that they are gone: what it keeps of their news stays within
// its bound however many come and go.
TEST_F(HostilePeerGoneNewsTest, WhatAClientKeepsOfNodesThatComeAndGoStaysBounded) {
  QuietLogs quiet;
  constexpr size_t kGonePerNode = ports::GonePorts::kMaxPerNode;
  // Enough for twice what is remembered of all nodes together, then many
  // more.
  constexpr size_t kFirstNodes = 2 * ports::GonePorts::kMaxTotal / kGonePerNode;
  constexpr size_t kLaterNodes = 128;
  // True once `count` nodes came and went, and C1 took all the news that
  // B passed on meanwhile.
  const auto come_and_go = [&](size_t count) {
    base::OwnedProcess cycler = StartClient(L"cycle self " + std::to_wstring(count) + L" " +
                                            std::to_wstring(kGonePerNode));
    if (!cycler.IsValid()) return false;
    const std::optional<uint32_t> code = WaitForChildBehindFlood(cycler);
    EndChild(cycler);
    return code == test::kHostileClientReported + count && BothServe();
  };

  ASSERT_TRUE(come_and_go(kFirstNodes));
  const size_t before = base::test::CommittedPrivateBytes();
  ASSERT_TRUE(come_and_go(kLaterNodes));
  const size_t after = base::test::CommittedPrivateBytes();
  // Kept without a bound, the news of each node costs C1 about 60 KiB
  // (7.5 MiB for the later nodes). The room above what stays is for a
  // thread some library starts meanwhile, whose stack Wine commits whole
  // (about 3 MiB).
  constexpr size_t kMemoryBound = size_t{4} << 20;
  EXPECT_LT(after, before + kMemoryBound) << before << " -> " << after;
  EXPECT_GE(base::test::CommittedGrowthWhileHolding(kMemoryBound), kMemoryBound);
}

// Clients of B's that come and go, each linked to C1 by a pipe of its own
// that carried messages both ways, then lost with C1's end still open.
class HostilePeerLostPeersTest : public HostilePeerTest {
 protected:
  // Has a client of B's announce `count` clients in its own process, one
  // after another, each linked to C1 and lost as LinkAndLose() does, and
  // each B's client until C1 closed its end when `linger`. How many of
  // them C1 holds messages for once all are gone; none when a step did
  // not come.
  std::optional<size_t> LinkToPeersAndLoseThem(size_t count, bool linger) {
    // Names B never dropped: it refuses those.
    const uint64_t prefix = base::RandomUint64();
    wchar_t prefix_text[20];
    std::swprintf(prefix_text, 20, L"%llx", static_cast<unsigned long long>(prefix));
    base::OwnedProcess visitor =
        StartClient(L"visit " + std::wstring(prefix_text) + L" " + std::to_wstring(count) + L" " +
                    NameArgument(c1_->name()) + (linger ? L" linger" : L""));
    if (!visitor.IsValid()) return std::nullopt;
    bool linked = true;
    for (size_t i = 0; linked && i < count; ++i) {
      linked = LinkAndLose(visitor, ports::NodeName{prefix, i + 1});
    }
    const std::optional<uint32_t> code = WaitForChildBehindFlood(visitor);
    EndChild(visitor);
    if (!linked || code != test::kHostileClientReported + count) return std::nullopt;
    // B answers C1 in order: once its message is in, so are its answers
    // to what C1 asked of it on their account.
    if (!BothServe()) return std::nullopt;
    size_t held_for = 0;
    for (size_t i = 0; i < count; ++i) {
      const ports::NodeName node{prefix, i + 1};
      held_for += NodeControllerTestApi(c1_).PendingPeerMessageCount(node) != 0;
    }
    return held_for;
  }

  // C1 links to `node`, a client that `visitor` speaks as, once B knows
  // it: a port of C1's sends the client's port kHostileVisitorEnd a
  // message, reads its answer and sends a second; the client then leaves,
  // and C1 closes its port once it reads its peer closed.
  bool LinkAndLose(const base::OwnedProcess& visitor, const ports::NodeName& node) {
    const auto wait = [&](const std::function<bool()>& done) {
      return WaitBehindChild(visitor, done);
    };
    if (!wait([&] { return b_->GetPeerChannel(node) != nullptr; })) return false;
    ports::PortRef port;
    if (c1_->node()->CreateUninitializedPort(&port) != ports::kPortsOk ||
        c1_->node()->InitializePort(port, node, test::kHostileVisitorEnd, node,
                                    test::kHostileVisitorEnd) != ports::kPortsOk ||
        c1_->SendUserMessage(port, TextMessage("first")) != ports::kPortsOk) {
      return false;
    }
    const bool answered = wait([&] {
      std::unique_ptr<ports::UserMessageEvent> message;
      return c1_->node()->GetMessage(port, &message) == ports::kPortsOk && message != nullptr;
    });
    const bool lost = answered &&
                      c1_->SendUserMessage(port, TextMessage("second")) == ports::kPortsOk &&
                      wait([&] { return PeerClosed(c1_, port); });
    c1_->ClosePort(port);
    return lost;
  }
};

// Clients of B's that C1 links to, each by a pipe that carries messages
// both ways, then loses with its end still open and closes that end. The
// end's closure is for a node that is gone, which C1 asks B for: B may
// still know the client then (its loss is on its way there) and introduce
// it again, and C1 refuses a node it dropped. Either way C1 holds nothing
// for any of them once all are gone.
TEST_F(HostilePeerLostPeersTest, AListenerHoldsNothingForPeersItLinkedToAndLost) {
  constexpr size_t kNodes = 16;
  const struct {
    const char* name;
    bool linger;
  } kCases[] = {
      {"gone from B at once", false},
      {"B's client until C1 closed its end", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinkToPeersAndLoseThem(kNodes, c.linger), std::optional<size_t>(0));
  }
}

// The port of the client's end of the pipe in "foreign" and "await-lost".
constexpr ports::PortName kClientEnd{0xF0E1, 1};

// B, or C1, invites a process that it holds but cannot copy (its own handle
// table is full, say), synchronously or not. It gives that invitation up
// alone: the invitee sees its pipes close before any word of the inviter's,
// the pipe attached for it reads peer-closed, the embedder hears of it, and
// B and C1 serve on.
TEST_F(HostilePeerInviteeTest, AnInviteeWhoseProcessTheInviterCannotCopyIsGivenUp) {
  QuietLogs quiet;
  uint64_t round = 0;
  for (NodeController* inviter : {b_, c1_}) {
    for (const bool is_async : {true, false}) {
      SCOPED_TRACE(testing::Message() << (inviter == b_ ? "B" : "C1")
                                      << (is_async ? ", asynchronous" : ", synchronous"));
      PlatformChannel transport;
      base::OwnedProcess child =
          StartHostileChild(std::wstring(L"invitee ") + (is_async ? L"1" : L"0") + L" join " +
                                NameArgument(ports::NodeName{0x9C0F, ++round}),
                            transport.TakeRemoteEndpoint().platform_handle().GetHandle());
      ASSERT_TRUE(child.IsValid());
      base::OwnedProcess target = child.Duplicate();
      ASSERT_TRUE(target.IsValid());
      ports::PortRef reserved, watched;
      ASSERT_EQ(inviter->node()->CreatePortPair(&reserved, &watched), ports::kPortsOk);
      std::vector<std::pair<std::string, ports::PortRef>> attached;
      attached.emplace_back("pipe", reserved);
      ConnectionParams params(transport.TakeLocalEndpoint());
      params.set_is_async(is_async);
      std::atomic<int> errors{0};
      {
        test::ScopedUncopyableProcess uncopyable(::GetProcessId(child.Handle()));
        ASSERT_TRUE(uncopyable.is_patched());
        inviter->SendBrokerClientInvitation(
            std::move(target), std::move(params), std::move(attached),
            base::BindRepeating([](std::atomic<int>* errors, const std::string&) { ++*errors; },
                                &errors));
        // 1: its pipes closed before AcceptInvitee came.
        EXPECT_EQ(base::test::WaitForChildExitWhileRunning(child), 1u)
            << "the invitee was not let go";
        EXPECT_TRUE(WaitUntil([&] { return PeerClosed(inviter, watched); }));
        EXPECT_GT(uncopyable.failed(), 0u);
      }
      network_.FlushIOThread();
      EXPECT_EQ(errors.load(), 1);
      EXPECT_TRUE(BothServe());
      EndChild(child);
    }
  }
}

// A client H of B's, in another process, whose process B holds but cannot
// copy (its own handle table is full, say), writes a message whose one
// handle entry names a handle of B's own: B's end of its pipe to C1.
// Straight to B, or for B to relay to C1. B takes nothing, as it can take
// nothing out of H now, and reads no value of H's as its own: that handle
// stays open and B's pipe to C1 carries both ways. The message alone is
// lost: its pipe reads peer-closed at both ends, and H stays B's client.
TEST_F(HostilePeerUncopyableTest, AFrameFromAClientWhoseProcessCannotBeCopiedCostsOnlyItsMessage) {
  QuietLogs quiet;
  const struct {
    const char* what;
    const wchar_t* route;
    NodeController* reader;
  } kCases[] = {{"straight to B", L"direct", b_}, {"relayed by B to C1", L"relay", c1_}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const base::RefPtr<NodeChannel> to_c1 = b_->GetPeerChannel(c1_->name());
    ASSERT_NE(to_c1, nullptr);
    const HANDLE b_end =
        test::AsPipeChannel(to_c1->channel_for_testing().get())->pipe_for_testing();
    const auto b_end_value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b_end));
    ports::PortRef r;
    ASSERT_EQ(c.reader->node()->CreateUninitializedPort(&r), ports::kPortsOk);
    const base::OwnedHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const ports::NodeName child_name = NewChildName();
    base::OwnedProcess child =
        StartClient(L"foreign " + std::wstring(c.route) + L" " + NameArgument(c.reader->name()) +
                        L" " + NameArgument(ports::NodeName{r.name().v1, r.name().v2}) + L" " +
                        std::to_wstring(b_end_value),
                    nullptr, go.get(), child_name);
    ASSERT_TRUE(child.IsValid());
    ASSERT_EQ(c.reader->node()->InitializePort(r, child_name, kClientEnd, child_name, kClientEnd),
              ports::kPortsOk);
    ASSERT_TRUE(WaitUntil([&] { return b_->GetPeerChannel(child_name) != nullptr; }));
    {
      test::ScopedUncopyableProcess uncopyable(::GetProcessId(child.Handle()));
      ASSERT_TRUE(uncopyable.is_patched());
      ASSERT_TRUE(::SetEvent(go.get()));
      EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c.reader, r); }))
          << "the reader's end never reads peer-closed";
      network_.FlushIOThread();
      EXPECT_GT(uncopyable.failed(), 0u);
    }
    DWORD flags = 0;
    EXPECT_TRUE(::GetHandleInformation(b_end, &flags)) << "B's end of its pipe to C1 was closed";
    EXPECT_EQ(::GetFileType(b_end), static_cast<DWORD>(FILE_TYPE_PIPE));
    EXPECT_NE(b_->GetPeerChannel(c1_->name()), nullptr) << "B dropped C1";
    EXPECT_TRUE(BothServe());
    EXPECT_NE(b_->GetPeerChannel(child_name), nullptr) << "B dropped the client";
    EXPECT_EQ(HangUp(child, child_name), test::kHostileClientReported + 1)
        << "the writer's end did not read peer-closed, or got handles";
    c.reader->node()->ClosePort(r);
    EndChild(child);
  }
}

// B, or C1 through B's relay, writes a message with a handle to H, a client
// of B's in another process whose process B holds but cannot copy. B sends
// nothing of it, so no value of B's process reaches H as if it were H's;
// the message alone is lost, its pipe reads peer-closed at both ends, and
// H stays B's client.
TEST_F(HostilePeerUncopyableTest, AMessageToAClientWhoseProcessCannotBeCopiedCostsOnlyItself) {
  QuietLogs quiet;
  const struct {
    const char* what;
    NodeController* writer;
  } kCases[] = {{"B's own", b_}, {"C1's, relayed by B", c1_}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const ports::NodeName child_name = NewChildName();
    base::OwnedProcess child = StartClient(L"await-lost", nullptr, nullptr, child_name);
    ASSERT_TRUE(child.IsValid());
    ASSERT_TRUE(WaitUntil([&] { return b_->GetPeerChannel(child_name) != nullptr; }));
    ports::PortRef x;
    ASSERT_EQ(c.writer->node()->CreateUninitializedPort(&x), ports::kPortsOk);
    ASSERT_EQ(c.writer->node()->InitializePort(x, child_name, kClientEnd, child_name, kClientEnd),
              ports::kPortsOk);
    const base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    {
      test::ScopedUncopyableProcess uncopyable(::GetProcessId(child.Handle()));
      ASSERT_TRUE(uncopyable.is_patched());
      ASSERT_EQ(c.writer->SendUserMessage(x, test::NewMessage("with a handle", event.get())),
                ports::kPortsOk);
      EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c.writer, x); }))
          << "the writer's end never reads peer-closed";
      EXPECT_EQ(c.writer->SendUserMessage(x, TextMessage("later")), ports::kPeerClosed);
      network_.FlushIOThread();
      EXPECT_GT(uncopyable.failed(), 0u);
    }
    EXPECT_NE(b_->GetPeerChannel(child_name), nullptr) << "B dropped the client";
    EXPECT_TRUE(BothServe());
    EXPECT_EQ(HangUp(child, child_name), test::kHostileClientReported + 1)
        << "the reader's end did not read peer-closed, or got handles";
    c.writer->node()->ClosePort(x);
    EndChild(child);
  }
}

// What this process holds, as Wine reports it truly: its committed private
// memory and its open handles. (Wine reports PrivateUsage and
// GetProcessHandleCount as 0 for the process itself.)
struct Usage {
  size_t private_bytes = 0;
  size_t handles = 0;
};

// One handle of the system's list of every process's handles
// (SystemExtendedHandleInformation, which mingw-w64 does not declare); the
// list is a count, a reserved word and then these.
struct SystemHandleEntry {
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};
constexpr int kSystemExtendedHandleInformation = 64;
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);

// The open handles of this process, counted in the system's list (the wine
// server's own tables under Wine); none when the list cannot be read.
std::optional<size_t> OpenHandleCount() {
  using QueryFunction = NTSTATUS(NTAPI*)(int information_class, void* information, ULONG length,
                                         ULONG* result_length);
  const auto query = reinterpret_cast<QueryFunction>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return std::nullopt;
  std::vector<ULONG_PTR> list(size_t{1} << 16);
  for (;;) {
    const ULONG size = static_cast<ULONG>(list.size() * sizeof(ULONG_PTR));
    ULONG needed = 0;
    const NTSTATUS status = query(kSystemExtendedHandleInformation, list.data(), size, &needed);
    if (status >= 0) break;
    if (status != kStatusInfoLengthMismatch) return std::nullopt;
    // Handles are opened meanwhile: room for more than was asked.
    list.resize(std::max<size_t>(needed, size) * 2 / sizeof(ULONG_PTR));
  }
  const size_t count = list[0];
  const size_t room = (list.size() - 2) * sizeof(ULONG_PTR) / sizeof(SystemHandleEntry);
  if (count > room) return std::nullopt;
  const auto* entries = reinterpret_cast<const SystemHandleEntry*>(list.data() + 2);
  size_t own = 0;
  for (size_t i = 0; i < count; ++i) own += entries[i].process_id == ::GetCurrentProcessId();
  return own;
}

Usage CurrentUsage() {
  Usage usage;
  usage.private_bytes = base::test::CommittedPrivateBytes();
  const std::optional<size_t> handles = OpenHandleCount();
  EXPECT_TRUE(handles.has_value()) << "the system's handle list cannot be read";
  usage.handles = handles.value_or(0);
  return usage;
}

// Every node message type, each with no, a real, a bogus, a zero and a
// pseudo handle entry, whole and damaged, sent by another process through
// a real pipe to B or C1 as a peer whose process they hold. Each case ends
// with the message refused or its sender dropped, and B and C1 still
// serving each other; what the loop leaves behind stays bounded.
TEST_F(HostilePeerTest, DamagedNodeMessagesOfEveryTypeAreRefusedOrDropTheirSender) {
  QuietLogs quiet;
  PlatformChannel control;
  base::OwnedProcess child =
      StartHostileChild(L"mutate", control.TakeRemoteEndpoint().platform_handle().GetHandle());
  ASSERT_TRUE(child.IsValid());
  const HANDLE control_pipe = control.TakeLocalEndpoint().TakePlatformHandle().Release();
  base::OwnedHandle owned_control(control_pipe);
  // The first round warms up what the loop uses once; the bound is on what
  // the rounds after it keep.
  Usage before;
  size_t dropped = 0;
  for (size_t index = 0; index < test::kHostileCaseCount; ++index) {
    if (index == test::kHostileTypes) before = CurrentUsage();
    const uint32_t type = test::HostileCaseType(index);
    const test::HostileEntry entry = test::HostileCaseEntry(index);
    SCOPED_TRACE(testing::Message()
                 << "case " << index << ", type " << type << ", entry " << static_cast<int>(entry));
    NodeController* recipient = index % 2 == 0 ? b_ : c1_;
    const ports::NodeName peer_name{0xCA5E, index + 1};
    PlatformChannel pipe;
    PlatformChannelEndpoint local = pipe.TakeLocalEndpoint();
    // A second handle of the recipient's end, to see when it has read.
    HANDLE watch = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), local.platform_handle().GetHandle(),
                                  ::GetCurrentProcess(), &watch, 0, FALSE, DUPLICATE_SAME_ACCESS));
    base::OwnedHandle owned_watch(watch);
    network_.RunOnIOThread(base::BindOnce(
        [](NodeController* recipient, const ports::NodeName& name, PlatformChannelEndpoint* local,
           const base::OwnedProcess* child) {
          base::RefPtr<NodeChannel> channel = NodeChannel::Create(
              recipient, ConnectionParams(std::move(*local)), ChannelHandlePolicy::kAcceptHandles,
              recipient->io_task_runner(), nullptr);
          EXPECT_TRUE(channel->SetRemoteProcessHandle(child->Duplicate()));
          recipient->AddPeer(name, channel, /*start_channel=*/true, /*allow_name_reuse=*/false);
        },
        recipient, peer_name, &local, &child));
    HANDLE remote = nullptr;
    ASSERT_TRUE(::DuplicateHandle(
        ::GetCurrentProcess(), pipe.TakeRemoteEndpoint().TakePlatformHandle().Release(),
        child.Handle(), &remote, 0, FALSE, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    const uint32_t record[2] = {static_cast<uint32_t>(index),
                                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(remote))};
    ASSERT_TRUE(test::WriteToPipe(
        control_pipe, std::string(reinterpret_cast<const char*>(record), sizeof(record))));
    ASSERT_EQ(test::ReadFromPipe(control_pipe, 4), std::optional<std::string>("done"));
    // Read by the recipient, or its sender gone.
    ASSERT_TRUE(WaitUntil([&] {
      DWORD available = 0;
      return (::PeekNamedPipe(watch, nullptr, 0, nullptr, &available, nullptr) && available == 0) ||
             recipient->GetPeerChannel(peer_name) == nullptr;
    }));
    network_.FlushIOThread();
    network_.FlushIOThread();

    const bool kept = recipient->GetPeerChannel(peer_name) != nullptr;
    // A handle that cannot be taken, and a frame larger than any peer sends,
    // end the link.
    const bool must_drop =
        entry == test::HostileEntry::kBogus || entry == test::HostileEntry::kZero ||
        entry == test::HostileEntry::kPseudo || test::MakeHostileFrame(index).num_bytes != 0;
    if (must_drop) {
      EXPECT_FALSE(kept);
    }
    dropped += !kept;
    ASSERT_TRUE(BothServe());
    network_.RunOnIOThread(
        base::BindOnce([](NodeController* recipient,
                          const ports::NodeName& name) { recipient->DropPeer(name, nullptr); },
                       recipient, peer_name));
  }
  network_.FlushIOThread();
  const Usage after = CurrentUsage();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, test::kHostileCaseCount);
  // The rounds leave about 100 KiB, alone or beside other test programs;
  // the room above that is for a thread some library starts meanwhile,
  // whose stack Wine commits whole (about 3 MiB). A leak of 16 KiB a round
  // (4.5 MiB) goes over it.
  constexpr size_t kMemoryBound = size_t{4} << 20;
  // Nothing is kept (the count goes back to where it was); one handle kept
  // by each case that hands over a real one would be 60.
  constexpr size_t kHandleBound = 32;
  EXPECT_LT(after.private_bytes, before.private_bytes + kMemoryBound)
      << before.private_bytes << " -> " << after.private_bytes;
  EXPECT_LT(after.handles, before.handles + kHandleBound)
      << before.handles << " -> " << after.handles;
  {
    // The bounds can fail: heap blocks and handles of the bounds' size,
    // taken here, are seen. Twice as many handles are taken, so that what
    // the process's other threads give back meanwhile cannot hide them.
    EXPECT_GE(base::test::CommittedGrowthWhileHolding(kMemoryBound), kMemoryBound);
    std::vector<base::OwnedHandle> events;
    for (size_t i = 0; i < 2 * kHandleBound; ++i) {
      events.emplace_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      ASSERT_TRUE(events.back().IsValid());
    }
    const Usage taken = CurrentUsage();
    EXPECT_GE(taken.handles, after.handles + kHandleBound)
        << after.handles << " -> " << taken.handles;
  }
  owned_control.Close();
  EXPECT_EQ(base::test::WaitForChildExitWhileRunning(child), 0u);
}

}  // namespace
}  // namespace quib
