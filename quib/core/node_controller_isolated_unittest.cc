// Invitations and isolated connections of a node controller, against a
// peer that this test plays itself over the other end of the pipe, in one
// process.

#include <windows.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/node_channel.h"
#include "quib/core/node_controller.h"
#include "quib/core/node_controller_test_support.h"
#include "quib/core/node_test_support.h"
#include "quib/core/user_message_impl.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

using test::NodeCall;
using test::ReadText;
using test::RecordingNodeDelegate;
using test::TestNodeNetwork;
using test::TextMessage;
using test::WaitUntil;

bool IsPeerClosed(NodeController* controller, const ports::PortRef& port) {
  ports::PortStatus status;
  return controller->node()->GetStatus(port, &status) != ports::kPortsOk || status.peer_closed;
}

// Makes `name` a peer of `controller` that came by another road than an
// isolated connection, and drops it. I/O thread.
void AddAndDropPeer(NodeController* controller, const ports::NodeName& name) {
  PlatformChannel spare;
  controller->AddPeer(name,
                      NodeChannel::Create(controller, ConnectionParams(spare.TakeLocalEndpoint()),
                                          ChannelHandlePolicy::kAcceptHandles,
                                          controller->io_task_runner(), nullptr),
                      /*start_channel=*/false, /*allow_name_reuse=*/false);
  controller->DropPeer(name, nullptr);
}

// Starts to join a pipe between `a` and `b` over a new isolated connection,
// `a` to start the merge when `a_starts`; `*on_a` and `*on_b` get its ends.
void JoinIsolated(NodeController* a, NodeController* b, bool a_starts, ports::PortRef* on_a,
                  ports::PortRef* on_b) {
  ports::PortRef joined_a, joined_b;
  // Names are random: pairs are made until the joined ones fall in order.
  do {
    ASSERT_EQ(a->node()->CreatePortPair(on_a, &joined_a), ports::kPortsOk);
    ASSERT_EQ(b->node()->CreatePortPair(on_b, &joined_b), ports::kPortsOk);
  } while ((joined_a.name() < joined_b.name()) != a_starts);
  PlatformChannel pipe;
  a->ConnectIsolated(ConnectionParams(pipe.TakeLocalEndpoint()), joined_a, "");
  b->ConnectIsolated(ConnectionParams(pipe.TakeRemoteEndpoint()), joined_b, "");
}

// A node this test plays over the channel returned, reporting to
// `delegate`, made `client`'s broker under `broker_name`; it takes the
// client's handles out of this process.
base::RefPtr<NodeChannel> PlayBrokerOf(TestNodeNetwork& network, NodeController* client,
                                       const ports::NodeName& broker_name,
                                       RecordingNodeDelegate* delegate) {
  PlatformChannel pipe;
  base::RefPtr<NodeChannel> broker =
      NodeChannel::Create(delegate, ConnectionParams(pipe.TakeLocalEndpoint()),
                          ChannelHandlePolicy::kAcceptHandles, network.io_task_runner(), nullptr);
  EXPECT_TRUE(broker->SetRemoteProcessHandle(test::OpenCurrentProcess()));
  broker->Start();
  PlatformChannelEndpoint client_end = pipe.TakeRemoteEndpoint();
  network.RunOnIOThread(base::BindOnce(
      [](NodeController* client, PlatformChannelEndpoint* end, const ports::NodeName& name) {
        client->AddPeer(name,
                        NodeChannel::Create(client, ConnectionParams(std::move(*end)),
                                            ChannelHandlePolicy::kAcceptHandles,
                                            client->io_task_runner(), nullptr),
                        /*start_channel=*/true, /*allow_name_reuse=*/false);
        test::NodeControllerTestApi(client).SetBrokerName(name);
      },
      client, &client_end, broker_name));
  return broker;
}

// Sends `count` empty event messages over `channel`.
void SendEmptyEvents(NodeChannel& channel, size_t count) {
  for (size_t sent = 0; sent < count; ++sent) {
    void* payload = nullptr;
    Channel::MessagePtr message = NodeChannel::CreateEventMessage(0, 1, 0, &payload);
    ASSERT_NE(message, nullptr);
    channel.SendChannelMessage(std::move(message));
  }
}

// True once `delegate` heard its channel fail, the last thing a played
// node hears; what came before is left.
bool HeardChannelError(RecordingNodeDelegate& delegate) {
  return WaitUntil([&] {
    const std::vector<NodeCall> calls = delegate.TakeCalls();
    return !calls.empty() && calls.back().kind == "ChannelError";
  });
}

// `controller` connects one of its ports, isolated, to the node this test
// plays over a raw node channel.
class IsolatedConnectionTest : public testing::Test {
 protected:
  // Starts the connection under `name`; `*local` gets the controller's
  // other port of the pair whose far port is being joined. The played peer
  // reports to `delegate` when given.
  void Connect(NodeController* controller, const std::string& name, ports::PortRef* local,
               RecordingNodeDelegate* delegate = nullptr) {
    if (delegate == nullptr) delegate = &peer_delegate_;
    ports::PortRef joined;
    ASSERT_EQ(controller->node()->CreatePortPair(local, &joined), ports::kPortsOk);
    PlatformChannel pipe;
    peer_ = NodeChannel::Create(delegate, ConnectionParams(pipe.TakeLocalEndpoint()),
                                ChannelHandlePolicy::kRejectHandles, network_.io_task_runner(),
                                nullptr);
    peer_->Start();
    controller->ConnectIsolated(ConnectionParams(pipe.TakeRemoteEndpoint()), joined, name);
    ASSERT_TRUE(delegate->WaitForCalls(1));
    NodeCall accept_peer = std::move(delegate->TakeCalls()[0]);
    ASSERT_EQ(accept_peer.kind, "AcceptPeer");
    controller_port_name_ = accept_peer.port;
  }

  void TearDown() override {
    if (peer_ != nullptr) {
      peer_->ShutDown();
      peer_ = nullptr;
    }
    network_.FlushIOThread();
  }

  // What `count` reads of `controller` on the I/O thread, once that has
  // finished what it was doing.
  size_t CountOnIOThread(NodeController* controller,
                         size_t (*count)(test::NodeControllerTestApi)) {
    size_t counted = 0;
    network_.RunOnIOThread(base::BindOnce(
        [](NodeController* controller, size_t (*count)(test::NodeControllerTestApi),
           size_t* counted) { *counted = count(test::NodeControllerTestApi(controller)); },
        controller, count, &counted));
    return counted;
  }

