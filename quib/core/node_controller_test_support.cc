/*
 * Implements test helpers that reach into a NodeController's private tables, join controllers of
 * this one process over real platform channel pairs on one I/O thread, and build, send and read
 * messages between their ports. NodeControllerTestApi writes controller fields directly, taking
 * the controller's own lock for each table that has one; the accessors that take no lock are meant
 * for the I/O thread. Setting a broker or inviter name also flushes the relays or port merges that
 * waited for that name. TestNodeNetwork owns the controllers and the I/O thread, and each join
 * runs as a task on that thread that the caller waits for.
 */
#include "quib/core/node_controller_test_support.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/test/wait_while_progressing.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "quib/core/user_message_impl.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib::test {

void NodeControllerTestApi::SetIsBroker(bool is_broker) {
  controller_->is_broker_process_ = is_broker;
}

void NodeControllerTestApi::SetBrokerName(const ports::NodeName& name) {
  // The relay queue is swapped out under broker_lock_ and handed to RelayPendingMessages only
  // after the lock is released. The count and byte totals are reset to zero to match the now empty
  // queue.
  NodeController::MessageQueueMap relay_messages;
  {
    base::AutoLock lock(controller_->broker_lock_);
    controller_->broker_name_ = name;
    controller_->awaiting_broker_ = false;
    std::swap(relay_messages, controller_->pending_relay_messages_);
    controller_->pending_relay_count_ = 0;
    controller_->pending_relay_bytes_ = 0;
  }
  controller_->RelayPendingMessages(std::move(relay_messages));
}

void NodeControllerTestApi::AwaitBroker() {
  base::AutoLock lock(controller_->broker_lock_);
  controller_->awaiting_broker_ = true;
}

void NodeControllerTestApi::AbandonBrokerWait() { controller_->AbandonBrokerWait(); }

void NodeControllerTestApi::DropEarlierPeers() { controller_->DropEarlierPeers(); }

void NodeControllerTestApi::SetInviterName(const ports::NodeName& name) {
  {
    base::AutoLock lock(controller_->inviter_lock_);
    controller_->inviter_name_ = name;
  }
  // Port merges that waited for the inviter's name are sent once the name is set and inviter_lock_
  // is released.
  controller_->SendPendingPortMerges();
}

void NodeControllerTestApi::AddPendingInvitation(const ports::NodeName& token,
                                                 base::RefPtr<NodeChannel> channel) {
  // The channel takes the token as its remote name before it is stored. A repeated token replaces
  // the earlier channel.
  channel->SetRemoteNodeName(token);
  controller_->pending_invitations_[token] = std::move(channel);
}

bool NodeControllerTestApi::HasPendingInvitation(const ports::NodeName& token) {
  return controller_->pending_invitations_.count(token) != 0;
}

size_t NodeControllerTestApi::InviteesAwaitingBrokerCount() {
  return controller_->invitees_awaiting_broker_.size();
}

void NodeControllerTestApi::ReservePort(const ports::NodeName& node, const std::string& merge_name,
                                        const ports::PortRef& port) {
  base::AutoLock lock(controller_->reserved_ports_lock_);
  // operator[] creates the node's inner map when it is absent, and a repeated merge_name
  // overwrites the earlier port.
  controller_->reserved_ports_[node][merge_name] = port;
}

bool NodeControllerTestApi::HasReservedPort(const ports::NodeName& node,
                                            const std::string& merge_name) {
  base::AutoLock lock(controller_->reserved_ports_lock_);
  const auto reserved = controller_->reserved_ports_.find(node);
  // Both levels are checked, so a node whose inner map lacks merge_name counts as having no
  // reservation.
  return reserved != controller_->reserved_ports_.end() && reserved->second.count(merge_name) != 0;
}

size_t NodeControllerTestApi::PeerCount() {
  base::AutoLock lock(controller_->peers_lock_);
  return controller_->peers_.size();
}

