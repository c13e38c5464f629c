// A peer process that misbehaves on purpose, against the broker B and its
// client C1, which run in this process: whatever the peer sends, both stay
// up and keep serving each other, and the peer is refused or dropped.

#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging/log_settings.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/hostile_node_test_support.h"
#include "quib/core/node_controller.h"
#include "quib/core/node_controller_test_support.h"
#include "quib/core/ports/port.h"
#include "quib/core/user_message_impl.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

using test::NodeControllerTestApi;
using test::ReadText;
using test::TextMessage;
using test::WaitUntil;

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

base::OwnedProcess StartHostileChild(const std::wstring& arguments, HANDLE pipe_end) {
  const std::wstring program =
      base::test::CurrentExecutableDirectory() + L"\\quib_hostile_node_test_child.exe";
  const HANDLE inherited[] = {pipe_end};
  return base::test::StartChildProcess(L"\"" + program + L"\" " + arguments, inherited);
}

std::wstring NameArgument(const ports::NodeName& name) {
  wchar_t text[40];
  std::swprintf(text, 40, L"%llx:%llx", static_cast<unsigned long long>(name.v1),
                static_cast<unsigned long long>(name.v2));
  return text;
}

// The broker B and its client C1 with a port pair between them.
class HostilePeerTest : public test::BrokerAndClientTest {
 protected:
  // B and C1 still serve each other: a message each way arrives.
  bool BothServe() {
    const std::string text = "ping " + std::to_string(++pings_);
    if (b_->SendUserMessage(on_b_, TextMessage(text)) != ports::kPortsOk) return false;
    if (c1_->SendUserMessage(on_c1_, TextMessage(text)) != ports::kPortsOk) return false;
    return WaitUntil([&] { return ReadText(c1_, on_c1_) == text; }) &&
           WaitUntil([&] { return ReadText(b_, on_b_) == text; });
  }

  // Starts the hostile child as "client ARGUMENTS", invited by B with its
  // whole process.
  base::OwnedProcess StartClient(const std::wstring& arguments) {
    PlatformChannel transport;
    base::OwnedProcess child = StartHostileChild(
        L"client " + arguments, transport.TakeRemoteEndpoint().platform_handle().GetHandle());
    if (!child.IsValid()) return child;
    ConnectionParams params(transport.TakeLocalEndpoint());
    params.set_is_async(true);
    b_->SendBrokerClientInvitation(child.Duplicate(), std::move(params), {}, nullptr);
    return child;
  }

  // Invites `child` over `transport` asynchronously, with its whole
  // process and one attached pipe; returns the inviter's end of that pipe.
  ports::PortRef InviteWithPipe(NodeController* inviter, const base::OwnedProcess& child,
                                PlatformChannel* transport) {
    ports::PortRef reserved, watched;
    EXPECT_EQ(inviter->node()->CreatePortPair(&reserved, &watched), ports::kPortsOk);
    ConnectionParams params(transport->TakeLocalEndpoint());
    params.set_is_async(true);
    std::vector<std::pair<std::string, ports::PortRef>> attached;
    attached.emplace_back("pipe", reserved);
    inviter->SendBrokerClientInvitation(child.Duplicate(), std::move(params), std::move(attached),
                                        nullptr);
    return watched;
  }

  int pings_ = 0;
};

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
      {"a handle it may not be given", true, L"introduce", Process::kWithoutDuplication,
       [](auto, NodeController* c1, auto) { return c1->name(); }, true},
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
        EXPECT_EQ(base::test::WaitForChildExit(child, test::kTimeout), 0u);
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
        EXPECT_EQ(base::test::WaitForChildExit(child, test::kTimeout), 0u);
      }
      EXPECT_TRUE(BothServe());
      if (!base::test::WaitForChildExit(child, base::Duration()).has_value()) {
        base::test::TerminateChildProcess(child, 99);
      }
    }
  }
}