  size_t ClaimsAwaitingBroker(NodeController* controller) {
    return CountOnIOThread(controller, [](test::NodeControllerTestApi api) {
      return api.IsolatedClaimsAwaitingBrokerCount();
    });
  }

  TestNodeNetwork network_;
  RecordingNodeDelegate peer_delegate_;
  base::RefPtr<NodeChannel> peer_;
  // The name of the port the controller joins.
  ports::PortName controller_port_name_;
};

TEST_F(IsolatedConnectionTest, APeerClaimingTheBrokersNameIsRefused) {
  NodeController* broker = network_.AddBroker();
  NodeController* client = network_.Add();
  network_.ConnectToBroker(broker, client);
  const base::RefPtr<NodeChannel> broker_channel = client->GetPeerChannel(broker->name());
  ASSERT_NE(broker_channel, nullptr);

  ports::PortRef local;
  Connect(client, "impostor", &local);
  peer_->AcceptPeer(broker->name(), ports::NodeName{1, 2}, ports::PortName{3, 4});
  // The client hangs up on the impostor and gives up the port.
  ASSERT_TRUE(peer_delegate_.WaitForCalls(1));
  EXPECT_EQ(peer_delegate_.TakeCalls()[0].kind, "ChannelError");
  EXPECT_TRUE(WaitUntil([&] { return IsPeerClosed(client, local); }));
  // The broker link is what it was.
  EXPECT_EQ(client->GetPeerChannel(broker->name()), broker_channel);
  EXPECT_EQ(client->GetBrokerChannel(), broker_channel);
}

// A connection made under the name of a live one replaces it: the node
// the earlier one brought comes back over the new channel. A connection
// under another name is a third party claiming that node's name, and is
// refused; the earlier one stays.
TEST_F(IsolatedConnectionTest, OnlyAConnectionOfTheSameNameTakesThePeerItReplaced) {
  const struct {
    const char* second_name;
    bool replaces;
  } kCases[] = {{"a", true}, {"b", false}};
  NodeController* controller = network_.Add();
  uint64_t row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.second_name);
    const ports::NodeName peer_name{5, ++row};
    // The first peer reports apart: replacing it ends its channel.
    RecordingNodeDelegate first_delegate;
    ports::PortRef first;
    Connect(controller, "a", &first, &first_delegate);
    peer_->AcceptPeer(peer_name, ports::NodeName{1, 1}, ports::PortName{0, 1});
    ASSERT_TRUE(WaitUntil([&] { return controller->GetPeerChannel(peer_name) != nullptr; }));
    const base::RefPtr<NodeChannel> first_channel = controller->GetPeerChannel(peer_name);
    base::RefPtr<NodeChannel> first_peer = std::move(peer_);

    ports::PortRef second;
    Connect(controller, c.second_name, &second);
    peer_->AcceptPeer(peer_name, ports::NodeName{1, 1}, ports::PortName{0, 1});
    if (c.replaces) {
      EXPECT_TRUE(WaitUntil([&] {
        base::RefPtr<NodeChannel> channel = controller->GetPeerChannel(peer_name);
        return channel != nullptr && channel != first_channel;
      }));
      // The replaced peer hears that its connection ended.
      ASSERT_TRUE(first_delegate.WaitForCalls(1));
      EXPECT_EQ(first_delegate.TakeCalls()[0].kind, "ChannelError");
    } else {
      ASSERT_TRUE(peer_delegate_.WaitForCalls(1));
      EXPECT_EQ(peer_delegate_.TakeCalls()[0].kind, "ChannelError");
      EXPECT_TRUE(WaitUntil([&] { return IsPeerClosed(controller, second); }));
      EXPECT_EQ(controller->GetPeerChannel(peer_name), first_channel);
      EXPECT_FALSE(IsPeerClosed(controller, first));
    }
    // The replaced channel's far end goes, and takes nothing with it.
    first_peer->ShutDown();
    if (c.replaces) {
      network_.FlushIOThread();
      EXPECT_NE(controller->GetPeerChannel(peer_name), nullptr);
    }
    peer_->ShutDown();
    peer_ = nullptr;
    network_.FlushIOThread();
    peer_delegate_.Clear();
  }
}

// A name this node dropped comes back over an isolated connection only
// where isolated connections alone had brought it, as a process whose
// connection broke comes back; a peer that another road brought keeps its
// name refused.
TEST_F(IsolatedConnectionTest, ADroppedNameComesBackOnlyWhereIsolatedConnectionsAloneBroughtIt) {
  NodeController* controller = network_.Add();
  const struct {
    const char* name;
    bool brought_isolated;
  } kCases[] = {{"a peer another road brought", false},
                {"a peer an isolated connection brought", true}};
  uint64_t row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ports::NodeName dropped{0xD0, ++row};
    if (c.brought_isolated) {
      ports::PortRef first;
      Connect(controller, "", &first);
      peer_->AcceptPeer(dropped, ports::NodeName{1, 1}, ports::PortName{0, 1});
      ASSERT_TRUE(WaitUntil([&] { return controller->GetPeerChannel(dropped) != nullptr; }));
      peer_->ShutDown();
      peer_ = nullptr;
      ASSERT_TRUE(WaitUntil([&] { return controller->GetPeerChannel(dropped) == nullptr; }));
      peer_delegate_.Clear();
    } else {
      network_.RunOnIOThread(base::BindOnce(&AddAndDropPeer, controller, dropped));
    }
    ports::PortRef again;
    Connect(controller, "", &again);
    peer_->AcceptPeer(dropped, ports::NodeName{1, 1}, ports::PortName{0, 1});
    if (c.brought_isolated) {
      EXPECT_TRUE(WaitUntil([&] { return controller->GetPeerChannel(dropped) != nullptr; }));
    } else {
      EXPECT_TRUE(peer_delegate_.WaitForCalls(1) &&
                  peer_delegate_.TakeCalls()[0].kind == "ChannelError")
          << "the name came back";
      EXPECT_TRUE(WaitUntil([&] { return IsPeerClosed(controller, again); }));
      EXPECT_EQ(controller->GetPeerChannel(dropped), nullptr);
    }
    peer_->ShutDown();
    peer_ = nullptr;
    network_.FlushIOThread();
    peer_delegate_.Clear();
  }
}