size_t NodeControllerTestApi::PendingPeerMessageCount(const ports::NodeName& node) {
  base::AutoLock lock(controller_->peers_lock_);
  const auto queue = controller_->pending_peer_messages_.find(node);
  return queue == controller_->pending_peer_messages_.end() ? 0 : queue->second.size();
}

size_t NodeControllerTestApi::PendingPeerQueueCount() {
  base::AutoLock lock(controller_->peers_lock_);
  return controller_->pending_peer_messages_.size();
}

void NodeControllerTestApi::QueuePeerMessage(const ports::NodeName& node) {
  base::AutoLock lock(controller_->peers_lock_);
  // Creates the node's queue when it is absent, so a later PendingPeerQueueCount includes this
  // node.
  controller_->pending_peer_messages_[node].PushBack(Channel::Message::Create(8, 0));
}

size_t NodeControllerTestApi::PendingRelayMessageCount(const ports::NodeName& node) {
  base::AutoLock lock(controller_->broker_lock_);
  const auto queue = controller_->pending_relay_messages_.find(node);
  return queue == controller_->pending_relay_messages_.end() ? 0 : queue->second.size();
}

size_t NodeControllerTestApi::IsolatedPeerChannelCount() {
  base::AutoLock lock(controller_->peers_lock_);
  return controller_->isolated_peer_channels_.size();
}

size_t NodeControllerTestApi::IsolatedClaimsAwaitingBrokerCount() {
  size_t count = 0;
  // Counts the pending isolated connections whose claimed peer name is valid. No lock is taken
  // here.
  for (const auto& [token, connection] : controller_->pending_isolated_connections_) {
    count += connection.claimed_peer.IsValid();
  }
  return count;
}

size_t NodeControllerTestApi::HeldIsolatedMessageCount() {
  return controller_->held_isolated_count_;
}

size_t NodeControllerTestApi::PendingPortMergeCount() {
  base::AutoLock lock(controller_->pending_port_merges_lock_);
  return controller_->pending_port_merges_.size();
}

base::OwnedProcess OpenCurrentProcess() {
  // PROCESS_DUP_HANDLE lets a channel holding this handle duplicate handles into this process.
  // CHECK stops the test when the open fails.
  HANDLE process =
      ::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                    ::GetCurrentProcessId());
  CHECK(process != nullptr);
  return base::OwnedProcess(process);
}

ports::PortRef InviteWithPipe(NodeController* inviter, const base::OwnedProcess& child,
                              PlatformChannel* transport) {
  ports::PortRef reserved, watched;
  // The reserved end travels with the invitation under the name "pipe", and the watched end is
  // returned to the caller.
  EXPECT_EQ(inviter->node()->CreatePortPair(&reserved, &watched), ports::kPortsOk);
  ConnectionParams params(transport->TakeLocalEndpoint());
  params.set_is_async(true);
  std::vector<std::pair<std::string, ports::PortRef>> attached;
  attached.emplace_back("pipe", reserved);
  // A duplicate of `child` is sent, so the caller keeps its own handle.
  inviter->SendBrokerClientInvitation(child.Duplicate(), std::move(params), std::move(attached),
                                      nullptr);
  return watched;
}

TestNodeNetwork::TestNodeNetwork() = default;

TestNodeNetwork::~TestNodeNetwork() {
  // Peers are dropped on the I/O thread while the controllers still exist. Members are destroyed
  // in reverse order of declaration, so io_thread_ stops before controllers_ is destroyed.
  RunOnIOThread(base::BindOnce(
      [](std::vector<std::unique_ptr<NodeController>>* controllers) {
        for (auto& controller : *controllers) controller->DropAllPeers();
      },
      &controllers_));
}

NodeController* TestNodeNetwork::Add(std::unique_ptr<NodeController> controller) {
  // A null argument gets a default-constructed controller.
  if (controller == nullptr) controller = std::make_unique<NodeController>();
  controller->SetIOTaskRunner(io_thread_.task_runner());
  // Each added controller starts as a non-broker, whatever the process-wide configuration says.
  NodeControllerTestApi(controller.get()).SetIsBroker(false);
  controllers_.push_back(std::move(controller));
  return controllers_.back().get();
}

