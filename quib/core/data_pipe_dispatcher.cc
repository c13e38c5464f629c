// What the two ends of a data pipe share.

#include "quib/core/data_pipe_dispatcher.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/logging/logging.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_log.h"
#include "quib/core/core.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/node.h"
#include "quib/core/request_context.h"
#include "quib/core/user_message_impl.h"

namespace quib {
namespace {

// The payload of a control message.
struct ControlMessage {
  // Holds a DataPipeCommand value; the receiver compares it with its ExpectedCommand.
  uint32_t command;
  // The bytes written, for DATA_WAS_WRITTEN, or given back, for DATA_WAS_READ.
  uint32_t num_bytes;
};
// Two uint32_t fields with no padding, so the memcpy into and out of a payload moves exactly eight
// bytes.
static_assert(sizeof(ControlMessage) == 8);

// Where the serialized end keeps its fields.
constexpr size_t kOptionsOffset = 0;
// Options fill bytes 0 to 15, then come 8 bytes of pipe id, 4 each of offset and count, and 1
// peer-closed byte, with the GUID halves at 33 and 41, unaligned.
constexpr size_t kPipeIdOffset = 16;
constexpr size_t kOffsetOffset = 24;
constexpr size_t kCountOffset = 28;
constexpr size_t kPeerClosedOffset = 32;
constexpr size_t kGuidHighOffset = 33;
constexpr size_t kGuidLowOffset = 41;

// Uses memcpy rather than a pointer cast, because offsets such as 33 are not aligned for a
// uint64_t.
template <typename T>
void Put(uint8_t* destination, size_t offset, const T& value) {
  std::memcpy(destination + offset, &value, sizeof(value));
}

template <typename T>
T Get(const uint8_t* source, size_t offset) {
  T value;
  std::memcpy(&value, source + offset, sizeof(value));
  return value;
}

const base::TraceCategory* IpcCategory() {
  static const base::TraceCategory* const category = base::GetTraceCategory("ipc");
  return category;
}

// The control message `message` holds, or none when its payload is short.
std::optional<ControlMessage> ParseControlMessage(const ports::UserMessageEvent& message) {
  const UserMessageImpl* impl = message.GetMessageAs<UserMessageImpl>();
  // A longer payload is accepted and its extra bytes are ignored; memcpy makes no assumption that
  // the payload is aligned.
  if (impl == nullptr || impl->user_payload_size() < sizeof(ControlMessage)) return std::nullopt;
  ControlMessage control;
  std::memcpy(&control, impl->user_payload(), sizeof(control));
  return control;
}

}  // namespace

// Builds an 8-byte serialized payload and sends it on port. If creating the message fails, it
// returns without sending.
void SendDataPipeControlMessage(NodeController* node_controller, const ports::PortRef& port,
                                DataPipeCommand command, uint32_t num_bytes) {
  std::unique_ptr<ports::UserMessageEvent> message;
  if (UserMessageImpl::CreateSerializedEventMessage(sizeof(ControlMessage), {}, &message) !=
      QUIB_RESULT_OK) {
    return;
  }
  const ControlMessage control = {static_cast<uint32_t>(command), num_bytes};
  std::memcpy(message->GetMessageAs<UserMessageImpl>()->user_payload(), &control, sizeof(control));
  node_controller->SendUserMessage(port, std::move(message));
}

// The port's user data: forwards status changes to the end it holds.
class DataPipeDispatcher::PortObserverThunk : public PortObserver {
 public:
  // Holds a strong reference, so the end lives as long as the port keeps this observer.
  explicit PortObserverThunk(base::RefPtr<DataPipeDispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}

  // Nested inside an embedder's call, the call's own context delivers the
  // trap events.
  void OnPortStatusChanged() override {
    RequestContext request_context(RequestContext::Source::kSystem);
    dispatcher_->OnPortStatusChanged();
  }