TEST_F(IsolatedConnectionTest, OnlyTheSideWithTheSmallerPortNameStartsTheMerge) {
  NodeController* controller = network_.Add();
  for (const bool controller_is_smaller : {true, false}) {
    SCOPED_TRACE(controller_is_smaller);
    ports::PortRef local;
    Connect(controller, "", &local);
    const ports::PortName peer_port =
        controller_is_smaller ? ports::PortName{~0ull, ~0ull} : ports::PortName{0, 1};
    ASSERT_EQ(controller_port_name_ < peer_port, controller_is_smaller);
    peer_->AcceptPeer(ports::NodeName{7, static_cast<uint64_t>(controller_is_smaller)},
                      ports::NodeName{1, 1}, peer_port);
    network_.FlushIOThread();
    if (controller_is_smaller) {
      // The merge's event comes to the peer.
      ASSERT_TRUE(peer_delegate_.WaitForCalls(1));
      EXPECT_EQ(peer_delegate_.TakeCalls()[0].kind, "EventMessage");
    } else {
      // Nothing comes: the controller waits for the peer to start.
      ::Sleep(300);
      EXPECT_EQ(peer_delegate_.call_count(), 0u);
    }
    peer_->ShutDown();
    peer_ = nullptr;
    network_.FlushIOThread();
    peer_delegate_.Clear();
  }
}

TEST_F(IsolatedConnectionTest, FramesWithHandlesAreRefused) {
  NodeController* controller = network_.Add();
  ports::PortRef local;
  ports::PortRef joined;
  ASSERT_EQ(controller->node()->CreatePortPair(&local, &joined), ports::kPortsOk);
  PlatformChannel pipe;
  PlatformHandle raw_end = pipe.TakeLocalEndpoint().TakePlatformHandle();
  controller->ConnectIsolated(ConnectionParams(pipe.TakeRemoteEndpoint()), joined, "");

  // A frame naming a handle of this process: neither side could have
  // placed one here, so a channel that took it would adopt (and later
  // close) a handle that is not its own.
  base::OwnedHandle mine = test::MakeEvent();
  std::string payload(16, '\0');
  payload[0] = static_cast<char>(NodeMessageType::kEventMessage);
  ASSERT_TRUE(test::WriteToPipe(
      raw_end.GetHandle(),
      test::NormalFrame(payload, {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mine.get()))},
                        1)));
  const auto handle_is_open = [&] {
    DWORD flags = 0;
    return ::GetHandleInformation(mine.get(), &flags) != 0;
  };
  // The controller drops the connection, and its port with it.
  EXPECT_TRUE(WaitUntil([&] { return IsPeerClosed(controller, local) || !handle_is_open(); }));
  EXPECT_TRUE(IsPeerClosed(controller, local));
  EXPECT_TRUE(handle_is_open());
}

TEST_F(IsolatedConnectionTest, APeerClaimingThisNodesOwnNameIsRefused) {
  NodeController* controller = network_.Add();
  ports::PortRef local;
  Connect(controller, "self", &local);
  peer_->AcceptPeer(controller->name(), ports::NodeName{1, 2}, ports::PortName{0, 1});
  ASSERT_TRUE(peer_delegate_.WaitForCalls(1));
  EXPECT_EQ(peer_delegate_.TakeCalls()[0].kind, "ChannelError");
  EXPECT_TRUE(WaitUntil([&] { return IsPeerClosed(controller, local); }));
  EXPECT_EQ(controller->GetPeerChannel(controller->name()), nullptr);
}

TEST_F(IsolatedConnectionTest, DroppedIsolatedPeersAreForgotten) {
  NodeController* controller = network_.Add();
  const ports::NodeName peer_name{7, 8};
  ports::PortRef local;
  Connect(controller, "gone", &local);
  peer_->AcceptPeer(peer_name, ports::NodeName{1, 1}, ports::PortName{0, 1});
  ASSERT_TRUE(WaitUntil([&] { return controller->GetPeerChannel(peer_name) != nullptr; }));
  const auto count = [&] {
    size_t count = 0;
    network_.RunOnIOThread(base::BindOnce(
        [](NodeController* controller, size_t* count) {
          *count = test::NodeControllerTestApi(controller).IsolatedPeerChannelCount();
        },
        controller, &count));
    return count;
  };
  EXPECT_EQ(count(), 1u);
  peer_->ShutDown();
  peer_ = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return controller->GetPeerChannel(peer_name) == nullptr; }));
  EXPECT_EQ(count(), 0u);
}

// Holds the I/O thread in a task while it lives: what is written to its
// pipes meanwhile is read in the order written once it goes.
class ScopedIOThreadHold {
 public:
  explicit ScopedIOThreadHold(TestNodeNetwork& network) : release_(test::MakeEvent()) {
    HANDLE copy = nullptr;
    CHECK(::DuplicateHandle(::GetCurrentProcess(), release_.get(), ::GetCurrentProcess(), &copy, 0,
                            FALSE, DUPLICATE_SAME_ACCESS));
    network.io_task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                      [](const base::OwnedHandle& release) {
                                                        ::WaitForSingleObject(release.get(),
                                                                              INFINITE);
                                                      },
                                                      base::OwnedHandle(copy)));
  }
  ~ScopedIOThreadHold() { ::SetEvent(release_.get()); }

  ScopedIOThreadHold(const ScopedIOThreadHold&) = delete;
  ScopedIOThreadHold& operator=(const ScopedIOThreadHold&) = delete;

 private:
  const base::OwnedHandle release_;
};

// The broker B and its client C1; a peer this test plays connects to C1,
// isolated, and claims the name of another node.
class IsolatedClaimTest : public IsolatedConnectionTest {
 protected:
  IsolatedClaimTest() {
    b_ = network_.AddBroker();
    c1_ = network_.Add();
    network_.ConnectToBroker(b_, c1_);
  }

  NodeController* b_;
  NodeController* c1_;
};