NodeController* TestNodeNetwork::AddBroker(std::unique_ptr<NodeController> controller) {
  // Add first marks the controller a non-broker, and this call then overrides that.
  NodeController* broker = Add(std::move(controller));
  NodeControllerTestApi(broker).SetIsBroker(true);
  return broker;
}

namespace {

// Joins `host` and `guest` over a new channel pair; then `guest_setup` runs
// on the guest. Without `with_process` the host holds no process of the
// guest and, as for an invitee over a named pipe, refuses its handles.
// I/O thread.
void Join(NodeController* host, NodeController* guest,
          base::OnceCallback<void(NodeControllerTestApi)> guest_setup, bool with_process = true) {
  // Both endpoints come from one PlatformChannel, so the host side and the guest side are the two
  // ends of one link.
  PlatformChannel channel;
  base::RefPtr<NodeChannel> host_side = NodeChannel::Create(
      host, ConnectionParams(channel.TakeLocalEndpoint()),
      with_process ? ChannelHandlePolicy::kAcceptHandles : ChannelHandlePolicy::kRejectHandles,
      host->io_task_runner(), {});
  // Both nodes live in this process, so the host's side holds a handle to the current process.
  // With it, the host side accepts handles.
  if (with_process) CHECK(host_side->SetRemoteProcessHandle(OpenCurrentProcess()));
  base::RefPtr<NodeChannel> guest_side =
      NodeChannel::Create(guest, ConnectionParams(channel.TakeRemoteEndpoint()),
                          ChannelHandlePolicy::kAcceptHandles, guest->io_task_runner(), {});
  // Each side adds the other by name with its channel started. guest_setup runs only afterwards,
  // so names set there find the peer already in place.
  host->AddPeer(guest->name(), host_side, /*start_channel=*/true, /*allow_name_reuse=*/false);
  guest->AddPeer(host->name(), guest_side, /*start_channel=*/true, /*allow_name_reuse=*/false);
  std::move(guest_setup).Run(NodeControllerTestApi(guest));
}

}  // namespace

void TestNodeNetwork::ConnectToBroker(NodeController* broker, NodeController* client,
                                      bool with_process) {
  // The client takes the broker as both its broker and its inviter. Setting those names flushes
  // any relays and port merges queued on the client.
  RunOnIOThread(base::BindOnce(
      [](NodeController* broker, NodeController* client, bool with_process) {
        Join(broker, client,
             base::BindOnce(
                 [](const ports::NodeName& broker_name, NodeControllerTestApi api) {
                   api.SetBrokerName(broker_name);
                   api.SetInviterName(broker_name);
                 },
                 broker->name()),
             with_process);
      },
      broker, client, with_process));
}

void TestNodeNetwork::MakeClientUnplaceable(NodeController* broker, NodeController* client) {
  // This handle grants only query access, without PROCESS_DUP_HANDLE. It replaces the handle that
  // Join gave the broker's side, so that side can no longer place handles in the client.
  base::OwnedProcess no_duplication(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentProcessId()));
  ASSERT_TRUE(no_duplication.IsValid());
  const base::RefPtr<NodeChannel> channel = broker->GetPeerChannel(client->name());
  ASSERT_NE(channel, nullptr);
  // The client must have been joined with its process, or there is no handle to replace.
  ASSERT_TRUE(channel->HasRemoteProcessHandle());
  ASSERT_TRUE(channel->SetRemoteProcessHandle(std::move(no_duplication)));
}

void TestNodeNetwork::ConnectInvitee(NodeController* inviter, NodeController* invitee) {
  RunOnIOThread(base::BindOnce(
      [](NodeController* inviter, NodeController* invitee) {
        Join(inviter, invitee,
             base::BindOnce([](const ports::NodeName& inviter_name,
                               NodeControllerTestApi api) { api.SetInviterName(inviter_name); },
                            inviter->name()));
      },
      inviter, invitee));
}