 private:
  const base::RefPtr<DataPipeDispatcher> dispatcher_;
};

// static
std::optional<QuibCreateDataPipeOptions> DataPipeDispatcher::ValidateOptions(
    const QuibCreateDataPipeOptions* options) {
  // The defaults are element size 1 and kDefaultCapacity. From options only element_num_bytes and
  // a nonzero capacity_num_bytes are taken. Example: element 2048 with capacity 1024 is refused;
  // element 16 with capacity 1000 passes, though 1000 is not a multiple of 16.
  QuibCreateDataPipeOptions used = {sizeof(QuibCreateDataPipeOptions), 0, 1, kDefaultCapacity};
  if (options != nullptr) {
    if (options->struct_size < sizeof(QuibCreateDataPipeOptions)) return std::nullopt;
    used.element_num_bytes = options->element_num_bytes;
    if (options->capacity_num_bytes != 0) used.capacity_num_bytes = options->capacity_num_bytes;
  }
  if (used.element_num_bytes == 0 || used.element_num_bytes > used.capacity_num_bytes) {
    return std::nullopt;
  }
  return used;
}

DataPipeDispatcher::DataPipeDispatcher(NodeController* node_controller,
                                       const ports::PortRef& control_port, uint64_t pipe_id,
                                       const QuibCreateDataPipeOptions& options,
                                       base::UnsafeSharedRegion region)
    : node_controller_(node_controller),
      control_port_(control_port),
      pipe_id_(pipe_id),
      options_(options),
      region_(std::move(region)) {}

DataPipeDispatcher::~DataPipeDispatcher() = default;

bool DataPipeDispatcher::Start(const SerializedState* restored) {
  // The mapping must cover capacity() bytes, because the ring arithmetic addresses all of them. On
  // failure no observer is installed.
  mapping_ = region_.Map();
  if (!mapping_.IsValid() || mapping_.mapped_size() < capacity()) return false;
  // Restoring before the observer is set means any status callback already sees the received
  // offset, count and peer_closed_.
  if (restored != nullptr) {
    base::AutoLock lock(lock_);
    peer_closed_ = restored->peer_closed;
    RestoreNoLock(*restored);
  }
  // The observer holds a reference to the end until the port is closed or
  // the end travels.
  node_controller_->SetPortObserver(control_port_, base::MakeRefCounted<PortObserverThunk>(
                                                       base::RefPtr<DataPipeDispatcher>(this)));
  // With the observer in place, one pass takes any control messages that may already be queued on
  // the port.
  if (restored != nullptr) {
    base::AutoLock lock(lock_);
    UpdateSignalsStateNoLock();
  }
  return true;
}

// static
std::optional<DataPipeDispatcher::ReceivedEnd> DataPipeDispatcher::ReadSerializedEnd(
    const void* data, size_t num_bytes, const ports::PortName* ports, size_t num_ports,
    PlatformHandle* platform_handles, size_t num_platform_handles) {
  // Exactly kSerializedSize bytes, the control port and the ring's handle, as StartSerialize
  // announces.
  if (num_bytes != kSerializedSize || num_ports != 1 || num_platform_handles != 1) {
    LOG(ERROR) << "Invalid serialized data pipe end.";
    return std::nullopt;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  ReceivedEnd end;
  SerializedState& state = end.state;
  state.options = Get<QuibCreateDataPipeOptions>(bytes, kOptionsOffset);
  state.pipe_id = Get<uint64_t>(bytes, kPipeIdOffset);
  state.offset = Get<uint32_t>(bytes, kOffsetOffset);
  state.count = Get<uint32_t>(bytes, kCountOffset);
  state.peer_closed = Get<uint8_t>(bytes, kPeerClosedOffset) != 0;
  state.guid = base::RandomToken(Get<uint64_t>(bytes, kGuidHighOffset),
                                 Get<uint64_t>(bytes, kGuidLowOffset));
  const uint32_t capacity = state.options.capacity_num_bytes;
  // offset < capacity and count <= capacity keep capacity() - offset in CopyOutOfRing and
  // capacity() - bytes_available_ in AddAnnouncedBytesNoLock from underflowing.
  if (capacity == 0 || state.options.element_num_bytes == 0 ||
      state.options.element_num_bytes > capacity || state.offset >= capacity ||
      state.count > capacity) {
    LOG(ERROR) << "Invalid serialized data pipe options.";
    return std::nullopt;
  }
  end.node_controller = Core::Get()->GetNodeController();
  if (end.node_controller->node()->GetPort(ports[0], &end.port) != ports::kPortsOk) {
    return std::nullopt;
  }
  // The section comes from a peer: one that does not match its record is
  // refused, never trusted to stop this process.
  end.region = base::UnsafeSharedRegion::FromPlatformRegion(base::SharedMemoryRegion::TakeFromPeer(
      base::OwnedHandle(PlatformHandle::TakeHandle(std::move(platform_handles[0]), {})),
      base::SharedMemoryMode::kUnsafe, capacity, state.guid));
  if (!end.region.IsValid()) {
    LOG(ERROR) << "Invalid serialized data pipe ring buffer.";
    return std::nullopt;
  }
  return end;
}

uint8_t* DataPipeDispatcher::ring() const { return static_cast<uint8_t*>(mapping_.memory()); }

// Splits the copy at the ring's end: with capacity 1024, writing 50 bytes at offset 1000 puts 24
// at 1000 to 1023 and 26 at 0. Expects offset < capacity() and num_bytes <= capacity(); a copy
// that fits moves 0 bytes in the second memcpy.
void DataPipeDispatcher::CopyIntoRing(uint32_t offset, const void* buffer, uint32_t num_bytes) {
  const uint32_t first = std::min(num_bytes, capacity() - offset);
  std::memcpy(ring() + offset, buffer, first);
  std::memcpy(ring(), static_cast<const uint8_t*>(buffer) + first, num_bytes - first);
}

void DataPipeDispatcher::CopyOutOfRing(uint32_t offset, void* buffer, uint32_t num_bytes) const {
  // Mirrors CopyIntoRing; the consumer's two-phase staging uses it to gather an element that
  // wraps.
  const uint32_t first = std::min(num_bytes, capacity() - offset);
  std::memcpy(buffer, ring() + offset, first);
  std::memcpy(static_cast<uint8_t*>(buffer) + first, ring(), num_bytes - first);
}

QuibResult DataPipeDispatcher::Close() {
  {
    base::AutoLock lock(lock_);
    if (is_closed_ || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
    is_closed_ = true;
    // The ring is unmapped and the region dropped under lock_, and watchers are told before the
    // port is closed outside the lock.
    mapping_ = base::WritableSharedMapping();
    region_ = base::UnsafeSharedRegion();
    watchers_.NotifyClosed();
    if (transferred_) return QUIB_RESULT_OK;
  }
  node_controller_->ClosePort(control_port_);
  return QUIB_RESULT_OK;
}

QuibHandleSignalsState DataPipeDispatcher::GetHandleSignalsState() const {
  base::AutoLock lock(lock_);
  return GetHandleSignalsStateNoLock();
}

// Add receives the current signals so the watcher starts from them.
QuibResult DataPipeDispatcher::AddWatcherRef(WatcherDispatcher* watcher, uint64_t context) {
  base::AutoLock lock(lock_);
  if (is_closed_ || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
  return watchers_.Add(watcher, context, GetHandleSignalsStateNoLock());
}

QuibResult DataPipeDispatcher::RemoveWatcherRef(WatcherDispatcher* watcher, uint64_t context) {
  base::AutoLock lock(lock_);
  if (is_closed_ || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
  return watchers_.Remove(watcher, context);
}

// One port, the control port, and one handle, the ring's region, match what EndSerialize writes
// and ReadSerializedEnd demands.
void DataPipeDispatcher::StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                                        uint32_t* num_platform_handles) {
  *num_bytes = kSerializedSize;
  *num_ports = 1;
  *num_platform_handles = 1;
}

bool DataPipeDispatcher::EndSerialize(void* destination, ports::PortName* ports,
                                      PlatformHandle* platform_handles) {
  base::AutoLock lock(lock_);
  auto* bytes = static_cast<uint8_t*>(destination);
  // Zeroing first gives any byte not covered by a field a fixed value.
  std::memset(bytes, 0, kSerializedSize);
  Put(bytes, kOptionsOffset, options_);
  Put(bytes, kPipeIdOffset, pipe_id_);
  Put(bytes, kOffsetOffset, OffsetNoLock());
  Put(bytes, kCountOffset, CountNoLock());
  Put(bytes, kPeerClosedOffset, static_cast<uint8_t>(peer_closed_ ? 1 : 0));
  // The GUID is read before region_ is moved out below, after which region_ is empty.
  Put(bytes, kGuidHighOffset, region_.GetGuid().high());
  Put(bytes, kGuidLowOffset, region_.GetGuid().low());
  ports[0] = control_port_.name();
  base::SharedMemoryRegion region =
      base::UnsafeSharedRegion::TakeHandleForSerialization(std::move(region_));
  platform_handles[0] = PlatformHandle(region.PassHandle());
  return platform_handles[0].is_valid();
}

bool DataPipeDispatcher::BeginTransit() {
  base::AutoLock lock(lock_);
  if (in_transit_) return false;
  // An end in a two-phase operation cannot travel.
  in_transit_ = !InTwoPhaseOperationNoLock();
  return in_transit_;
}

void DataPipeDispatcher::CompleteTransitAndClose() {
  // The observer is detached first, outside lock_, so later status changes of the port no longer
  // reach this end.
  node_controller_->SetPortObserver(control_port_, nullptr);
  base::AutoLock lock(lock_);
  in_transit_ = false;
  // transferred_ makes OnPortStatusChanged return at once, and with is_closed_ set a later Close
  // is refused.
  transferred_ = true;
  is_closed_ = true;
  mapping_ = base::WritableSharedMapping();
  region_ = base::UnsafeSharedRegion();
  // The control port travels with the message.
  watchers_.NotifyClosed();
}

void DataPipeDispatcher::OnPortStatusChanged() {
  base::AutoLock lock(lock_);
  if (is_closed_ || transferred_) return;
  UpdateSignalsStateNoLock();
}

void DataPipeDispatcher::UpdateSignalsStateNoLock() {
  const bool was_peer_closed = peer_closed_;
  const bool was_peer_remote = peer_remote_;
  const uint32_t old_count = CountNoLock();

  // If the port's status cannot be read, or the port no longer receives messages, the peer counts
  // as closed; peer_closed_ is never cleared here.
  ports::PortStatus status;
  const bool has_status =
      node_controller_->node()->GetStatus(control_port_, &status) == ports::kPortsOk;
  peer_remote_ = has_status && status.peer_remote;
  if (!has_status || !status.receiving_messages) {
    peer_closed_ = true;
  } else if (status.has_messages && !in_transit_) {
    ReceiveControlMessagesNoLock();
  }

  // Example from the test: an announcement of 100 moves the count from 0 to 100, so the consumer
  // marks new data and watchers see READABLE. A pass that changes none of peer-closed, peer-remote
  // or count notifies no one.
  if (CountNoLock() != old_count) OnCountChangedNoLock();
  if (peer_closed_ == was_peer_closed && peer_remote_ == was_peer_remote &&
      CountNoLock() == old_count) {
    return;
  }
  NotifySignalsChangedNoLock();
}

void DataPipeDispatcher::ReceiveControlMessagesNoLock() {
  // Drains the port until it is empty, errors, yields a malformed or unexpected message, or an
  // announcement is refused. An error or a bad message sets peer_closed_ here and leaves later
  // messages queued.
  for (;;) {
    std::unique_ptr<ports::UserMessageEvent> message;
    // Once the last message of a closed peer is taken, the port answers
    // with an error.
    if (node_controller_->node()->GetMessage(control_port_, &message) != ports::kPortsOk) {
      peer_closed_ = true;
      return;
    }
    if (message == nullptr) return;
    const std::optional<ControlMessage> control = ParseControlMessage(*message);
    if (!control.has_value() || control->command != static_cast<uint32_t>(ExpectedCommand())) {
      peer_closed_ = true;
      return;
    }
    // The trace event is built only while the ipc category is enabled.
    if (IpcCategory()->state() != 0) {
      base::TraceLog::AddTraceEvent(base::TraceLog::kPhaseInstant, IpcCategory(),
                                    ReceivedTraceEventName(), nullptr, 0, 0,
                                    static_cast<int32_t>(base::PlatformThread::CurrentId()),
                                    base::MonotonicTime::Now(), nullptr, 0);
    }
    // A refused announcement ends the drain; the consumer's version has already marked the peer
    // closed.
    if (!AddAnnouncedBytesNoLock(control->num_bytes)) return;
  }
}

void DataPipeDispatcher::NotifySignalsChangedNoLock() {
  // Sends the current signals to the registered watchers; callers hold lock_.
  watchers_.NotifyState(GetHandleSignalsStateNoLock());
}

}  // namespace quib
