// Message pipe ends.

#include "quib/core/message_pipe_dispatcher.h"

#include <cstring>
#include <utility>

#include "base/check.h"
#include "quib/core/core.h"
#include "quib/core/ports/node.h"
#include "quib/core/request_context.h"

namespace quib {
namespace {

// Wire layout of one serialized end. EndSerialize copies it out and Deserialize copies it in with
// memcpy, so the field order and the explicit padding fix the size at 16 bytes.
struct SerializedEnd {
  uint64_t pipe_id;
  uint8_t endpoint;
  uint8_t padding[7];
};
// Keeps the struct in step with the size that StartSerialize reports and Deserialize checks. A
// field change fails the build instead of corrupting a transfer.
static_assert(sizeof(SerializedEnd) == MessagePipeDispatcher::kSerializedSize);

// Every signal an open end with a live peer can still reach. GetHandleSignalsStateNoLock uses it
// as the satisfiable set while the peer is not closed.
constexpr QuibHandleSignals kAllPipeSignals =
    QUIB_HANDLE_SIGNAL_READABLE | QUIB_HANDLE_SIGNAL_WRITABLE | QUIB_HANDLE_SIGNAL_PEER_CLOSED |
    QUIB_HANDLE_SIGNAL_PEER_REMOTE | QUIB_HANDLE_SIGNAL_QUOTA_EXCEEDED;

// An absent limit is never exceeded, and the comparison is strict. With limit 2, usage 2 gives
// false and usage 3 gives true, which is what QueueLengthQuota checks.
bool Exceeds(uint64_t usage, const std::optional<uint64_t>& limit) {
  return limit.has_value() && usage > *limit;
}

}  // namespace

// The port's user data: forwards status changes to the end it holds.
class MessagePipeDispatcher::PortObserverThunk : public PortObserver {
 public:
  // Holds a strong reference, so the dispatcher lives as long as the port keeps this observer.
  // Fuse and CompleteTransitAndClose release it by installing a null observer.
  explicit PortObserverThunk(base::RefPtr<MessagePipeDispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}

  // Status changes that arrive from other nodes reach traps with the
  // within-API-call flag clear; inside an embedder's call this context is
  // nested and the call's own context delivers.
  void OnPortStatusChanged() override {
    // The context exists only for the duration of the dispatcher's callback.
    RequestContext request_context(RequestContext::Source::kSystem);
    dispatcher_->OnPortStatusChanged();
  }