// C1 and N are honest clients of B with no channel between them; a peer
// on an isolated connection to C1 claims N's name. C1 has a message wait
// for B's introduction to N, or (a node whose broker B is still to come)
// for B's relay to N, and refuses at once; or C1 only has a port whose
// peer is at N (which alone tells nothing: any node can say so), or
// nothing, and asks B, which knows N. Each way C1 refuses the claim, the
// connection's pipe ends at both ends, what waited reaches N, and every
// pipe between C1 and N, made before the claim or after, carries what
// either writes.
TEST_F(IsolatedClaimTest, APeerNeverTakesTheNameOfANodeThisNodeOrItsBrokerKnows) {
  enum class Known {
    kThroughAPort,
    kThroughAMessageWaitingForAnIntroduction,
    kThroughAMessageWaitingForTheRelay,
    kOnlyToTheBroker
  };
  const struct {
    const char* name;
    Known known;
  } kCases[] = {
      {"known through a port", Known::kThroughAPort},
      {"known through a message waiting for an introduction",
       Known::kThroughAMessageWaitingForAnIntroduction},
      {"known through a message waiting for the broker's relay",
       Known::kThroughAMessageWaitingForTheRelay},
      {"known only to the broker", Known::kOnlyToTheBroker},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool awaits_broker = c.known == Known::kThroughAMessageWaitingForTheRelay;
    NodeController* n = network_.Add();
    network_.ConnectToBroker(b_, n);
    // C1 is the fixture's, or a node whose broker B is still to come.
    NodeController* c1 = c1_;
    if (awaits_broker) {
      c1 = network_.Add();
      test::NodeControllerTestApi(c1).AwaitBroker();
    }
    test::PipeAcross before{c1, {}, n, {}};
    if (c.known != Known::kOnlyToTheBroker) {
      ASSERT_TRUE(network_.CreatePortPairAcross(c1, n, &before.on_a, &before.on_b));
    }
    ports::PortRef local;
    Connect(c1, "", &local);
    const bool message_waits =
        c.known == Known::kThroughAMessageWaitingForAnIntroduction || awaits_broker;
    {
      // The claim is read before B's introduction can answer C1. B comes
      // only once C1 has answered the claim: asked of B, it would be
      // refused too, but late, and taken should B not come.
      std::optional<ScopedIOThreadHold> hold;
      if (c.known == Known::kThroughAMessageWaitingForAnIntroduction) hold.emplace(network_);
      if (message_waits) {
        ASSERT_EQ(c1->SendUserMessage(before.on_a, TextMessage("waited")), ports::kPortsOk);
        test::NodeControllerTestApi api(c1);
        ASSERT_EQ(awaits_broker ? api.PendingRelayMessageCount(n->name())
                                : api.PendingPeerMessageCount(n->name()),
                  1u);
      }
      peer_->AcceptPeer(n->name(), ports::NodeName{1, 1}, ports::PortName{0, 1});
    }
    ASSERT_TRUE(peer_delegate_.WaitForCalls(1) &&
                peer_delegate_.TakeCalls()[0].kind == "ChannelError")
        << "C1 took the claim";
    EXPECT_TRUE(WaitUntil([&] { return IsPeerClosed(c1, local); }));
    if (awaits_broker) network_.ConnectToBroker(b_, c1);
    if (message_waits) {
      EXPECT_TRUE(WaitUntil([&] { return ReadText(n, before.on_b) == "waited"; }));
    }
    if (before.on_a.IsValid()) test::ExpectWhole(before);
    test::ExpectWhole(network_.MakeUsedPipe(c1, n));
    peer_->ShutDown();
    peer_ = nullptr;
    network_.FlushIOThread();
    peer_delegate_.Clear();
  }
}

// Two nodes that neither C1 nor its broker knows of each other join their
// pipe over an isolated connection: C1 asks B, which does not know the
// other node, and takes it; the other node, alone or a client of a broker
// of its own that knows no C1 either, takes C1. When the other side starts
// the merge, its merge arrives while C1's claim waits, and counts once the
// name is taken.
TEST_F(IsolatedClaimTest, NodesNoBrokerKnowsJoinTheirPipe) {
  for (const bool other_network : {false, true}) {
    for (const bool c1_starts : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << (other_network ? "a node of another network" : "a node of no network")
                   << (c1_starts ? ", C1 starts the merge" : ", the other node starts the merge"));
      NodeController* other = network_.Add();
      if (other_network) network_.ConnectToBroker(network_.AddBroker(), other);
      ports::PortRef on_c1, on_other;
      JoinIsolated(c1_, other, c1_starts, &on_c1, &on_other);
      EXPECT_TRUE(test::BothWays(c1_, on_c1, other, on_other, "joined"));
      EXPECT_NE(c1_->GetPeerChannel(other->name()), nullptr);
      EXPECT_NE(other->GetPeerChannel(c1_->name()), nullptr);
    }
  }
}

// What other nodes say of a name never makes a node refuse that name's
// honest isolated connection: any node can say it. X is a node of no
// network. M, a client of B as C1 is, hands C1 an end whose peer it says
// is at X, which C1 holds or closes; or M hands C1 its end of a pipe it
// joined with X over an isolated connection. C1 asks B of X, which knows
// none. Then C1 and X join a pipe over an isolated connection of their
// own, each side starting the merge in turn: it carries both ways.
TEST_F(IsolatedClaimTest, WhatOtherNodesSayOfANameNeverRefusesItsClaim) {
  enum class Said { kEndHeld, kEndClosed, kHonestHandOver };
  const struct {
    const char* name;
    Said said;
  } kCases[] = {
      {"an end said to be at X, held", Said::kEndHeld},
      {"an end said to be at X, closed", Said::kEndClosed},
      {"M's end of its isolated pipe with X", Said::kHonestHandOver},
  };
  for (const auto& c : kCases) {
    for (const bool c1_starts : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (c1_starts ? ", C1 starts the merge"
                                                              : ", X starts the merge"));
      NodeController* m = network_.Add();
      network_.ConnectToBroker(b_, m);
      NodeController* x = network_.Add();
      ports::PortRef on_m, on_x;
      if (c.said == Said::kHonestHandOver) {
        JoinIsolated(m, x, /*a_starts=*/true, &on_m, &on_x);
        ASSERT_TRUE(test::BothWays(m, on_m, x, on_x, "M and X"));
      } else {
        const ports::PortName said_port{0x5A1D, 0x1};
        ASSERT_EQ(m->node()->CreateUninitializedPort(&on_m), ports::kPortsOk);
        ASSERT_EQ(m->node()->InitializePort(on_m, x->name(), said_port, x->name(), said_port),
                  ports::kPortsOk);
      }
      const test::PipeAcross m_c1 = network_.MakeUsedPipe(m, c1_);
      ASSERT_EQ(m->SendUserMessage(m_c1.on_a, test::NewMessage("end", nullptr, on_m.name())),
                ports::kPortsOk);
      const ports::PortRef handed = test::TakeCarriedPort(c1_, m_c1.on_b);
      ASSERT_TRUE(handed.IsValid());
      // Once the handed end is closed, or its pipe has ended (M, or C1
      // itself, found X lost), C1 writes nothing more to X; B's answer
      // then ends the wait of what it wrote. (A claim of X while that waits
      // is refused: it waits for X.)
      if (c.said == Said::kEndClosed) {
        ASSERT_EQ(c1_->ClosePort(handed), ports::kPortsOk);
      } else {
        ASSERT_TRUE(WaitUntil([&] { return IsPeerClosed(c1_, handed); }));
      }
      ASSERT_TRUE(WaitUntil([&] {
        return CountOnIOThread(c1_, [](test::NodeControllerTestApi api) {
                 return api.PendingPeerQueueCount();
               }) == 0;
      }));
      ports::PortRef on_c1, joined_on_x;
      JoinIsolated(c1_, x, c1_starts, &on_c1, &joined_on_x);
      EXPECT_TRUE(test::BothWays(c1_, on_c1, x, joined_on_x, "joined")) << "refused";
    }
  }
}

