#include "quib/core/node_channel.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/logging/logging.h"
#include "quib/core/broker_host.h"
#include "quib/core/request_context.h"

namespace quib {

namespace {

using internal::AcceptBrokerClientData;
using internal::AcceptInvitationData;
using internal::AcceptInviteeData;
using internal::AcceptPeerData;
using internal::AddBrokerClientData;
using internal::BindBrokerHostData;
using internal::EventMessageFromRelayData;
using internal::IntroduceData;
using internal::NodeMessageHeader;
using internal::RelayEventMessageData;
using internal::RequestIntroductionData;
using internal::RequestPortMergeData;

constexpr size_t kHeaderSize = sizeof(NodeMessageHeader);
constexpr char kMalformedNodeMessage[] = "NodeChannel received a malformed message";
constexpr char kMalformedChannelData[] = "Channel received a malformed message";
constexpr char kBadUserMessagePrefix[] = "Received bad user message: ";

// A node message of `type` with `data_size` zeroed bytes of data after the
// header and `max_handles` entries; `*data` gets the data. Null when the
// frame would be larger than any channel carries: the frames that wrap
// another frame, or a long merge name, can be.
Channel::MessagePtr CreateMessage(NodeMessageType type, size_t data_size, size_t max_handles,
                                  char** data) {
  if (data_size > Channel::Message::kMaxFrameBytes) return nullptr;
  const size_t size = kHeaderSize + data_size;
  Channel::MessagePtr message = Channel::Message::CreateWithCapacity(size, size, max_handles);
  if (!message) return nullptr;
  const NodeMessageHeader header = {type, 0};
  auto* payload = static_cast<char*>(message->mutable_payload());
  std::memcpy(payload, &header, kHeaderSize);
  std::memset(payload + kHeaderSize, 0, data_size);
  *data = payload + kHeaderSize;
  return message;
}

template <typename Data>
Channel::MessagePtr CreateMessage(NodeMessageType type, const Data& data, size_t max_handles = 0) {
  char* bytes = nullptr;
  Channel::MessagePtr message = CreateMessage(type, sizeof(Data), max_handles, &bytes);
  // A fixed layout of a few dozen bytes always fits.
  CHECK(message);
  std::memcpy(bytes, &data, sizeof(Data));
  return message;
}

// The type's data at the start of `bytes`; fields past `size` read as zero,
// so older peers' shorter messages keep working.
template <typename Data>
Data ReadData(const char* bytes, size_t size) {
  Data data = {};
  std::memcpy(&data, bytes, std::min(size, sizeof(Data)));
  return data;
}

// Splits the data of a type whose fixed part `Data` is followed by more
// bytes: the fixed part into `*fields`, the bytes after it into `*rest`
// and `*rest_size`. False when the data is shorter than the fixed part.
template <typename Data>
bool SplitData(const char* bytes, size_t size, Data* fields, const char** rest, size_t* rest_size) {
  if (size < sizeof(Data)) return false;
  std::memcpy(fields, bytes, sizeof(Data));
  *rest = bytes + sizeof(Data);
  *rest_size = size - sizeof(Data);
  return true;
}

// Attaches `handle` to `message` when it is valid.
void AttachIfValid(Channel::Message& message, PlatformHandle handle) {
  if (!handle.is_valid()) return;
  std::vector<PlatformHandle> handles;
  handles.push_back(std::move(handle));
  message.SetHandles(std::move(handles));
}

// A new message holding `size` bytes of `payload` and `handles`.
Channel::MessagePtr MessageWith(const char* payload, size_t size,
                                std::vector<PlatformHandle> handles) {
  Channel::MessagePtr message = Channel::Message::Create(size, handles.size());
  CHECK(message);
  if (size != 0) std::memcpy(message->mutable_payload(), payload, size);
  message->SetHandles(std::move(handles));
  return message;
}

}  // namespace

// --- Event messages ---

Channel::MessagePtr NodeChannel::CreateEventMessage(size_t capacity, size_t payload_size,
                                                    size_t max_handles, void** payload) {
  if (payload_size > Channel::Message::kMaxFrameBytes) return nullptr;
  const size_t total = payload_size + kHeaderSize;
  Channel::MessagePtr message =
      Channel::Message::CreateWithCapacity(std::max(capacity, total), total, max_handles);
  if (!message) return nullptr;
  const NodeMessageHeader header = {NodeMessageType::kEventMessage, 0};
  std::memcpy(message->mutable_payload(), &header, kHeaderSize);
  *payload = static_cast<char*>(message->mutable_payload()) + kHeaderSize;
  return message;
}

bool NodeChannel::GetEventMessageData(Channel::Message& message, void** data,
                                      size_t* num_data_bytes) {
  if (message.payload_size() < kHeaderSize) return false;
  *data = static_cast<char*>(message.mutable_payload()) + kHeaderSize;
  *num_data_bytes = message.payload_size() - kHeaderSize;
  return true;
}

// --- Life ---

base::RefPtr<NodeChannel> NodeChannel::Create(
    Delegate* delegate, ConnectionParams connection_params, ChannelHandlePolicy handle_policy,
    base::RefPtr<base::SingleThreadTaskRunner> io_task_runner,
    ProcessErrorCallback process_error_callback) {
  return base::RefPtr<NodeChannel>(new NodeChannel(delegate, std::move(connection_params),
                                                   handle_policy, std::move(io_task_runner),
                                                   std::move(process_error_callback)));
}

NodeChannel::NodeChannel(Delegate* delegate, ConnectionParams connection_params,
                         ChannelHandlePolicy handle_policy,
                         base::RefPtr<base::SingleThreadTaskRunner> io_task_runner,
                         ProcessErrorCallback process_error_callback)
    : RefCountedDeleteOnSequence(io_task_runner),
      io_task_runner_(io_task_runner),
      delegate_(delegate),
      process_error_callback_(std::move(process_error_callback)),
      channel_(Channel::Create(this, std::move(connection_params), handle_policy,
                               std::move(io_task_runner))) {}

NodeChannel::~NodeChannel() { ShutDown(); }

void NodeChannel::Start() {
  base::LockScope lock(channel_lock_);
  if (channel_) channel_->Start();
}

void NodeChannel::ShutDown() {
  base::LockScope lock(channel_lock_);
  if (!channel_) return;
  channel_->ShutDown();
  channel_ = nullptr;
}

void NodeChannel::LeakHandleOnShutdown() {
  base::LockScope lock(channel_lock_);
  if (channel_) channel_->LeakHandle();
}

base::RefPtr<Channel> NodeChannel::channel_for_testing() {
  base::LockScope lock(channel_lock_);
  return channel_;
}

void NodeChannel::NotifyBadMessage(const std::string& error) {
  if (process_error_callback_) process_error_callback_.Run(kBadUserMessagePrefix + error);
}

void NodeChannel::SetRemoteNodeName(const ports::NodeName& name) { remote_node_name_ = name; }

void NodeChannel::SetRemoteCapabilities(uint64_t capabilities) {
  remote_capabilities_.fetch_or(capabilities);
}

bool NodeChannel::SetRemoteProcessHandle(base::OwnedProcess process) {
  {
    base::LockScope lock(channel_lock_);
    if (channel_) {
      PeerProcessCopy copy = PeerProcessCopy::Of(process);
      // A channel without it would take the peer's handle values as this
      // process's own.
      if (copy.copy_failed()) return false;
      channel_->set_remote_process(copy.Take());
    }
  }
  base::LockScope lock(remote_process_lock_);
  // Handing this process's own handle away would make no sense to the peer.
  CHECK(!remote_process_handle_.is_current());
  remote_process_handle_ = std::move(process);
  return true;
}

bool NodeChannel::HasRemoteProcessHandle() {
  base::LockScope lock(remote_process_lock_);
  return remote_process_handle_.IsValid();
}

PeerProcessCopy NodeChannel::CloneRemoteProcessHandle() {
  base::LockScope lock(remote_process_lock_);
  return PeerProcessCopy::Of(remote_process_handle_);
}

DWORD NodeChannel::RemoteProcessId() {
  base::LockScope lock(remote_process_lock_);
  return remote_process_handle_.IsValid() ? ::GetProcessId(remote_process_handle_.Handle()) : 0;
}

// --- Sending ---

void NodeChannel::WriteChannelMessage(Channel::MessagePtr message) {
  base::LockScope lock(channel_lock_);
  // A channel that is shut down drops the message, closing what it holds.
  if (channel_) channel_->Write(std::move(message));
}

void NodeChannel::AcceptInvitee(const ports::NodeName& inviter_name, const ports::NodeName& token) {
  WriteChannelMessage(CreateMessage(NodeMessageType::kAcceptInvitee,
                                    AcceptInviteeData{inviter_name, token, kLocalCapabilities}));
}

void NodeChannel::AcceptInvitation(const ports::NodeName& token,
                                   const ports::NodeName& invitee_name) {
  WriteChannelMessage(CreateMessage(NodeMessageType::kAcceptInvitation,
                                    AcceptInvitationData{token, invitee_name, kLocalCapabilities}));
}

void NodeChannel::AddBrokerClient(const ports::NodeName& client_name,
                                  base::OwnedProcess process_handle) {
  // The broker can add no client whose process it does not get, and an
  // entry naming nothing would make the whole message malformed there.
  if (!process_handle.IsValid()) return;
  Channel::MessagePtr message =
      CreateMessage(NodeMessageType::kAddBrokerClient, AddBrokerClientData{client_name}, 1);
  std::vector<PlatformHandle> handles;
  handles.emplace_back(base::OwnedHandle(process_handle.Release()));
  message->SetHandles(std::move(handles));
  WriteChannelMessage(std::move(message));
}

void NodeChannel::BrokerClientAdded(const ports::NodeName& client_name,
                                    PlatformHandle broker_channel) {
  Channel::MessagePtr message =
      CreateMessage(NodeMessageType::kBrokerClientAdded, AddBrokerClientData{client_name}, 1);
  AttachIfValid(*message, std::move(broker_channel));
  WriteChannelMessage(std::move(message));
}

void NodeChannel::AcceptBrokerClient(const ports::NodeName& broker_name,
                                     PlatformHandle broker_channel, uint64_t broker_capabilities) {
  Channel::MessagePtr message = CreateMessage(
      NodeMessageType::kAcceptBrokerClient,
      AcceptBrokerClientData{broker_name, kLocalCapabilities, broker_capabilities}, 1);
  AttachIfValid(*message, std::move(broker_channel));
  WriteChannelMessage(std::move(message));
}

void NodeChannel::SendChannelMessage(Channel::MessagePtr message) {
  WriteChannelMessage(std::move(message));
}

void NodeChannel::RequestPortMerge(const ports::PortName& connector_port_name,
                                   const std::string& merge_name) {
  char* data = nullptr;
  Channel::MessagePtr message =
      CreateMessage(NodeMessageType::kRequestPortMerge,
                    sizeof(RequestPortMergeData) + merge_name.size(), 0, &data);
  if (!message) {
    LOG(ERROR) << "Merge name too long to send";
    return;
  }
  const RequestPortMergeData fixed = {connector_port_name};
  std::memcpy(data, &fixed, sizeof(fixed));
  std::memcpy(data + sizeof(fixed), merge_name.data(), merge_name.size());
  WriteChannelMessage(std::move(message));
}

void NodeChannel::RequestIntroduction(const ports::NodeName& name) {
  WriteChannelMessage(
      CreateMessage(NodeMessageType::kRequestIntroduction, RequestIntroductionData{name, 0}));
}

void NodeChannel::Introduce(const ports::NodeName& name, PlatformHandle channel_handle,
                            uint64_t capabilities) {
  Channel::MessagePtr message =
      CreateMessage(NodeMessageType::kIntroduce, IntroduceData{name, capabilities}, 1);
  AttachIfValid(*message, std::move(channel_handle));
  WriteChannelMessage(std::move(message));
}

void NodeChannel::RelayEventMessage(const ports::NodeName& destination,
                                    Channel::MessagePtr message) {
  char* data = nullptr;
  Channel::MessagePtr relay =
      CreateMessage(NodeMessageType::kRelayEventMessage,
                    sizeof(RelayEventMessageData) + message->data_num_bytes(), 0, &data);
  if (!relay) {
    // The message and its handles go; its port learns nothing more of it.
    LOG(ERROR) << "Event message too large to relay";
    return;
  }
  const RelayEventMessageData fixed = {destination};
  std::memcpy(data, &fixed, sizeof(fixed));
  std::memcpy(data + sizeof(fixed), message->data(), message->data_num_bytes());
  // The frame names these handles by their values here: they must stay open
  // until the broker takes them out of this process, which closes them.
  for (PlatformHandleInTransit& handle : message->TakeHandles()) {
    (void)handle.TakeHandle().Release();
  }
  WriteChannelMessage(std::move(relay));
}

void NodeChannel::Broadcast(Channel::MessagePtr message) {
  char* data = nullptr;
  Channel::MessagePtr broadcast =
      CreateMessage(NodeMessageType::kBroadcastEvent, message->data_num_bytes(), 0, &data);
  if (!broadcast) {
    LOG(ERROR) << "Event message too large to broadcast";
    return;
  }
  std::memcpy(data, message->data(), message->data_num_bytes());
  WriteChannelMessage(std::move(broadcast));
}

void NodeChannel::EventMessageFromRelay(const ports::NodeName& source,
                                        Channel::MessagePtr message) {
  std::vector<PlatformHandleInTransit> handles = message->TakeHandles();
  char* data = nullptr;
  Channel::MessagePtr relayed =
      CreateMessage(NodeMessageType::kEventMessageFromRelay,
                    sizeof(EventMessageFromRelayData) + message->payload_size(),
                    std::max(message->num_handles(), handles.size()), &data);
  if (!relayed) {
    LOG(ERROR) << "Relayed event message too large to pass on";
    return;
  }
  const EventMessageFromRelayData fixed = {source};
  std::memcpy(data, &fixed, sizeof(fixed));
  if (message->payload_size() != 0) {
    std::memcpy(data + sizeof(fixed), message->payload(), message->payload_size());
  }
  relayed->SetHandles(std::move(handles));
  WriteChannelMessage(std::move(relayed));
}

void NodeChannel::AcceptPeer(const ports::NodeName& sender_name, const ports::NodeName& token,
                             const ports::PortName& port_name) {
  WriteChannelMessage(
      CreateMessage(NodeMessageType::kAcceptPeer, AcceptPeerData{token, sender_name, port_name}));
}

void NodeChannel::BindBrokerHost(PlatformHandle broker_host_handle) {
  Channel::MessagePtr message =
      CreateMessage(NodeMessageType::kBindBrokerHost, BindBrokerHostData{0}, 1);
  std::vector<PlatformHandle> handles;
  handles.push_back(std::move(broker_host_handle));
  message->SetHandles(std::move(handles));
  WriteChannelMessage(std::move(message));
}

// --- Receiving ---

void NodeChannel::OnChannelMessage(const void* payload, size_t payload_size,
                                   std::vector<PlatformHandle> handles) {
  ReceiveMessage(payload, payload_size, handles, 0);
  // Handles that no handler took close with `handles` here.
}

void NodeChannel::OnChannelMessageHandlesLost(const void* payload, size_t payload_size,
                                              size_t num_handles) {
  std::vector<PlatformHandle> none;
  ReceiveMessage(payload, payload_size, none, num_handles);
}

void NodeChannel::ReceiveMessage(const void* payload, size_t payload_size,
                                 std::vector<PlatformHandle>& handles, size_t handles_lost) {
  // The delegate may drop its reference while it handles the message.
  const base::RefPtr<NodeChannel> keep_alive = KeepAliveForChannelCall();
  if (!keep_alive) return;
  // Trap notifications the handlers raise run when this ends.
  RequestContext request_context(RequestContext::Source::kSystem);
  if (payload_size <= kHeaderSize) {
    delegate_->OnChannelError(remote_node_name_, this);
    return;
  }
  if (!DispatchMessage(static_cast<const char*>(payload), payload_size, handles, handles_lost)) {
    if (process_error_callback_) process_error_callback_.Run(kMalformedNodeMessage);
    delegate_->OnChannelError(remote_node_name_, this);
  }
}

base::RefPtr<NodeChannel> NodeChannel::KeepAliveForChannelCall() {
  if (!AddRefIfAlive()) return nullptr;
  base::RefPtr<NodeChannel> self(this);
  Release();
  return self;
}

bool NodeChannel::DispatchMessage(const char* payload, size_t size,
                                  std::vector<PlatformHandle>& handles, size_t handles_lost) {
  // The handles the frame named, taken or not: counts are checked on them.
  const size_t num_handles = handles_lost != 0 ? handles_lost : handles.size();
  NodeMessageHeader header;
  std::memcpy(&header, payload, kHeaderSize);
  const char* data = payload + kHeaderSize;
  const size_t data_size = size - kHeaderSize;
  const ports::NodeName from = remote_node_name_;
  // The smallest whole payload the fixed part of `Data` needs.
  constexpr auto kNames = [](size_t names) { return kHeaderSize + 16 * names; };

  switch (header.type) {
    case NodeMessageType::kAcceptInvitee:
    case NodeMessageType::kAcceptInvitation: {
      if (size < kNames(2)) return false;
      // The two layouts differ only in the meaning of their names.
      const auto fields = ReadData<AcceptInviteeData>(data, data_size);
      SetRemoteCapabilities(fields.capabilities);
      if (header.type == NodeMessageType::kAcceptInvitee) {
        delegate_->OnAcceptInvitee(from, fields.inviter_name, fields.token);
      } else {
        const auto invitation = ReadData<AcceptInvitationData>(data, data_size);
        delegate_->OnAcceptInvitation(from, invitation.token, invitation.invitee_name);
      }
      return true;
    }
    case NodeMessageType::kAddBrokerClient: {
      if (size < kNames(1) || num_handles != 1) return false;
      const auto fields = ReadData<AddBrokerClientData>(data, data_size);
      // Without the process the delegate refuses the client.
      base::OwnedProcess process(handles.empty() ? nullptr : handles[0].Release());
      delegate_->OnAddBrokerClient(from, fields.client_name, std::move(process));
      return true;
    }
    case NodeMessageType::kBrokerClientAdded: {
      // Without a channel it is the broker's refusal of the client.
      if (size < kNames(1) || num_handles > 1) return false;
      const auto fields = ReadData<AddBrokerClientData>(data, data_size);
      PlatformHandle broker_channel = handles.empty() ? PlatformHandle() : std::move(handles[0]);
      delegate_->OnBrokerClientAdded(from, fields.client_name, std::move(broker_channel));
      return true;
    }
    case NodeMessageType::kAcceptBrokerClient: {
      if (size < kNames(1) || num_handles > 1) return false;
      const auto fields = ReadData<AcceptBrokerClientData>(data, data_size);
      SetRemoteCapabilities(fields.capabilities);
      PlatformHandle broker_channel = handles.empty() ? PlatformHandle() : std::move(handles[0]);
      delegate_->OnAcceptBrokerClient(from, fields.broker_name, std::move(broker_channel),
                                      fields.broker_capabilities);
      return true;
    }
    case NodeMessageType::kEventMessage:
      if (handles_lost != 0) {
        delegate_->OnEventMessageNotTaken(from, from, MessageWith(payload, size, {}));
        return true;
      }
      delegate_->OnEventMessage(from, MessageWith(payload, size, std::move(handles)));
      return true;
    case NodeMessageType::kRequestPortMerge: {
      RequestPortMergeData fields;
      const char* merge_name = nullptr;
      size_t merge_name_size = 0;
      // An empty merge name is as malformed as a missing port name.
      if (!SplitData(data, data_size, &fields, &merge_name, &merge_name_size) ||
          merge_name_size == 0) {
        return false;
      }
      delegate_->OnRequestPortMerge(from, fields.connector_port_name,
                                    std::string(merge_name, merge_name_size));
      return true;
    }
    case NodeMessageType::kRequestIntroduction: {
      if (size < kNames(1)) return false;
      delegate_->OnRequestIntroduction(from,
                                       ReadData<RequestIntroductionData>(data, data_size).name);
      return true;
    }
    case NodeMessageType::kIntroduce: {
      if (size < kNames(1) || num_handles > 1) return false;
      const auto fields = ReadData<IntroduceData>(data, data_size);
      PlatformHandle channel = handles.empty() ? PlatformHandle() : std::move(handles[0]);
      delegate_->OnIntroduce(from, fields.name, std::move(channel), fields.capabilities);
      return true;
    }
    case NodeMessageType::kRelayEventMessage: {
      RelayEventMessageData fields;
      const char* nested = nullptr;
      size_t nested_size = 0;
      // An empty nested frame is refused as any short frame is, below.
      if (!SplitData(data, data_size, &fields, &nested, &nested_size)) return false;
      // The nested frame's handles are values of the sender's process, so
      // only a sender whose process is held may relay handles. An honest
      // one without it relays only events without them: those that waited
      // for its broker to be known. Held but not copied, the process gives
      // up no handle now, and the message is lost alone.
      const PeerProcessCopy from_process = CloneRemoteProcessHandle();
      bool not_taken = false;
      Channel::MessagePtr message = Channel::Message::Deserialize(
          nested, nested_size,
          from_process.not_held() ? ChannelHandlePolicy::kRejectHandles
                                  : ChannelHandlePolicy::kAcceptHandles,
          from_process, &not_taken);
      if (!message) return false;
      if (not_taken) {
        delegate_->OnRelayEventMessageNotTaken(from, fields.destination, std::move(message));
        return true;
      }
      delegate_->OnRelayEventMessage(from, from_process.process(), fields.destination,
                                     std::move(message));
      return true;
    }
    case NodeMessageType::kBroadcastEvent: {
      Channel::MessagePtr message =
          Channel::Message::Deserialize(data, data_size, ChannelHandlePolicy::kRejectHandles);
      if (!message) return false;
      delegate_->OnBroadcast(from, std::move(message));
      return true;
    }
    case NodeMessageType::kEventMessageFromRelay: {
      EventMessageFromRelayData fields;
      const char* event = nullptr;
      size_t event_size = 0;
      if (!SplitData(data, data_size, &fields, &event, &event_size)) return false;
      Channel::MessagePtr message = MessageWith(event, event_size, std::move(handles));
      if (handles_lost != 0) {
        delegate_->OnEventMessageNotTaken(from, fields.source, std::move(message));
        return true;
      }
      delegate_->OnEventMessageFromRelay(from, fields.source, std::move(message));
      return true;
    }
    case NodeMessageType::kAcceptPeer: {
      if (size < kNames(3)) return false;
      const auto fields = ReadData<AcceptPeerData>(data, data_size);
      delegate_->OnAcceptPeer(from, fields.token, fields.peer_name, fields.port_name);
      return true;
    }
    case NodeMessageType::kBindBrokerHost:
      if (!broker_host_expected_ || num_handles != 1) return false;
      broker_host_expected_ = false;
      if (handles_lost == 0 && !handles[0].is_valid()) return false;
      if (handles_lost != 0 || !OnBindBrokerHost(std::move(handles[0]))) {
        // An invitee without its broker host would wait for ever on what
        // it asks of it: it is refused, as the delegate refuses an
        // invitation whose channel fails, and the embedder hears of no
        // malformed message.
        LOG(ERROR) << "Refusing an invitee whose broker host cannot be served.";
        ShutDown();
        delegate_->OnChannelError(remote_node_name_, this);
      }
      return true;
  }
  // Left for newer peers.
  return true;
}

bool NodeChannel::OnBindBrokerHost(PlatformHandle broker_host_handle) {
  // A host without the invitee's process could hand it nothing.
  PeerProcessCopy client_process = CloneRemoteProcessHandle();
  if (client_process.copy_failed()) return false;
  // Owns itself from here on.
  new BrokerHost(client_process.Take(),
                 ConnectionParams(PlatformChannelEndpoint(std::move(broker_host_handle))),
                 process_error_callback_);
  return true;
}

void NodeChannel::OnChannelError(ChannelError error) {
  const base::RefPtr<NodeChannel> keep_alive = KeepAliveForChannelCall();
  if (!keep_alive) return;
  RequestContext request_context(RequestContext::Source::kSystem);
  ShutDown();
  if (error == ChannelError::kMalformedData && process_error_callback_) {
    process_error_callback_.Run(kMalformedChannelData);
  }
  delegate_->OnChannelError(remote_node_name_, this);
}

void NodeChannel::OnChannelMessageDropped(Channel::MessagePtr message) {
  const base::RefPtr<NodeChannel> keep_alive = KeepAliveForChannelCall();
  if (!keep_alive) return;
  RequestContext request_context(RequestContext::Source::kSystem);
  // This node wrote the frame: its node header, and a relay's source, are
  // whole.
  const auto* payload = static_cast<const char*>(message->payload());
  const size_t size = message->payload_size();
  CHECK_GE(size, kHeaderSize);
  NodeMessageHeader header;
  std::memcpy(&header, payload, kHeaderSize);
  switch (header.type) {
    case NodeMessageType::kEventMessage:
      delegate_->OnEventMessageUndeliverable(remote_node_name_, std::move(message));
      return;
    case NodeMessageType::kEventMessageFromRelay: {
      const size_t nested = kHeaderSize + sizeof(EventMessageFromRelayData);
      CHECK_GE(size, nested);
      const auto fields = ReadData<EventMessageFromRelayData>(payload + kHeaderSize, size);
      delegate_->OnRelayedMessageUndeliverable(remote_node_name_, fields.source,
                                               MessageWith(payload + nested, size - nested, {}));
      return;
    }
    case NodeMessageType::kIntroduce: {
      CHECK_GE(size, kHeaderSize + sizeof(IntroduceData));
      const auto fields = ReadData<IntroduceData>(payload + kHeaderSize, size);
      delegate_->OnIntroductionUndeliverable(remote_node_name_, fields.name);
      return;
    }
    case NodeMessageType::kBrokerClientAdded: {
      CHECK_GE(size, kHeaderSize + sizeof(AddBrokerClientData));
      const auto fields = ReadData<AddBrokerClientData>(payload + kHeaderSize, size);
      delegate_->OnBrokerClientAddedUndeliverable(remote_node_name_, fields.client_name);
      return;
    }
    default:
      OnChannelError(ChannelError::kDisconnected);
      return;
  }
}

}  // namespace quib