// A client of B's, in another process, that sends B many early events
// (from many made-up source ports, or a flood from one) and then one that
// no honest node sends (far ahead, numbered zero) stays B's peer: no
// ports event drops a node. B holds what fits within the bounds, refuses
// the rest, and lets go of it all once the client is gone; B and C1 still
// serve each other.
TEST_F(HostilePeerTest, AClientThatParksWhatNoHonestNodeSendsIsKept) {
  QuietLogs quiet;
  for (const wchar_t* kind : {L"park-sources", L"park-flood"}) {
    const bool sources = kind[5] == L's';
    SCOPED_TRACE(testing::Message() << (sources ? "sources" : "flood"));
    ports::PortRef target, target_peer;
    ASSERT_EQ(b_->node()->CreatePortPair(&target, &target_peer), ports::kPortsOk);
    PlatformChannel transport;
    base::OwnedProcess child =
        StartHostileChild(L"invitee 1 " + std::wstring(kind) + L" " +
                              NameArgument(ports::NodeName{target.name().v1, target.name().v2}),
                          transport.TakeRemoteEndpoint().platform_handle().GetHandle());
    ASSERT_TRUE(child.IsValid());
    const ports::NodeName child_name{0x9A4C, ::GetProcessId(child.Handle())};
    const ports::PortRef watched = InviteWithPipe(b_, child, &transport);

    auto pending = [&] {
      ports::SinglePortLocker locker(&target);
      return locker.port()->pending_event_count();
    };
    const size_t held = sources ? test::kHostileParkedSources : test::kHostileParkedFlood;
    // Behind the child's flood of single writes.
    EXPECT_TRUE(WaitUntil([&] { return pending() == held; }, test::kFloodTimeout));
    network_.FlushIOThread();
    EXPECT_NE(b_->GetPeerChannel(child_name), nullptr);
    EXPECT_EQ(pending(), held);
    EXPECT_TRUE(BothServe());

    // B hangs up on the child, which saw nothing else, and lets go of
    // everything it held for it.
    network_.RunOnIOThread(base::BindOnce(
        [](NodeController* b, const ports::NodeName& name) { b->DropPeer(name, nullptr); }, b_,
        child_name));
    EXPECT_EQ(base::test::WaitForChildExit(child, test::kFloodTimeout), 0u);
    network_.FlushIOThread();
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(b_->node()->ParkedTotalsOf(child_name).events, 0u);
    EXPECT_TRUE(BothServe());
    EndChild(child);
  }
}

// A client of B's announces clients of its own under every kind of name,
// with a process of its that has no node and with its own process. B takes
// a new name with a new process once and answers every other with a
// refusal, drops nobody for it, and keeps its own pipes whole when the
// client lets go of the channels it was given.
TEST_F(HostilePeerTest, AddBrokerClientIsTakenOnlyForANewNameWithANewProcess) {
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
      {"a name nobody invited, with its own process", L"own", false, {0x4E57, 3}, false},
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
    base::OwnedProcess child = StartClient(arguments);
    ASSERT_TRUE(child.IsValid());
    const std::optional<uint32_t> code = base::test::WaitForChildExit(child, test::kFloodTimeout);
    ASSERT_TRUE(code.has_value());
    ASSERT_GE(*code, test::kHostileClientReported) << "the client got no answer";
    const uint32_t bits = *code - test::kHostileClientReported;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(((bits >> i) & 1) != 0, sent[i]->taken) << sent[i]->what;
    }
    // The client and every client it got are gone with their channels.
    const ports::NodeName own_name{0xC11E, ::GetProcessId(child.Handle())};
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
// process of its own that has no node, gets one of them; with its own
// process, none. Past a few refusals B hangs up on it, so a storm costs B
// little; a client refused no more than that is kept. B serves on and
// keeps none of the clients once the client is gone.
TEST_F(HostilePeerTest, AStormOfAddBrokerClientGetsOneClientPerProcessAndEndsInADrop) {
  QuietLogs quiet;
  const size_t peers_before = NodeControllerTestApi(b_).PeerCount();
  constexpr size_t kBound = BrokerClientRegistry::kMaxRefusalsPerSender;
  const struct {
    const wchar_t* process;
    size_t count;
    uint32_t given;
    bool dropped;
  } kCases[] = {
      {L"fresh", 300, 1, true},
      {L"own", 300, 0, true},
      {L"own", 2000, 0, true},
      {L"own", kBound, 0, false},
      {L"fresh", kBound + 1, 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.given != 0 ? "fresh process, " : "own process, ")
                                    << c.count << " announcements");
    base::OwnedProcess child = StartClient(L"storm " + std::wstring(c.process) + L" " +
                                           std::to_wstring(c.count));
    ASSERT_TRUE(child.IsValid());
    EXPECT_EQ(base::test::WaitForChildExit(child, test::kFloodTimeout),
              test::kHostileClientReported + c.given +
                  (c.dropped ? test::kHostileClientDropped : 0));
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
    EXPECT_EQ(base::test::WaitForChildExit(child, test::kFloodTimeout),
              test::kHostileClientReported);
    EXPECT_TRUE(BothServe());
    EndChild(child);
  }
}