// A pipe end joined over an isolated connection belongs to the peer until
// the merge: when the peer goes before its merge comes, the end reads
// peer-closed and later writes fail, whichever side was to start it. The
// peer goes by hanging up (a peer this test plays, after its claim was
// taken), or by refusing this node's own claim (C1, which dropped X's name
// when another road had brought it, while X, alone, takes C1's claim).
TEST_F(IsolatedClaimTest, AJoinedEndWhosePeerGoesBeforeTheMergeReadsPeerClosed) {
  constexpr ports::NodeName kPeerName{0x60E5, 0x1};
  for (const bool hangs_up : {true, false}) {
    for (const bool peer_starts : {true, false}) {
      SCOPED_TRACE(testing::Message() << (hangs_up ? "the peer hangs up" : "the peer refuses")
                                      << (peer_starts ? ", the peer to start the merge"
                                                      : ", this side to start the merge"));
      NodeController* x = network_.Add();
      ports::PortRef on_x;
      if (hangs_up) {
        Connect(x, "", &on_x);
        const ports::PortName peer_port =
            peer_starts ? ports::PortName{0, 1} : ports::PortName{~0ull, ~0ull};
        ASSERT_EQ(peer_port < controller_port_name_, peer_starts);
        peer_->AcceptPeer(kPeerName, ports::NodeName{1, 1}, peer_port);
        ASSERT_TRUE(WaitUntil([&] { return x->GetPeerChannel(kPeerName) != nullptr; }));
        peer_->ShutDown();
        peer_ = nullptr;
      } else {
        network_.RunOnIOThread(base::BindOnce(&AddAndDropPeer, c1_, x->name()));
        ports::PortRef on_c1;
        JoinIsolated(c1_, x, /*a_starts=*/peer_starts, &on_c1, &on_x);
        EXPECT_TRUE(WaitUntil([&] { return IsPeerClosed(c1_, on_c1); }));
      }
      EXPECT_TRUE(WaitUntil([&] { return IsPeerClosed(x, on_x); })) << "the end waits";
      EXPECT_NE(x->SendUserMessage(on_x, TextMessage("after")), ports::kPortsOk);
      peer_delegate_.Clear();
    }
  }
}

// H, a peer on an isolated connection to C1, claims the name of N before N
// joins B's network: B knows no such node then, and C1 takes the claim.
// Once N has joined, a pipe between C1 and N is used, whoever writes
// first, and B introduces N to C1: two roads contest the name, and it goes
// to neither. C1 hangs up on H and refuses the introduction: the pipe
// reads peer-closed at both ends, what C1 writes after reaches nobody, and
// neither road brings the name back. Each step stands on the one before:
// the first that fails ends the test, rather than each after it waiting
// out its own bound.
TEST_F(IsolatedClaimTest, ANameTwoRoadsContestGoesToNeither) {
  for (const bool c1_writes_first : {true, false}) {
    SCOPED_TRACE(c1_writes_first ? "C1 writes first" : "N writes first");
    NodeController* n = network_.Add();
    ports::PortRef to_h;
    Connect(c1_, "", &to_h);
    peer_->AcceptPeer(n->name(), ports::NodeName{1, 1}, ports::PortName{0, 1});
    ASSERT_TRUE(WaitUntil([&] { return c1_->GetPeerChannel(n->name()) != nullptr; }));
    network_.ConnectToBroker(b_, n);

    ports::PortRef on_c1, on_n;
    ASSERT_TRUE(network_.CreatePortPairAcross(c1_, n, &on_c1, &on_n));
    if (c1_writes_first) {
      // Before the contest, H answers for the name.
      ASSERT_EQ(c1_->SendUserMessage(on_c1, TextMessage("to H")), ports::kPortsOk);
      ASSERT_TRUE(peer_delegate_.WaitForCalls(1));
    }
    ASSERT_EQ(n->SendUserMessage(on_n, TextMessage("from N")), ports::kPortsOk);
    ASSERT_TRUE(HeardChannelError(peer_delegate_)) << "H kept the name";
    ASSERT_TRUE(WaitUntil([&] { return IsPeerClosed(c1_, to_h); }));
    ASSERT_TRUE(WaitUntil([&] { return IsPeerClosed(c1_, on_c1) && IsPeerClosed(n, on_n); }));
    ASSERT_NE(c1_->SendUserMessage(on_c1, TextMessage("after")), ports::kPortsOk);
    ASSERT_EQ(ReadText(n, on_n), "");
    ASSERT_EQ(ReadText(c1_, on_c1), "");

    // The broker's road, by introduction or by relay: a new pipe between
    // the two reads peer-closed at both ends once used, and carries
    // nothing.
    const base::OwnedHandle event = test::MakeEvent();
    for (const HANDLE attached : {event.get(), HANDLE{nullptr}}) {
      SCOPED_TRACE(attached != nullptr ? "with a handle" : "without handles");
      ports::PortRef again_on_c1, again_on_n;
      ASSERT_TRUE(network_.CreatePortPairAcross(c1_, n, &again_on_c1, &again_on_n));
      // Either write may fail at once: a loss this node learned of meanwhile
      // may have ended the pipe already.
      c1_->SendUserMessage(again_on_c1, test::NewMessage("again", attached));
      n->SendUserMessage(again_on_n, test::NewMessage("again", attached));
      ASSERT_TRUE(
          WaitUntil([&] { return IsPeerClosed(c1_, again_on_c1) && IsPeerClosed(n, again_on_n); }));
      ASSERT_EQ(ReadText(n, again_on_n), "");
      ASSERT_EQ(ReadText(c1_, again_on_c1), "");
    }
    ASSERT_EQ(c1_->GetPeerChannel(n->name()), nullptr);
    // The isolated road.
    peer_->ShutDown();
    peer_delegate_.Clear();
    ports::PortRef to_h_again;
    Connect(c1_, "", &to_h_again);
    peer_->AcceptPeer(n->name(), ports::NodeName{1, 1}, ports::PortName{0, 1});
    ASSERT_TRUE(HeardChannelError(peer_delegate_)) << "the claim was taken again";
    ASSERT_TRUE(WaitUntil([&] { return IsPeerClosed(c1_, to_h_again); }));
    ASSERT_EQ(c1_->GetPeerChannel(n->name()), nullptr);
    peer_->ShutDown();
    peer_ = nullptr;
    network_.FlushIOThread();
    peer_delegate_.Clear();
  }
}

