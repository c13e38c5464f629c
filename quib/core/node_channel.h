// One node's connection to another node: the node-message protocol over a
// channel.
//
// A node message is the payload of a normal frame: an 8-byte header
// {u32 type, u32 zero}, then the type's data, little-endian. A
// `NodeChannel` builds and sends every kind, checks every one it receives
// and hands the contents to its delegate (the node controller). It also
// keeps what this node knows of the peer: its name, its process handle when
// this node may hold one, and the capability bits it announced.

#ifndef QUIB_CORE_NODE_CHANNEL_H_
#define QUIB_CORE_NODE_CHANNEL_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/guarded_ptr.h"
#include "base/memory/ref_counted_delete_on_sequence.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/win/owned_process.h"
#include "quib/core/channel.h"
#include "quib/core/connection_params.h"
#include "quib/core/peer_process_copy.h"
#include "quib/core/ports/name.h"
#include "quib/public/cpp/platform/platform_handle.h"

namespace quib {

// The kinds of node message; the values are on the wire.
enum class NodeMessageType : uint32_t {
  kAcceptInvitee = 0,
  kAcceptInvitation = 1,
  kAddBrokerClient = 2,
  kBrokerClientAdded = 3,
  kAcceptBrokerClient = 4,
  kEventMessage = 5,
  kRequestPortMerge = 6,
  kRequestIntroduction = 7,
  kIntroduce = 8,
  kRelayEventMessage = 9,
  kBroadcastEvent = 10,
  kEventMessageFromRelay = 11,
  kAcceptPeer = 12,
  kBindBrokerHost = 13,
};

namespace internal {

// The wire layouts after the node header. Names are 16 raw bytes.
struct NodeMessageHeader {
  NodeMessageType type;
  uint32_t padding;
};
struct AcceptInviteeData {
  ports::NodeName inviter_name;
  ports::NodeName token;
  uint64_t capabilities;
};
struct AcceptInvitationData {
  ports::NodeName token;
  ports::NodeName invitee_name;
  uint64_t capabilities;
};
// Also the layout of `BrokerClientAdded`.
struct AddBrokerClientData {
  ports::NodeName client_name;
};
struct AcceptBrokerClientData {
  ports::NodeName broker_name;
  uint64_t capabilities;
  uint64_t broker_capabilities;
};
// Followed by the merge name's bytes.
struct RequestPortMergeData {
  ports::PortName connector_port_name;
};
struct RequestIntroductionData {
  ports::NodeName name;
  uint64_t padding;
};
struct IntroduceData {
  ports::NodeName name;
  uint64_t capabilities;
};
// Followed by one whole frame.
struct RelayEventMessageData {
  ports::NodeName destination;
};
// Followed by an event message's payload.
struct EventMessageFromRelayData {
  ports::NodeName source;
};
struct AcceptPeerData {
  ports::NodeName token;
  ports::NodeName peer_name;
  ports::PortName port_name;
};
struct BindBrokerHostData {
  uint64_t padding;
};

static_assert(sizeof(NodeMessageHeader) == 8);
static_assert(sizeof(AcceptInviteeData) == 40 && sizeof(AcceptInvitationData) == 40);
static_assert(sizeof(AddBrokerClientData) == 16 && sizeof(AcceptBrokerClientData) == 32);
static_assert(sizeof(RequestIntroductionData) == 24 && sizeof(IntroduceData) == 24);
static_assert(sizeof(AcceptPeerData) == 48 && sizeof(BindBrokerHostData) == 8);

}  // namespace internal

class NodeChannel : public Channel::Delegate, public base::RefCountedDeleteOnSequence<NodeChannel> {
 public:
  // Receives the checked contents of node messages, on the I/O thread. Each
  // operation gets the sending node's name (the channel's remote name)
  // first.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnAcceptInvitee(const ports::NodeName& from_node,
                                 const ports::NodeName& inviter_name,
                                 const ports::NodeName& token) = 0;
    virtual void OnAcceptInvitation(const ports::NodeName& from_node, const ports::NodeName& token,
                                    const ports::NodeName& invitee_name) = 0;
    // `process_handle` is the client's process, now owned by the delegate;
    // empty when it could not be taken for no fault of the sender's.
    virtual void OnAddBrokerClient(const ports::NodeName& from_node,
                                   const ports::NodeName& client_name,
                                   base::OwnedProcess process_handle) = 0;
    // `broker_channel` is empty when the broker refused the client (or it
    // could not be taken here).
    virtual void OnBrokerClientAdded(const ports::NodeName& from_node,
                                     const ports::NodeName& client_name,
                                     PlatformHandle broker_channel) = 0;
    // `broker_channel` is empty when the sender is the broker itself (or it
    // could not be taken here).
    virtual void OnAcceptBrokerClient(const ports::NodeName& from_node,
                                      const ports::NodeName& broker_name,
                                      PlatformHandle broker_channel,
                                      uint64_t broker_capabilities) = 0;
    // The message's payload still begins with the node header.
    virtual void OnEventMessage(const ports::NodeName& from_node, Channel::MessagePtr message) = 0;
    virtual void OnRequestPortMerge(const ports::NodeName& from_node,
                                    const ports::PortName& connector_port_name,
                                    const std::string& merge_name) = 0;
    virtual void OnRequestIntroduction(const ports::NodeName& from_node,
                                       const ports::NodeName& name) = 0;
    // `channel_handle` is empty when the broker cannot introduce the node
    // (or it could not be taken here).
    virtual void OnIntroduce(const ports::NodeName& from_node, const ports::NodeName& name,
                             PlatformHandle channel_handle, uint64_t capabilities) = 0;
    virtual void OnBroadcast(const ports::NodeName& from_node, Channel::MessagePtr message) = 0;
    // The nested message's handles were already taken out of the sender;
    // a message from a sender whose process is not held (`from_process`
    // empty) has none.
    virtual void OnRelayEventMessage(const ports::NodeName& from_node,
                                     const base::OwnedProcess& from_process,
                                     const ports::NodeName& destination,
                                     Channel::MessagePtr message) = 0;
    virtual void OnEventMessageFromRelay(const ports::NodeName& from_node,
                                         const ports::NodeName& source_node,
                                         Channel::MessagePtr message) = 0;
    virtual void OnAcceptPeer(const ports::NodeName& from_node, const ports::NodeName& token,
                              const ports::NodeName& peer_name,
                              const ports::PortName& port_name) = 0;
    // The channel failed or sent something malformed.
    virtual void OnChannelError(const ports::NodeName& node, NodeChannel* channel) = 0;
    // An event message of this node's for `destination` (the channel's
    // peer) was dropped: its handles could not all be placed in the peer's
    // process. `message` is as OnEventMessage() gets one, its handles
    // closed.
    virtual void OnEventMessageUndeliverable(const ports::NodeName& destination,
                                             Channel::MessagePtr message) = 0;
    // The same for an event message relayed from `source_node`: `message`
    // is the nested message as that node composed it (outside input).
    virtual void OnRelayedMessageUndeliverable(const ports::NodeName& destination,
                                               const ports::NodeName& source_node,
                                               Channel::MessagePtr message) = 0;
    // An introduction of `name` to `destination` was dropped: its pipe end
    // could not be placed in `destination`'s process.
    virtual void OnIntroductionUndeliverable(const ports::NodeName& destination,
                                             const ports::NodeName& name) = 0;
    // This node's answer to `destination`'s announcement of `client_name`
    // was dropped: the new client's pipe end could not be placed in
    // `destination`'s process.
    virtual void OnBrokerClientAddedUndeliverable(const ports::NodeName& destination,
                                                  const ports::NodeName& client_name) = 0;
    // An event message from `source_node` (the sender itself, or the node
    // the broker relays it from) came whole, but its handles could not be
    // taken into this process for no fault of the message's (this
    // process's handle table full, say): `message` is as OnEventMessage()
    // gets one, with no handles (outside input).
    virtual void OnEventMessageNotTaken(const ports::NodeName& from_node,
                                        const ports::NodeName& source_node,
                                        Channel::MessagePtr message) = 0;
    // The same for a message the sender asked to have relayed to
    // `destination`: `message` is the nested message, with no handles.
    virtual void OnRelayEventMessageNotTaken(const ports::NodeName& from_node,
                                             const ports::NodeName& destination,
                                             Channel::MessagePtr message) = 0;
  };

  // Tells the embedder of a misbehaving peer; may be null.
  using ProcessErrorCallback = base::RepeatingCallback<void(const std::string&)>;

  // A node channel over a new channel built from `connection_params`; not
  // started. `delegate` must outlive the channel's shutdown.
  static base::RefPtr<NodeChannel> Create(Delegate* delegate, ConnectionParams connection_params,
                                          ChannelHandlePolicy handle_policy,
                                          base::RefPtr<base::SingleThreadTaskRunner> io_task_runner,
                                          ProcessErrorCallback process_error_callback);

  // A message whose payload is the node header of an event message
  // followed by `payload_size` bytes of room, with space for the payload to
  // grow to `capacity` bytes (header included) and `max_handles` handle
  // entries. `*payload` gets the room. Null when the frame would not fit.
  static Channel::MessagePtr CreateEventMessage(size_t capacity, size_t payload_size,
                                                size_t max_handles, void** payload);
  // The bytes after the node header: false when the payload is too short
  // to hold one.
  static bool GetEventMessageData(Channel::Message& message, void** data, size_t* num_data_bytes);

  NodeChannel(const NodeChannel&) = delete;
  NodeChannel& operator=(const NodeChannel&) = delete;

  void Start();
  // Stops the channel; later sends are dropped.
  void ShutDown();
  // At shutdown the pipe handle is given up instead of closed.
  void LeakHandleOnShutdown();
  // For tests: the channel underneath; null after shutdown.
  base::RefPtr<Channel> channel_for_testing();

  // Runs the process-error callback with `error` (a text about a bad user
  // message from the peer).
  void NotifyBadMessage(const std::string& error);
  // True when the channel has a process-error callback.
  bool HasBadMessageHandler() const { return static_cast<bool>(process_error_callback_); }

  // On the I/O thread.
  void SetRemoteNodeName(const ports::NodeName& name);
  const ports::NodeName& remote_node_name() const { return remote_node_name_; }

  uint64_t RemoteCapabilities() const { return remote_capabilities_.load(); }
  uint64_t LocalCapabilities() const { return kLocalCapabilities; }
  // Adds `capabilities` to what the peer is known to have.
  void SetRemoteCapabilities(uint64_t capabilities);

  // The peer's process: handles sent to it are duplicated into it, and
  // handle values it sends are taken out of it. Set once. False, setting
  // nothing, when the channel's own copy of it cannot be made (this
  // process's handle table full, say): the peer cannot be served then.
  [[nodiscard]] bool SetRemoteProcessHandle(base::OwnedProcess process);
  bool HasRemoteProcessHandle();
  // A copy of the peer's process handle, or why there is none.
  PeerProcessCopy CloneRemoteProcessHandle();
  // The ID of the peer's process; 0 when it is not known.
  DWORD RemoteProcessId();

  // Lets the peer hand over one broker-host pipe (a `BindBrokerHost`), as
  // the invitee of an asynchronous invitation does; I/O thread. Anywhere
  // else, or a second time, that message is malformed: a host is served
  // on whatever handle it carries.
  void ExpectBrokerHost() { broker_host_expected_ = true; }
  // The peer's answer to its invitation came: no broker-host pipe may
  // follow it.
  void StopExpectingBrokerHost() { broker_host_expected_ = false; }

  // Senders, one per message type; any thread.
  void AcceptInvitee(const ports::NodeName& inviter_name, const ports::NodeName& token);
  void AcceptInvitation(const ports::NodeName& token, const ports::NodeName& invitee_name);
  void AddBrokerClient(const ports::NodeName& client_name, base::OwnedProcess process_handle);
  void BrokerClientAdded(const ports::NodeName& client_name, PlatformHandle broker_channel);
  void AcceptBrokerClient(const ports::NodeName& broker_name, PlatformHandle broker_channel,
                          uint64_t broker_capabilities);
  // `message` is an event message (CreateEventMessage).
  void SendChannelMessage(Channel::MessagePtr message);
  void RequestPortMerge(const ports::PortName& connector_port_name, const std::string& merge_name);
  void RequestIntroduction(const ports::NodeName& name);
  void Introduce(const ports::NodeName& name, PlatformHandle channel_handle, uint64_t capabilities);
  // Sends `message` whole to the broker for `destination`. Its handles stay
  // open here until the broker takes them out of this process.
  void RelayEventMessage(const ports::NodeName& destination, Channel::MessagePtr message);
  // Sends `message` (which carries no handles) whole.
  void Broadcast(Channel::MessagePtr message);
  // Passes a relayed event message on from `source`, with its handles.
  void EventMessageFromRelay(const ports::NodeName& source, Channel::MessagePtr message);
  void AcceptPeer(const ports::NodeName& sender_name, const ports::NodeName& token,
                  const ports::PortName& port_name);
  void BindBrokerHost(PlatformHandle broker_host_handle);

  // Channel::Delegate:
  void OnChannelMessage(const void* payload, size_t payload_size,
                        std::vector<PlatformHandle> handles) override;
  void OnChannelError(ChannelError error) override;
  // An event message, relayed or not, an introduction and an answer to an
  // announcement go to the delegate as undeliverable; any other kind fails
  // the link (what was written after it may have gone out first): what it
  // brings cannot come otherwise.
  void OnChannelMessageDropped(Channel::MessagePtr message) override;
  // An event message is lost alone (OnEventMessageNotTaken()); a handshake
  // message is taken without its handle, as a refusal, and a
  // `BindBrokerHost` refuses the invitee; kinds that carry no handles are
  // taken as they are.
  void OnChannelMessageHandlesLost(const void* payload, size_t payload_size,
                                   size_t num_handles) override;

 private:
  friend class base::RefCountedDeleteOnSequence<NodeChannel>;

  // No capability bit has a meaning yet.
  static constexpr uint64_t kLocalCapabilities = 0;

  NodeChannel(Delegate* delegate, ConnectionParams connection_params,
              ChannelHandlePolicy handle_policy,
              base::RefPtr<base::SingleThreadTaskRunner> io_task_runner,
              ProcessErrorCallback process_error_callback);
  ~NodeChannel() override;

  // A reference for the length of a call from the channel on the I/O
  // thread, or null when the last one already went on another thread: the
  // deletion then waits on this thread behind the call, and nobody wants
  // what the call brings. A plain reference would revive the count and
  // delete the channel twice.
  base::RefPtr<NodeChannel> KeepAliveForChannelCall();
  // Checks one node message and hands it on; a malformed one fails the
  // link. `handles_lost` is how many handles it named that could not be
  // taken (`handles` is then empty).
  void ReceiveMessage(const void* payload, size_t payload_size,
                      std::vector<PlatformHandle>& handles, size_t handles_lost);
  // The same once the payload is known to hold a header; false when the
  // message is malformed.
  bool DispatchMessage(const char* payload, size_t payload_size,
                       std::vector<PlatformHandle>& handles, size_t handles_lost);
  // Serves the broker pipe that `broker_host_handle` is one end of; false
  // when the host's copy of the peer's process cannot be made.
  bool OnBindBrokerHost(PlatformHandle broker_host_handle);
  void WriteChannelMessage(Channel::MessagePtr message);

  const base::RefPtr<base::SingleThreadTaskRunner> io_task_runner_;
  const base::GuardedPtr<Delegate> delegate_;
  const ProcessErrorCallback process_error_callback_;

  base::Lock channel_lock_;
  // Guarded by `channel_lock_`; null after shutdown.
  base::RefPtr<Channel> channel_;

  ports::NodeName remote_node_name_;
  // I/O thread only: one `BindBrokerHost` is expected from the peer.
  bool broker_host_expected_ = false;
  std::atomic<uint64_t> remote_capabilities_{0};

  base::Lock remote_process_lock_;
  // Guarded by `remote_process_lock_`.
  base::OwnedProcess remote_process_handle_;
};

}  // namespace quib

#endif  // QUIB_CORE_NODE_CHANNEL_H_