 private:
  const base::RefPtr<MessagePipeDispatcher> dispatcher_;
};

// Only stores its arguments. It is private so that ends are built through Create, which also
// installs the port observer.
MessagePipeDispatcher::MessagePipeDispatcher(NodeController* node_controller,
                                             const ports::PortRef& port, uint64_t pipe_id,
                                             uint32_t endpoint)
    : node_controller_(node_controller), port_(port), pipe_id_(pipe_id), endpoint_(endpoint) {}

// static
base::RefPtr<MessagePipeDispatcher> MessagePipeDispatcher::Create(NodeController* node_controller,
                                                                  const ports::PortRef& port,
                                                                  uint64_t pipe_id,
                                                                  uint32_t endpoint) {
  // The reference is held here before the observer is installed, so the thunk shares ownership
  // with the caller rather than being the sole owner.
  base::RefPtr<MessagePipeDispatcher> dispatcher(
      new MessagePipeDispatcher(node_controller, port, pipe_id, endpoint));
  // The observer holds a reference to the end until the port is closed,
  // transferred or fused.
  node_controller->SetPortObserver(port, base::MakeRefCounted<PortObserverThunk>(dispatcher));
  return dispatcher;
}

MessagePipeDispatcher::~MessagePipeDispatcher() = default;

// static
base::RefPtr<Dispatcher> MessagePipeDispatcher::Deserialize(const void* data, size_t num_bytes,
                                                            const ports::PortName* ports,
                                                            size_t num_ports,
                                                            PlatformHandle* /*platform_handles*/,
                                                            size_t num_platform_handles) {
  // Accepts only what EndSerialize produces: exactly kSerializedSize bytes, one port and no
  // platform handles. Anything else yields null.
  if (num_bytes != kSerializedSize || num_ports != 1 || num_platform_handles != 0) return nullptr;
  SerializedEnd serialized;
  // Copying into a local avoids reading the u64 through a pointer that carries no alignment
  // guarantee. The u8 endpoint is widened back to uint32_t when passed to Create.
  std::memcpy(&serialized, data, sizeof(serialized));
  NodeController* node_controller = Core::Get()->GetNodeController();
  ports::PortRef port;
  // The port named in the message must already be known to this node's ports layer. An unknown
  // name yields null.
  if (node_controller->node()->GetPort(ports[0], &port) != ports::kPortsOk) return nullptr;
  ports::PortStatus status;
  // The status itself is unused. The call only confirms that the port is in a state GetStatus
  // accepts before an end is built over it.
  if (node_controller->node()->GetStatus(port, &status) != ports::kPortsOk) return nullptr;
  return Create(node_controller, port, serialized.pipe_id, serialized.endpoint);
}

// Both observers are removed first, so neither dispatcher reacts to the status changes the merge
// causes, and both thunks drop their references. Each end is then marked closed under its own
// lock, one end at a time, so the two locks are never held together. port_transferred_ stays
// false, yet port_closed_ makes any later Close return INVALID_ARGUMENT, so the ends are consumed
// whether or not the merge succeeds.
bool MessagePipeDispatcher::Fuse(MessagePipeDispatcher* other) {
  node_controller_->SetPortObserver(port_, nullptr);
  node_controller_->SetPortObserver(other->port_, nullptr);
  ports::PortRef port0;
  {
    base::AutoLock lock(signal_lock_);
    port0 = port_;
    port_closed_ = true;
    NotifyClosed();
  }
  ports::PortRef port1;
  {
    base::AutoLock lock(other->signal_lock_);
    port1 = other->port_;
    other->port_closed_ = true;
    other->NotifyClosed();
  }
  // The merge runs after both locks are released. Its result decides only the return value, not
  // the state of either end.
  return node_controller_->MergeLocalPorts(port0, port1) == ports::kPortsOk;
}

Dispatcher::Type MessagePipeDispatcher::GetType() const { return Type::kMessagePipe; }

// A second Close, or a Close while the end is in transit, is refused with INVALID_ARGUMENT, as
// FreshPipe checks. When the port was handed to a message, the message owns it, so only the end's
// state changes.
QuibResult MessagePipeDispatcher::Close() {
  bool close_port;
  {
    base::AutoLock lock(signal_lock_);
    if (port_closed_ || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
    port_closed_ = true;
    NotifyClosed();
    close_port = !port_transferred_;
  }
  if (close_port) node_controller_->ClosePort(port_);
  return QUIB_RESULT_OK;
}

// The lock covers only the state check. Each ports-layer result is mapped to an API result:
// kPeerClosed becomes FAILED_PRECONDITION, as ClosedPeer checks when writing to a closed peer.
QuibResult MessagePipeDispatcher::WriteMessage(std::unique_ptr<ports::UserMessageEvent> message) {
  {
    base::AutoLock lock(signal_lock_);
    if (port_closed_ || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
  }
  const int result = node_controller_->SendUserMessage(port_, std::move(message));
  switch (result) {
    case ports::kPortsOk: {
      base::AutoLock lock(signal_lock_);
      // A send can raise the unacknowledged count past the unread-message quota. With limit 1, a
      // second write makes usage 2, so QUOTA_EXCEEDED turns on for watchers here.
      NotifySignalsChanged();
      return QUIB_RESULT_OK;
    }
    case ports::kPeerClosed:
      return QUIB_RESULT_FAILED_PRECONDITION;
    case ports::kPortUnknown:
    case ports::kPortStateUnexpected:
    case ports::kCannotSendPeer:
      return QUIB_RESULT_INVALID_ARGUMENT;
    default:
      return QUIB_RESULT_UNKNOWN;
  }
}

// GetMessage can report kPeerClosed while a message is still queued; that message is still
// delivered, which is how ClosedPeer reads "last" after the writer closed. With nothing queued,
// the call returns SHOULD_WAIT if the peer is open and FAILED_PRECONDITION once it has closed.
// *message is left untouched on every failure path.
QuibResult MessagePipeDispatcher::ReadMessage(std::unique_ptr<ports::UserMessageEvent>* message) {
  {
    base::AutoLock lock(signal_lock_);
    if (port_closed_ || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
  }
  std::unique_ptr<ports::UserMessageEvent> received;
  const int result = node_controller_->node()->GetMessage(port_, &received);
  if (result != ports::kPortsOk && result != ports::kPeerClosed) {
    if (result == ports::kPortUnknown || result == ports::kPortStateUnexpected) {
      return QUIB_RESULT_INVALID_ARGUMENT;
    }
    return QUIB_RESULT_UNKNOWN;
  }
  if (received == nullptr) {
    return result == ports::kPeerClosed ? QUIB_RESULT_FAILED_PRECONDITION : QUIB_RESULT_SHOULD_WAIT;
  }
  {
    base::AutoLock lock(signal_lock_);
    // Taking a message can clear READABLE or bring a queue back under its quota, so watchers get
    // the new state.
    NotifySignalsChanged();
  }
  *message = std::move(received);
  return QUIB_RESULT_OK;
}

// kNoQuotaLimit becomes an empty optional, so Exceeds never fires and QueryQuota reports
// kNoQuotaLimit back. An unknown type returns before the acknowledge interval is touched.
QuibResult MessagePipeDispatcher::SetQuota(QuibQuotaType type, uint64_t limit) {
  std::optional<uint64_t> value;
  if (limit != kNoQuotaLimit) value = limit;
  {
    base::AutoLock lock(signal_lock_);
    switch (type) {
      case kQuotaReceiveQueueLength:
        receive_queue_length_limit_ = value;
        break;
      case kQuotaReceiveQueueMemorySize:
        receive_queue_memory_size_limit_ = value;
        break;
      case kQuotaUnreadMessageCount:
        unread_message_count_limit_ = value;
        break;
      default:
        return QUIB_RESULT_INVALID_ARGUMENT;
    }
  }
  // The interval is (limit + 1) / 2: limit 1 gives 1, limit 4 gives 2, limit 5 gives 3, and no
  // limit gives 0. The addition cannot overflow, because the largest uint64_t was turned into an
  // empty optional above.
  if (type == kQuotaUnreadMessageCount) {
    // The reader reports every half-limit messages, so the count never
    // lags far behind.
    node_controller_->node()->SetAcknowledgeRequestInterval(
        port_, value.has_value() ? (*value + 1) / 2 : 0);
  }
  return QUIB_RESULT_OK;
}

// Status is read before the lock is taken. An end whose port is gone fails with INVALID_ARGUMENT,
// as EndWhosePortWasClosedReadsAsPeerClosed checks. Each quota type pairs its limit with one
// status counter.
QuibResult MessagePipeDispatcher::QueryQuota(QuibQuotaType type, uint64_t* limit, uint64_t* usage) {
  ports::PortStatus status;
  if (node_controller_->node()->GetStatus(port_, &status) != ports::kPortsOk) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  base::AutoLock lock(signal_lock_);
  const std::optional<uint64_t>* quota;
  uint64_t used;
  switch (type) {
    case kQuotaReceiveQueueLength:
      quota = &receive_queue_length_limit_;
      used = status.queued_message_count;
      break;
    case kQuotaReceiveQueueMemorySize:
      quota = &receive_queue_memory_size_limit_;
      used = status.queued_num_bytes;
      break;
    case kQuotaUnreadMessageCount:
      quota = &unread_message_count_limit_;
      used = status.unacknowledged_message_count;
      break;
    default:
      return QUIB_RESULT_INVALID_ARGUMENT;
  }
  *limit = quota->value_or(kNoQuotaLimit);
  *usage = used;
  return QUIB_RESULT_OK;
}

QuibHandleSignalsState MessagePipeDispatcher::GetHandleSignalsState() const {
  base::AutoLock lock(signal_lock_);
  return GetHandleSignalsStateNoLock();
}

// Three cases. The port is missing either because this end gave it up, which gives an empty state,
// or because it was closed underneath an open end. Otherwise the state follows the port's status,
// with the quota bit added on top.
QuibHandleSignalsState MessagePipeDispatcher::GetHandleSignalsStateNoLock() const {
  ports::PortStatus status;
  if (node_controller_->node()->GetStatus(port_, &status) != ports::kPortsOk) {
    if (in_transit_ || port_transferred_ || port_closed_) return {0, 0};
    // The port was closed under an open end: a peer's merge event can do
    // that. The end can never send or receive again.
    return {QUIB_HANDLE_SIGNAL_PEER_CLOSED, QUIB_HANDLE_SIGNAL_PEER_CLOSED};
  }
  QuibHandleSignalsState state;
  // Once the peer is closed, WRITABLE and PEER_REMOTE drop out. READABLE stays reachable only
  // while messages are queued or still arriving. ClosedPeer sees {PC|R, PC|QE|R} before its last
  // read and {PC, PC|QE} after it.
  if (status.peer_closed) {
    state.satisfied_signals = QUIB_HANDLE_SIGNAL_PEER_CLOSED;
    state.satisfiable_signals = QUIB_HANDLE_SIGNAL_PEER_CLOSED | QUIB_HANDLE_SIGNAL_QUOTA_EXCEEDED;
    if (status.has_messages) state.satisfied_signals |= QUIB_HANDLE_SIGNAL_READABLE;
    if (status.has_messages || status.receiving_messages) {
      state.satisfiable_signals |= QUIB_HANDLE_SIGNAL_READABLE;
    }
  } else {
    // With a live peer, writing is always possible, so WRITABLE is always satisfied.
    state.satisfied_signals = QUIB_HANDLE_SIGNAL_WRITABLE;
    if (status.has_messages) state.satisfied_signals |= QUIB_HANDLE_SIGNAL_READABLE;
    if (status.peer_remote) state.satisfied_signals |= QUIB_HANDLE_SIGNAL_PEER_REMOTE;
    state.satisfiable_signals = kAllPipeSignals;
  }
  // The quotas are checked in both branches, so an end whose peer has closed still reports a full
  // queue.
  if (Exceeds(status.queued_message_count, receive_queue_length_limit_) ||
      Exceeds(status.queued_num_bytes, receive_queue_memory_size_limit_) ||
      Exceeds(status.unacknowledged_message_count, unread_message_count_limit_)) {
    state.satisfied_signals |= QUIB_HANDLE_SIGNAL_QUOTA_EXCEEDED;
  }
  return state;
}

// The watcher starts from the state at the moment it is added, computed under the same lock.
QuibResult MessagePipeDispatcher::AddWatcherRef(WatcherDispatcher* watcher, uint64_t context) {
  base::AutoLock lock(signal_lock_);
  if (port_closed_ || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
  return watchers_.Add(watcher, context, GetHandleSignalsStateNoLock());
}

QuibResult MessagePipeDispatcher::RemoveWatcherRef(WatcherDispatcher* watcher, uint64_t context) {
  base::AutoLock lock(signal_lock_);
  if (port_closed_ || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
  return watchers_.Remove(watcher, context);
}

void MessagePipeDispatcher::NotifySignalsChanged() {
  // The state is recomputed from the port on each call, so watchers see the status as it is now,
  // not a cached copy.
  watchers_.NotifyState(GetHandleSignalsStateNoLock());
}

void MessagePipeDispatcher::NotifyClosed() { watchers_.NotifyClosed(); }

// These counts must match what EndSerialize writes and what Deserialize checks.
void MessagePipeDispatcher::StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                                           uint32_t* num_platform_handles) {
  *num_bytes = kSerializedSize;
  *num_ports = 1;
  *num_platform_handles = 0;
}

// Value-initialization zeroes the padding bytes. The endpoint is narrowed to 8 bits. Only the
// port's name is written; the port itself travels with the message.
bool MessagePipeDispatcher::EndSerialize(void* destination, ports::PortName* ports,
                                         PlatformHandle* /*platform_handles*/) {
  SerializedEnd serialized = {};
  serialized.pipe_id = pipe_id_;
  serialized.endpoint = static_cast<uint8_t>(endpoint_);
  std::memcpy(destination, &serialized, sizeof(serialized));
  ports[0] = port_.name();
  return true;
}

// One transit at a time. While in_transit_ is set, Close, WriteMessage, ReadMessage and the
// watcher calls return INVALID_ARGUMENT until CompleteTransitAndClose or CancelTransit clears it.
bool MessagePipeDispatcher::BeginTransit() {
  base::AutoLock lock(signal_lock_);
  if (in_transit_ || port_closed_) return false;
  in_transit_ = true;
  return true;
}

// The observer is removed before the lock is taken. port_transferred_ makes a later Close skip
// ClosePort and makes OnPortStatusChanged ignore late notices. Watchers hear of the close only if
// the end was not already closed, so they are not notified twice.
void MessagePipeDispatcher::CompleteTransitAndClose() {
  node_controller_->SetPortObserver(port_, nullptr);
  base::AutoLock lock(signal_lock_);
  port_transferred_ = true;
  in_transit_ = false;
  if (!port_closed_) {
    port_closed_ = true;
    NotifyClosed();
  }
}

// The end becomes usable again, and watchers are given its current state.
void MessagePipeDispatcher::CancelTransit() {
  base::AutoLock lock(signal_lock_);
  in_transit_ = false;
  NotifySignalsChanged();
}

// Notices can still arrive between the observer's removal and port_transferred_ being set. After
// the transfer they describe a port this end no longer owns, so they are dropped.
void MessagePipeDispatcher::OnPortStatusChanged() {
  base::AutoLock lock(signal_lock_);
  if (port_transferred_) return;
  NotifySignalsChanged();
}

}  // namespace quib