// A peer on an isolated connection to `controller`, a node that awaits a
// broker still to come, has claimed a fresh name: the claim waits.
class WaitingIsolatedClaimTest : public IsolatedConnectionTest {
 protected:
  WaitingIsolatedClaimTest() {
    controller_ = network_.Add();
    RunOnIO([](test::NodeControllerTestApi api) { api.AwaitBroker(); });
  }

  void SetUp() override {
    Connect(controller_, "", &local_);
    peer_->AcceptPeer(kClaimedName, ports::NodeName{1, 1}, ports::PortName{0, 1});
    ASSERT_TRUE(WaitUntil([&] { return WaitingClaims() == 1; }));
  }

  void RunOnIO(void (*task)(test::NodeControllerTestApi)) {
    network_.RunOnIOThread(base::BindOnce(
        [](NodeController* controller, void (*task)(test::NodeControllerTestApi)) {
          task(test::NodeControllerTestApi(controller));
        },
        controller_, task));
  }

  size_t WaitingClaims() { return ClaimsAwaitingBroker(controller_); }

  size_t HeldMessages() {
    return CountOnIOThread(controller_, [](test::NodeControllerTestApi api) {
      return api.HeldIsolatedMessageCount();
    });
  }

  static constexpr ports::NodeName kClaimedName{0xC1A, 0x1};
  NodeController* controller_;
  // The controller's end of the pipe the connection joins.
  ports::PortRef local_;
};

// Once the broker cannot come, the claim is settled by what the node
// knows: the peer is taken, and nothing waits in silence.
TEST_F(WaitingIsolatedClaimTest, IsSettledWhenTheBrokerCannotCome) {
  EXPECT_EQ(controller_->GetPeerChannel(kClaimedName), nullptr);
  EXPECT_FALSE(IsPeerClosed(controller_, local_));
  RunOnIO([](test::NodeControllerTestApi api) { api.AbandonBrokerWait(); });
  EXPECT_NE(controller_->GetPeerChannel(kClaimedName), nullptr);
  EXPECT_FALSE(IsPeerClosed(controller_, local_));
}

// What peers send while their claims wait is held for their names, within
// one bound for all of them together: the message past it refuses its own
// connection, visibly, and what that one held goes with it. The others
// keep what they hold, and may hold more.
TEST_F(WaitingIsolatedClaimTest, HoldsWhatPeersSendWithinOneBoundForAll) {
  constexpr ports::NodeName kSecondName{0xC1A, 0x2};
  constexpr size_t kFirst = NodeController::kMaxHeldIsolatedMessages / 2;
  SendEmptyEvents(*peer_, kFirst);
  ASSERT_TRUE(WaitUntil([&] { return HeldMessages() == kFirst; }));
  const base::RefPtr<NodeChannel> first = peer_;

  RecordingNodeDelegate second_delegate;
  ports::PortRef second_local;
  Connect(controller_, "", &second_local, &second_delegate);
  peer_->AcceptPeer(kSecondName, ports::NodeName{1, 1}, ports::PortName{0, 1});
  ASSERT_TRUE(WaitUntil([&] { return WaitingClaims() == 2; }));
  SendEmptyEvents(*peer_, NodeController::kMaxHeldIsolatedMessages - kFirst + 1);
  EXPECT_TRUE(second_delegate.WaitForCalls(1) &&
              second_delegate.TakeCalls()[0].kind == "ChannelError")
      << "the connection stayed";
  EXPECT_TRUE(WaitUntil([&] { return IsPeerClosed(controller_, second_local); }));
  EXPECT_EQ(controller_->GetPeerChannel(kSecondName), nullptr);
  peer_->ShutDown();
  peer_ = first;

  EXPECT_EQ(WaitingClaims(), 1u);
  EXPECT_EQ(HeldMessages(), kFirst);
  SendEmptyEvents(*peer_, 1);
  EXPECT_TRUE(WaitUntil([&] { return HeldMessages() == kFirst + 1; }));
  EXPECT_FALSE(IsPeerClosed(controller_, local_));
  EXPECT_EQ(peer_delegate_.call_count(), 0u);
}

constexpr ports::NodeName kClaimed{0xC1A, 0xB};

// A claim asked of a broker that is lost before it answers is settled by
// what the node knows: the peer is taken, and nothing waits in silence.
TEST_F(IsolatedConnectionTest, AClaimAskedOfABrokerLostBeforeItAnswersIsSettled) {
  NodeController* client = network_.Add();
  RecordingNodeDelegate broker_delegate;
  const base::RefPtr<NodeChannel> broker =
      PlayBrokerOf(network_, client, ports::NodeName{0xB0, 0x4E}, &broker_delegate);
  ports::PortRef local;
  Connect(client, "", &local);
  peer_->AcceptPeer(kClaimed, ports::NodeName{1, 1}, ports::PortName{0, 1});
  ASSERT_TRUE(broker_delegate.WaitForCalls(1));
  NodeCall asked = std::move(broker_delegate.TakeCalls()[0]);
  ASSERT_EQ(asked.kind, "RequestIntroduction");
  ASSERT_EQ(asked.names, std::vector<ports::NodeName>{kClaimed});
  broker->ShutDown();
  EXPECT_TRUE(WaitUntil([&] { return client->GetPeerChannel(kClaimed) != nullptr; }))
      << "the claim still waits";
  EXPECT_FALSE(IsPeerClosed(client, local));
}