bool TestNodeNetwork::CreatePortPairAcross(NodeController* a, NodeController* b,
                                           ports::PortRef* port_a, ports::PortRef* port_b) {
  // Both ports are created uninitialized first, so each name exists before either port is
  // initialized with the other as its peer. A failure at any step returns false.
  if (a->node()->CreateUninitializedPort(port_a) != ports::kPortsOk) return false;
  if (b->node()->CreateUninitializedPort(port_b) != ports::kPortsOk) return false;
  return a->node()->InitializePort(*port_a, b->name(), port_b->name(), b->name(), port_b->name()) ==
             ports::kPortsOk &&
         b->node()->InitializePort(*port_b, a->name(), port_a->name(), a->name(), port_a->name()) ==
             ports::kPortsOk;
}

PipeAcross TestNodeNetwork::MakeUsedPipe(NodeController* a, NodeController* b) {
  // The pipe carries "used" both ways before it is returned, which makes `a` and `b` peers of each
  // other. A failure is reported through EXPECT_TRUE, and the pipe is still returned.
  PipeAcross pipe{a, {}, b, {}};
  EXPECT_TRUE(CreatePortPairAcross(a, b, &pipe.on_a, &pipe.on_b));
  EXPECT_TRUE(BothWays(a, pipe.on_a, b, pipe.on_b, "used"));
  return pipe;
}

void TestNodeNetwork::RunOnIOThread(base::OnceClosure task) {
  io_thread_.RunAndWait(std::move(task));
}

void TestNodeNetwork::FlushIOThread() { io_thread_.Flush(); }

BrokerAndClientTest::BrokerAndClientTest(std::unique_ptr<NodeController> broker) {
  b_ = network_.AddBroker(std::move(broker));
  c1_ = network_.Add();
  network_.ConnectToBroker(b_, c1_);
  // A failed pair is reported, and the fixture is still constructed.
  EXPECT_TRUE(network_.CreatePortPairAcross(b_, c1_, &on_b_, &on_c1_));
}

bool WaitWhileProgressing(const std::function<uint64_t()>& progress,
                          const std::function<bool(uint64_t)>& done, base::Duration stall) {
  // `progress` serves both as the value passed to `done` and as the signal that the wait is still
  // moving.
  return base::test::WaitWhileTestRuns([&] { return done(progress()); }, stall, progress);
}

std::unique_ptr<ports::UserMessageEvent> TextMessage(const std::string& text) {
  return NewMessage(text);
}

// The message carries no inline bytes. It declares one port when port_ is valid and one platform
// handle when event_ is set.
void TestDispatcher::StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                                    uint32_t* num_platform_handles) {
  *num_bytes = 0;
  *num_ports = port_.IsValid() ? 1 : 0;
  *num_platform_handles = event_ != nullptr ? 1 : 0;
}