// An invitee of C1's claims the name of C2, a client of B's that C1 has
// no channel to, though a pipe joins them. B refuses the name to C1
// instead of dropping it; C1 drops only the invitee and what it attached
// for it, and its pipe to the real C2 stays whole, as does any it makes
// later.
TEST_F(HostilePeerTest, AnInviteeClaimingAClientItsInviterDoesNotKnowCostsOnlyItself) {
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
  EXPECT_EQ(base::test::WaitForChildExit(child, test::kTimeout), 0u);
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

// A client of B's, H, opens an honest process P before its inviter C1
// announces it, and announces P first under a made-up name. B lets the two
// announcements stand apart: C1's invitee joins and keeps what C1
// attached. Once P holds its own broker channel, P is its node's: a second
// client's announcement of P is refused, and H's made-up client, whose
// channel P does not hold, is dropped.
TEST_F(HostilePeerTest, AClientAnnouncingAProcessFirstDeniesNoHonestInviter) {
  QuietLogs quiet;
  const ports::NodeName invitee_name{0x40E5, 0x7};
  PlatformChannel transport;
  base::OwnedProcess invitee =
      StartHostileChild(L"invitee 1 join " + NameArgument(invitee_name),
                        transport.TakeRemoteEndpoint().platform_handle().GetHandle());
  ASSERT_TRUE(invitee.IsValid());
  const DWORD invitee_pid = ::GetProcessId(invitee.Handle());

  base::OwnedProcess squatter = StartClient(L"squat " + std::to_wstring(invitee_pid) + L" stay");
  ASSERT_TRUE(squatter.IsValid());
  const ports::NodeName squatted =
      test::SquatterName(::GetProcessId(squatter.Handle()), invitee_pid);
  ASSERT_TRUE(WaitUntil([&] { return b_->GetPeerChannel(squatted) != nullptr; }));

  const ports::PortRef watched = InviteWithPipe(c1_, invitee, &transport);
  EXPECT_TRUE(WaitUntil([&] { return c1_->GetPeerChannel(invitee_name) != nullptr; }))
      << "C1 dropped its invitee";
  EXPECT_TRUE(WaitUntil([&] { return b_->GetPeerChannel(invitee_name) != nullptr; }));
  ports::PortStatus status;
  ASSERT_EQ(c1_->node()->GetStatus(watched, &status), ports::kPortsOk);
  EXPECT_FALSE(status.peer_closed);

  // P holds its channel once its inviter passed it on.
  base::OwnedProcess second = StartClient(L"squat " + std::to_wstring(invitee_pid) + L" leave");
  ASSERT_TRUE(second.IsValid());
  EXPECT_EQ(base::test::WaitForChildExit(second, test::kTimeout), test::kHostileClientReported)
      << "a second client was given P";
  EXPECT_TRUE(WaitUntil([&] { return b_->GetPeerChannel(squatted) == nullptr; }))
      << "H's made-up client in P stays";
  EXPECT_NE(b_->GetPeerChannel(invitee_name), nullptr);
  EXPECT_TRUE(BothServe());

  // B hangs up on H, C1 on its invitee: both end as planned.
  const ports::NodeName squatter_name{0xC11E, ::GetProcessId(squatter.Handle())};
  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* b, NodeController* c1, const ports::NodeName& squatter_name,
         const ports::NodeName& invitee_name) {
        b->DropPeer(squatter_name, nullptr);
        c1->DropPeer(invitee_name, nullptr);
      },
      b_, c1_, squatter_name, invitee_name));
  EXPECT_EQ(base::test::WaitForChildExit(squatter, test::kTimeout),
            test::kHostileClientReported + 1);
  EXPECT_EQ(base::test::WaitForChildExit(invitee, test::kTimeout), 0u);
  EndChild(squatter);
  EndChild(invitee);
  EndChild(second);
}

// The private bytes and handles of this process.
struct Usage {
  size_t private_bytes = 0;
  DWORD handles = 0;
};

Usage CurrentUsage() {
  Usage usage;
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof(counters);
  if (::K32GetProcessMemoryInfo(::GetCurrentProcess(),
                                reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof(counters))) {
    usage.private_bytes = counters.PrivateUsage;
  }
  ::GetProcessHandleCount(::GetCurrentProcess(), &usage.handles);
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
          channel->SetRemoteProcessHandle(child->Duplicate());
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
  EXPECT_LT(after.private_bytes, before.private_bytes + (size_t{64} << 20));
  EXPECT_LT(after.handles, before.handles + 64);
  owned_control.Close();
  EXPECT_EQ(base::test::WaitForChildExit(child, test::kTimeout), 0u);
}

}  // namespace
}  // namespace quib