// A claim made while an accepted invitation has yet to bring the broker
// waits for it, and is asked of it once it is known: B, which knows no
// such node, has it taken.
TEST_F(IsolatedConnectionTest, AClaimMadeBeforeTheBrokerIsKnownIsAskedOnceItIs) {
  NodeController* b = network_.AddBroker();
  NodeController* client = network_.Add();
  PlatformChannel transport;
  ConnectionParams accepted(transport.TakeRemoteEndpoint());
  accepted.set_is_async(true);
  client->AcceptBrokerClientInvitation(std::move(accepted));
  ports::PortRef local;
  Connect(client, "", &local);
  peer_->AcceptPeer(kClaimed, ports::NodeName{1, 1}, ports::PortName{0, 1});
  ASSERT_TRUE(WaitUntil([&] { return ClaimsAwaitingBroker(client) == 1; }));

  test::InviteWithPipe(b, test::OpenCurrentProcess(), &transport);
  ASSERT_TRUE(WaitUntil([&] { return client->GetBrokerChannel() != nullptr; }));
  EXPECT_TRUE(WaitUntil([&] { return client->GetPeerChannel(kClaimed) != nullptr; }))
      << "the claim still waits";
  EXPECT_FALSE(IsPeerClosed(client, local));
}

constexpr ports::NodeName kToken{0x70, 0x4E};
constexpr ports::NodeName kFreshName{0xF4E5, 0x4};
constexpr ports::NodeName kDroppedName{0xD0, 0xD0};
constexpr ports::NodeName kQueuedName{0x0E, 0x0E};

// The broker B with its client C1; an invitation of B's or C1's answered
// by an invitee this test plays, claiming some name.
class InvitationClaimTest : public test::BrokerAndClientTest {
 protected:
  InvitationClaimTest() {
    for (NodeController* controller : {b_, c1_}) {
      network_.RunOnIOThread(base::BindOnce(
          [](NodeController* controller) {
            // A peer dropped lately, and a name messages wait for.
            AddAndDropPeer(controller, kDroppedName);
            test::NodeControllerTestApi(controller).QueuePeerMessage(kQueuedName);
          },
          controller));
    }
  }

  void TearDown() override {
    for (base::RefPtr<NodeChannel>* played : {&invitee_, &broker_}) {
      if (*played != nullptr) (*played)->ShutDown();
      *played = nullptr;
    }
    network_.FlushIOThread();
  }

  // Opens an invitation from `inviter` under kToken to the invitee this
  // test plays, with one reserved port; `*watched` gets that port's peer.
  // With `with_process` the inviter holds the invitee's process (this
  // one), so that a broker can add it, and hands it the broker's channel.
  void Invite(NodeController* inviter, ports::PortRef* watched, bool with_process = false) {
    ports::PortRef reserved;
    ASSERT_EQ(inviter->node()->CreatePortPair(&reserved, watched), ports::kPortsOk);
    PlatformChannel pipe;
    invitee_ = NodeChannel::Create(
        &invitee_delegate_, ConnectionParams(pipe.TakeLocalEndpoint()),
        with_process ? ChannelHandlePolicy::kAcceptHandles : ChannelHandlePolicy::kRejectHandles,
        network_.io_task_runner(), nullptr);
    invitee_->Start();
    PlatformChannelEndpoint inviter_end = pipe.TakeRemoteEndpoint();
    network_.RunOnIOThread(base::BindOnce(
        [](NodeController* inviter, PlatformChannelEndpoint* end, const ports::PortRef& port,
           bool with_process) {
          base::RefPtr<NodeChannel> channel = NodeChannel::Create(
              inviter, ConnectionParams(std::move(*end)), ChannelHandlePolicy::kAcceptHandles,
              inviter->io_task_runner(), nullptr);
          if (with_process) {
            EXPECT_TRUE(channel->SetRemoteProcessHandle(test::OpenCurrentProcess()));
          }
          test::NodeControllerTestApi api(inviter);
          api.AddPendingInvitation(kToken, channel);
          api.ReservePort(kToken, "pipe", port);
          channel->Start();
        },
        inviter, &inviter_end, reserved, with_process));
  }

  // A message from C1 to B arrives: B has handled all C1 sent before it.
  bool ReachesB(const std::string& text) {
    return c1_->SendUserMessage(on_c1_, TextMessage(text)) == ports::kPortsOk &&
           WaitUntil([&] { return ReadText(b_, on_b_) == text; });
  }

  RecordingNodeDelegate invitee_delegate_;
  base::RefPtr<NodeChannel> invitee_;
  // A broker this test plays, where a case needs one.
  RecordingNodeDelegate broker_delegate_;
  base::RefPtr<NodeChannel> broker_;
};