bool TestDispatcher::EndSerialize(void* /*destination*/, ports::PortName* ports,
                                  PlatformHandle* platform_handles) {
  // Each item is written only when StartSerialize declared it. With a port and no event, the call
  // returns true here.
  if (port_.IsValid()) ports[0] = port_;
  if (event_ == nullptr) return true;
  HANDLE copy = nullptr;
  // The event is duplicated with the same access, so the message owns a copy and the dispatcher
  // keeps event_. A failed duplication fails serialization.
  if (!::DuplicateHandle(::GetCurrentProcess(), event_, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  platform_handles[0] = PlatformHandle(base::OwnedHandle(copy));
  return true;
}

std::unique_ptr<ports::UserMessageEvent> NewMessage(const std::string& text, HANDLE event,
                                                    const ports::PortName& port,
                                                    const ports::PortName& second_port) {
  std::vector<DispatcherInTransit> dispatchers;
  // The event and the first port share one dispatcher, while the second port gets its own. For
  // example, an event with two ports gives two dispatchers: the first with the handle and a port,
  // the second with a port only.
  if (event != nullptr || port.IsValid()) {
    DispatcherInTransit in_transit;
    in_transit.dispatcher = base::MakeRefCounted<TestDispatcher>(event, port);
    dispatchers.push_back(std::move(in_transit));
  }
  if (second_port.IsValid()) {
    DispatcherInTransit in_transit;
    in_transit.dispatcher = base::MakeRefCounted<TestDispatcher>(nullptr, second_port);
    dispatchers.push_back(std::move(in_transit));
  }
  std::unique_ptr<ports::UserMessageEvent> message;
  // The payload is sized to exactly text.size() bytes. A failure is recorded as a test failure,
  // and the null check below then returns null.
  EXPECT_EQ(UserMessageImpl::CreateSerializedEventMessage(text.size(), dispatchers, &message),
            QUIB_RESULT_OK);
  if (message == nullptr) return nullptr;
  // The text fills the whole payload, with no terminator.
  std::memcpy(message->GetMessageAs<UserMessageImpl>()->user_payload(), text.data(), text.size());
  return message;
}

ports::PortRef TakeCarriedPort(NodeController* controller, const ports::PortRef& port) {
  std::unique_ptr<ports::UserMessageEvent> message;
  // Polls GetMessage until it returns a message. A result of kPortsOk with a null message means
  // nothing has arrived yet.
  EXPECT_TRUE(WaitUntil([&] {
    return controller->node()->GetMessage(port, &message) == ports::kPortsOk && message != nullptr;
  }));
  ports::PortRef carried;
  // Exactly one carried port is required. Any other count records a failure and returns an empty
  // ref.
  if (message == nullptr || message->num_ports() != 1) {
    ADD_FAILURE() << "no port came";
    return carried;
  }
  EXPECT_EQ(controller->node()->GetPort(message->ports()[0], &carried), ports::kPortsOk);
  return carried;
}

std::string ReadText(NodeController* controller, const ports::PortRef& port) {
  std::unique_ptr<ports::UserMessageEvent> message;
  // A missing message, a body that is not a UserMessageImpl, and a failed GetData all give "". An
  // empty text message therefore reads the same as no message.
  if (controller->node()->GetMessage(port, &message) != ports::kPortsOk || message == nullptr) {
    return "";
  }
  UserMessageImpl* body = message->GetMessageAs<UserMessageImpl>();
  if (body == nullptr) return "";
  void* bytes = nullptr;
  uint32_t size = 0;
  // Handles are ignored, so only the payload bytes are read.
  if (body->GetData(/*ignore_handles=*/true, &bytes, &size, nullptr, nullptr) != QUIB_RESULT_OK) {
    return "";
  }
  return std::string(static_cast<const char*>(bytes), size);
}

bool PeerClosed(NodeController* node, const ports::PortRef& port) {
  ports::PortStatus status;
  // A failed status lookup counts as not closed.
  return node->node()->GetStatus(port, &status) == ports::kPortsOk && status.peer_closed;
}

bool BothWays(NodeController* a, const ports::PortRef& on_a, NodeController* b,
              const ports::PortRef& on_b, const std::string& text) {
  // ReadText takes one message on each poll, so any other message that reaches the port first is
  // consumed and lost.
  if (a->SendUserMessage(on_a, NewMessage(text)) != ports::kPortsOk) return false;
  if (!WaitUntil([&] { return ReadText(b, on_b) == text; })) return false;
  if (b->SendUserMessage(on_b, NewMessage(text)) != ports::kPortsOk) return false;
  return WaitUntil([&] { return ReadText(a, on_a) == text; });
}

void ExpectWhole(const PipeAcross& pipe) {
  EXPECT_FALSE(PeerClosed(pipe.a, pipe.on_a));
  EXPECT_FALSE(PeerClosed(pipe.b, pipe.on_b));
  EXPECT_TRUE(BothWays(pipe.a, pipe.on_a, pipe.b, pipe.on_b, "still whole"));
}

size_t RefusalLines(const base::test::ErrorLines& lines) {
  size_t count = 0;
  for (const std::string& line : lines.lines()) {
    // Each line that contains the phrase counts once, however often the phrase occurs in it.
    count += line.find("Ignoring events that a port cannot take") != std::string::npos;
  }
  return count;
}

}  // namespace quib::test