// An invitee names itself, but not with a name the inviter already uses:
// it would pose as that node, or take what waits for it. A fresh name is
// taken at once by the broker; a client keeps the invitee under its token
// until the broker takes the name, which here never comes (the invitee's
// process is not known), so the claimed name never reaches its peers.
TEST_F(InvitationClaimTest, AnInviteeClaimingANameInUseIsRefusedBeforeAnyTableChanges) {
  enum class Inviter { kBroker, kClient };
  const struct {
    const char* name;
    Inviter inviter;
    ports::NodeName (*claim)(NodeController* b, NodeController* c1);
    bool refused;
  } kCases[] = {
      {"the broker's own name", Inviter::kBroker,
       [](NodeController* b, NodeController*) { return b->name(); }, true},
      {"a live client's name", Inviter::kBroker,
       [](NodeController*, NodeController* c1) { return c1->name(); }, true},
      {"a dropped peer's name", Inviter::kBroker,
       [](NodeController*, NodeController*) { return kDroppedName; }, true},
      {"a name messages wait for", Inviter::kBroker,
       [](NodeController*, NodeController*) { return kQueuedName; }, true},
      {"no name", Inviter::kBroker,
       [](NodeController*, NodeController*) {
         return ports::NodeName{0, 0};
       },
       true},
      {"the inviter's own name", Inviter::kClient,
       [](NodeController*, NodeController* c1) { return c1->name(); }, true},
      {"its broker's name", Inviter::kClient,
       [](NodeController* b, NodeController*) { return b->name(); }, true},
      {"a fresh name, at the broker", Inviter::kBroker,
       [](NodeController*, NodeController*) { return kFreshName; }, false},
      // Refused whatever name it claims: it comes without its process, as
      // this test's invitee does, and no broker could add it.
      {"a fresh name, at a client", Inviter::kClient,
       [](NodeController*, NodeController*) { return kFreshName; }, true},
  };
  for (const auto& c : kCases) {
    // A claim to be refused is made first with no port reserved under its
    // name, so that the row's own rule refuses it, then with one, which
    // must survive the claim.
    for (const bool kept_reserved : {false, true}) {
      if (kept_reserved && !c.refused) continue;
      SCOPED_TRACE(testing::Message()
                   << c.name << (kept_reserved ? ", a port reserved under it" : ""));
      NodeController* inviter = c.inviter == Inviter::kBroker ? b_ : c1_;
      const ports::NodeName claim = c.claim(b_, c1_);
      ports::PortRef kept, kept_peer;
      ASSERT_EQ(inviter->node()->CreatePortPair(&kept, &kept_peer), ports::kPortsOk);
      if (kept_reserved) {
        network_.RunOnIOThread(base::BindOnce(
            [](NodeController* inviter, const ports::NodeName& claim, const ports::PortRef& port) {
              test::NodeControllerTestApi(inviter).ReservePort(claim, "kept", port);
            },
            inviter, claim, kept));
      }
      const base::RefPtr<NodeChannel> before = inviter->GetPeerChannel(claim);
      ports::PortRef watched;
      Invite(inviter, &watched);
      invitee_->AcceptInvitation(kToken, claim);
      if (c.refused) {
        ASSERT_TRUE(invitee_delegate_.WaitForCalls(1));
        EXPECT_EQ(invitee_delegate_.TakeCalls()[0].kind, "ChannelError");
        EXPECT_TRUE(WaitUntil([&] { return IsPeerClosed(inviter, watched); }));
        EXPECT_EQ(inviter->GetPeerChannel(claim), before);
        EXPECT_EQ(test::NodeControllerTestApi(inviter).HasReservedPort(claim, "kept"),
                  kept_reserved);
        EXPECT_FALSE(test::NodeControllerTestApi(inviter).HasReservedPort(claim, "pipe"));
      } else if (inviter == b_) {
        ASSERT_TRUE(WaitUntil([&] { return inviter->GetPeerChannel(claim) != nullptr; }));
        EXPECT_FALSE(IsPeerClosed(inviter, watched));
      } else {
        network_.FlushIOThread();
        EXPECT_EQ(inviter->GetPeerChannel(claim), nullptr);
        EXPECT_TRUE(test::NodeControllerTestApi(inviter).HasPendingInvitation(kToken));
        EXPECT_TRUE(test::NodeControllerTestApi(inviter).HasReservedPort(kToken, "pipe"));
        EXPECT_FALSE(IsPeerClosed(inviter, watched));
      }
      network_.FlushIOThread();
      EXPECT_FALSE(IsPeerClosed(inviter, kept_peer));
      // Whatever the invitee did, the client keeps its broker: announcing an
      // invitee whose process it does not hold must not cost it that link.
      EXPECT_TRUE(ReachesB(c.name));
      EXPECT_NE(b_->GetPeerChannel(c1_->name()), nullptr);
      EXPECT_NE(c1_->GetBrokerChannel(), nullptr);
      // Start the next case afresh.
      network_.RunOnIOThread(base::BindOnce(
          [](NodeController* inviter, const ports::NodeName& claim) {
            if (claim != kFreshName) return;
            inviter->DropPeer(kFreshName, nullptr);
            inviter->DropPeer(kToken, nullptr);
          },
          inviter, claim));
      invitee_->ShutDown();
      invitee_ = nullptr;
      invitee_delegate_.Clear();
      network_.FlushIOThread();
    }
  }
}

// A client writes to a port of a node nobody knows, and its broker, which
// this test plays, does not know that node either: what waited for the
// name is lost, and the name is free again. An invitee of the client's
// that claims it then joins as any other (its claim goes to the broker,
// which adds it), rather than be refused as if messages still waited.
TEST_F(InvitationClaimTest, ANameTheBrokerRefusedToIntroduceIsFreeAgain) {
  constexpr ports::NodeName kBrokerName{0xB0, 0x4E};
  constexpr ports::NodeName kRefusedName{0x4EF0, 0x5ED};
  NodeController* client = network_.Add();
  broker_ = PlayBrokerOf(network_, client, kBrokerName, &broker_delegate_);

  ports::PortRef to_nobody;
  ASSERT_EQ(client->node()->CreateUninitializedPort(&to_nobody), ports::kPortsOk);
  ASSERT_EQ(client->node()->InitializePort(to_nobody, kRefusedName, ports::PortName{0xAB, 0xCD},
                                           kRefusedName, ports::PortName{0xAB, 0xCD}),
            ports::kPortsOk);
  ASSERT_EQ(client->SendUserMessage(to_nobody, TextMessage("for nobody")), ports::kPortsOk);
  ASSERT_TRUE(broker_delegate_.WaitForCalls(1));
  NodeCall asked = std::move(broker_delegate_.TakeCalls()[0]);
  ASSERT_EQ(asked.kind, "RequestIntroduction");
  ASSERT_EQ(asked.names, std::vector<ports::NodeName>{kRefusedName});
  broker_->Introduce(kRefusedName, PlatformHandle(), 0);
  ASSERT_TRUE(WaitUntil([&] { return IsPeerClosed(client, to_nobody); }));

  ports::PortRef watched;
  Invite(client, &watched, /*with_process=*/true);
  invitee_->AcceptInvitation(kToken, kRefusedName);
  ASSERT_TRUE(broker_delegate_.WaitForCalls(1)) << "the client refused the claim itself";
  NodeCall announced = std::move(broker_delegate_.TakeCalls()[0]);
  ASSERT_EQ(announced.kind, "AddBrokerClient");
  ASSERT_EQ(announced.names, std::vector<ports::NodeName>{kRefusedName});
  PlatformChannel added;
  broker_->BrokerClientAdded(kRefusedName, added.TakeRemoteEndpoint().TakePlatformHandle());
  ASSERT_TRUE(invitee_delegate_.WaitForCalls(1));
  EXPECT_EQ(invitee_delegate_.TakeCalls()[0].kind, "AcceptBrokerClient");
  EXPECT_NE(client->GetPeerChannel(kRefusedName), nullptr);
  EXPECT_FALSE(IsPeerClosed(client, watched));
}

}  // namespace
}  // namespace quib
