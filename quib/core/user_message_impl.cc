// User messages: states, serialization of attached dispatchers, and the
// "QuibMessages" memory-dump provider.

#include "quib/core/user_message_impl.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/debug/dump_without_crashing.h"
#include "base/time/time.h"
#include "base/trace_event/memory_allocator_dump.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/memory_dump_provider.h"
#include "base/trace_event/process_memory_dump.h"
#include "quib/core/configuration.h"
#include "quib/core/core.h"
#include "quib/core/node_channel.h"

namespace quib {
namespace {

using internal::DispatcherHeader;
using internal::MessageHeader;

// Room for the user payload that a first serialization leaves at least.
constexpr size_t kMinUserPayloadCapacity = 128;
// A too-large message is reported at most this often.
constexpr int64_t kTooLargeReportIntervalMicroseconds = 300000000;

// Live UserMessageImpl objects: the constructor adds one and the destructor takes one away. The
// count is only reported, so relaxed ordering is enough.
std::atomic<uint64_t> g_live_messages{0};

// Reports the live-message count as "object_count" under the allocator dump "quib/messages".
class MessageMemoryDumpProvider : public base::MemoryDumpProvider {
 public:
  bool OnMemoryDump(const base::MemoryDumpArgs& /*args*/, base::ProcessMemoryDump* dump) override {
    dump->CreateAllocatorDump("quib/messages")
        ->AddScalar("object_count", "objects", g_live_messages.load(std::memory_order_relaxed));
    return true;
  }
};

// Registered when the first message of the process is made; never freed.
void EnsureMemoryDumpProviderRegistered() {
  // A function-local static runs its initializer once, even under concurrent first calls, so the
  // provider is registered only once. It is never deleted, so it outlives its registration.
  static MessageMemoryDumpProvider* const provider = [] {
    auto* created = new MessageMemoryDumpProvider();
    base::MemoryDumpManager::GetInstance()->RegisterDumpProvider(created, "QuibMessages", nullptr);
    return created;
  }();
  (void)provider;
}

// What the dispatchers being laid out need.
struct DispatcherSizes {
  // Filled by one dispatcher's StartSerialize; EndSerialize must then write exactly this many
  // bytes, ports and handles.
  uint32_t num_bytes = 0;
  uint32_t num_ports = 0;
  uint32_t num_platform_handles = 0;
};

// The part of an existing body that a new body keeps ahead of the
// dispatchers being added.
struct KeptBody {
  // A default-constructed KeptBody is empty; the first serialization uses it that way.
  const DispatcherHeader* headers = nullptr;
  uint32_t num_dispatchers = 0;
  const char* data = nullptr;
  size_t data_size = 0;
  size_t num_ports = 0;
  size_t num_platform_handles = 0;
};

// A new channel message for `event` holding `kept`, then `added`, then
// `payload_size` bytes of user payload (copied from `payload` when given).
// `added_handles` receives the added dispatchers' platform handles. On
// failure the event's port count is restored.
QuibResult BuildBody(ports::UserMessageEvent* event, const KeptBody& kept,
                     const std::vector<DispatcherInTransit>& added, const void* payload,
                     size_t payload_size, Channel::MessagePtr* channel_message,
                     size_t* header_offset, size_t* header_size,
                     std::vector<PlatformHandle>* added_handles) {
  // First pass: ask each added dispatcher for its sizes. The sums are 64-bit, so many 32-bit sizes
  // cannot overflow them.
  std::vector<DispatcherSizes> sizes(added.size());
  uint64_t added_bytes = 0;
  uint64_t added_ports = 0;
  uint64_t added_platform_handles = 0;
  for (size_t i = 0; i < added.size(); ++i) {
    added[i].dispatcher->StartSerialize(&sizes[i].num_bytes, &sizes[i].num_ports,
                                        &sizes[i].num_platform_handles);
    added_bytes += sizes[i].num_bytes;
    added_ports += sizes[i].num_ports;
    added_platform_handles += sizes[i].num_platform_handles;
  }
  // A frame carries at most 64 handles; more could never be delivered.
  if (kept.num_platform_handles + added_platform_handles > UserMessageImpl::kMaxPlatformHandles) {
    return QUIB_RESULT_RESOURCE_EXHAUSTED;
  }
  // Nor would a receiver take more ports than this in one message.
  if (kept.num_ports + added_ports > ports::UserMessageEvent::kMaxPorts) {
    return QUIB_RESULT_RESOURCE_EXHAUSTED;
  }
  // The header is one MessageHeader, one DispatcherHeader per dispatcher (kept and added), then
  // all dispatcher data. For example, an empty kept body and two added dispatchers of 8 and 16
  // bytes give sizeof(MessageHeader) + 2 * sizeof(DispatcherHeader) + 24.
  const uint64_t num_dispatchers = kept.num_dispatchers + added.size();
  const uint64_t new_header_size = sizeof(MessageHeader) +
                                   sizeof(DispatcherHeader) * num_dispatchers + kept.data_size +
                                   added_bytes;
  // MessageHeader stores both values as 32-bit fields, so each must fit.
  if (new_header_size > UINT32_MAX || num_dispatchers > UINT32_MAX) return QUIB_RESULT_ABORTED;

  // The port count must be set before GetSerializedSize, because the event's serialized size
  // depends on it. Added dispatchers write their ports into the slots after the kept ones. Every
  // failure path below sets the count back to kept.num_ports.
  event->ReservePorts(kept.num_ports + added_ports);
  const size_t event_size = event->GetSerializedSize();
  void* event_area = nullptr;
  // The capacity leaves room for at least kMinUserPayloadCapacity payload bytes, while the size
  // holds exactly payload_size. With payload_size 0, the capacity is event_size + header + 128 and
  // the size is event_size + header.
  Channel::MessagePtr message = NodeChannel::CreateEventMessage(
      event_size + new_header_size + std::max(payload_size, kMinUserPayloadCapacity),
      event_size + new_header_size + payload_size,
      kept.num_platform_handles + added_platform_handles, &event_area);
  if (message == nullptr) {
    event->ReservePorts(kept.num_ports);
    return QUIB_RESULT_ABORTED;
  }

  // The body starts right after the area reserved for the serialized event. FinalizeEventMessage
  // later writes the event into that area.
  char* const body = static_cast<char*>(event_area) + event_size;
  const MessageHeader message_header = {static_cast<uint32_t>(num_dispatchers),
                                        static_cast<uint32_t>(new_header_size)};
  std::memcpy(body, &message_header, sizeof(message_header));
  // Kept headers are copied first, so kept dispatchers keep their indices and added ones follow
  // them.
  auto* headers = reinterpret_cast<DispatcherHeader*>(body + sizeof(MessageHeader));
  if (kept.num_dispatchers != 0) {
    std::memcpy(headers, kept.headers, sizeof(DispatcherHeader) * kept.num_dispatchers);
  }
  // Data starts after all num_dispatchers headers, not just the kept ones. Kept data comes first,
  // so each dispatcher's data lies in header order, which is the order ExtractSerializedHandles
  // walks.
  char* data = reinterpret_cast<char*>(headers + num_dispatchers);
  if (kept.data_size != 0) std::memcpy(data, kept.data, kept.data_size);
  data += kept.data_size;

  // One slot per added handle; each dispatcher fills its own slice, starting at handle_index.
  added_handles->clear();
  added_handles->resize(added_platform_handles);
  size_t port_index = kept.num_ports;
  size_t handle_index = 0;
  for (size_t i = 0; i < added.size(); ++i) {
    const DispatcherHeader dispatcher_header = {
        static_cast<int32_t>(added[i].dispatcher->GetType()), sizes[i].num_bytes,
        sizes[i].num_ports, sizes[i].num_platform_handles};
    std::memcpy(&headers[kept.num_dispatchers + i], &dispatcher_header, sizeof(dispatcher_header));
    // Each dispatcher writes its data at `data`, its ports from port_index on, and its handles
    // from handle_index on, matching the sizes it reported.
    if (!added[i].dispatcher->EndSerialize(data, event->ports() + port_index,
                                           added_handles->data() + handle_index)) {
      // The handles still belong to their dispatchers, which stay usable.
      for (PlatformHandle& handle : *added_handles) (void)handle.Release();
      added_handles->clear();
      // Restoring the kept port count leaves the event as it was before this call.
      event->ReservePorts(kept.num_ports);
      return QUIB_RESULT_ABORTED;
    }
    data += sizes[i].num_bytes;
    port_index += sizes[i].num_ports;
    handle_index += sizes[i].num_platform_handles;
  }
  // The payload goes after all dispatcher data. On a first serialization `payload` is null, so the
  // area is left for the caller to fill through GetData's buffer.
  if (payload != nullptr && payload_size != 0) std::memcpy(data, payload, payload_size);

  *header_offset = static_cast<size_t>(body - static_cast<char*>(message->mutable_payload()));
  *header_size = static_cast<size_t>(new_header_size);
  *channel_message = std::move(message);
  return QUIB_RESULT_OK;
}

// Moves every handle out of `message`, in its order. Handle index i in the dispatcher headers
// refers to element i.
std::vector<PlatformHandle> TakePlatformHandles(Channel::Message* message) {
  std::vector<PlatformHandle> handles;
  for (PlatformHandleInTransit& in_transit : message->TakeHandles()) {
    handles.push_back(in_transit.TakeHandle());
  }
  return handles;
}

}  // namespace

// Its address tags the message type, which GetMessageAs checks.
const ports::UserMessage::TypeInfo UserMessageImpl::kUserMessageTypeInfo = {};

// Every instance counts as live and makes sure the dump provider exists.
UserMessageImpl::UserMessageImpl(ports::UserMessageEvent* message_event, bool unlimited_size)
    : ports::UserMessage(&kUserMessageTypeInfo),
      message_event_(message_event),
      unlimited_size_(unlimited_size) {
  EnsureMemoryDumpProviderRegistered();
  g_live_messages.fetch_add(1, std::memory_order_relaxed);
}

// A message with a context passes it to its destructor, if one was set, and never serializes. A
// serialized message whose handles were never extracted rebuilds them, skipping bad ones, and
// closes each valid handle. This happens only while Core exists and only for at most
// kMaxExtractedDispatchers.
UserMessageImpl::~UserMessageImpl() {
  if (HasContext()) {
    if (context_destructor_ != nullptr) context_destructor_(context_);
  } else if (IsSerialized() && has_serialized_handles_ && Core::Get() != nullptr) {
    // Handles nobody extracted die with the message.
    const uint32_t count = num_dispatchers();
    if (count <= kMaxExtractedDispatchers) {
      std::vector<QuibHandle> handles(count);
      if (ExtractSerializedHandles(ExtractBadHandlePolicy::kSkip, handles.data()) ==
          QUIB_RESULT_OK) {
        for (QuibHandle handle : handles) {
          if (handle != QUIB_HANDLE_INVALID) Core::Get()->Close(handle);
        }
      }
    }
  }
  // Handles queued by AppendData but never laid out are closed, since this message will never
  // carry them.
  ReleasePendingAttachments(/*close=*/true);
  g_live_messages.fetch_sub(1, std::memory_order_relaxed);
}

// static
std::unique_ptr<ports::UserMessageEvent> UserMessageImpl::CreateEventForNewMessage(uint32_t flags) {
  // The event starts with zero ports; the message attached to it keeps a pointer back to the
  // event.
  auto event = std::make_unique<ports::UserMessageEvent>(0);
  event->AttachMessage(std::unique_ptr<UserMessageImpl>(
      new UserMessageImpl(event.get(), (flags & kFlagUnlimitedSize) != 0)));
  return event;
}

// static
QuibResult UserMessageImpl::CreateSerializedEventMessage(
    size_t payload_size, const std::vector<DispatcherInTransit>& dispatchers,
    std::unique_ptr<ports::UserMessageEvent>* message) {
  // Flags 0, so the size limit applies. The body is laid out at once with no pending attachments,
  // so the message can be committed right away.
  std::unique_ptr<ports::UserMessageEvent> event = CreateEventForNewMessage(0);
  UserMessageImpl* impl = event->GetMessageAs<UserMessageImpl>();
  const QuibResult result = impl->SerializeFirst(dispatchers, payload_size);
  if (result != QUIB_RESULT_OK) return result;
  impl->is_committed_ = true;
  *message = std::move(event);
  return QUIB_RESULT_OK;
}

// static
std::unique_ptr<UserMessageImpl> UserMessageImpl::CreateFromChannelMessage(
    ports::UserMessageEvent* message_event, Channel::MessagePtr channel_message, void* body,
    size_t body_size) {
  // The received body is checked before any field is trusted. MessageHeader must fit, header_size
  // must not exceed body_size, and the dispatcher count must be bounded. The individual dispatcher
  // headers are bounds-checked only during extraction.
  if (body_size < sizeof(MessageHeader)) return nullptr;
  MessageHeader message_header;
  std::memcpy(&message_header, body, sizeof(message_header));
  if (message_header.header_size > body_size) return nullptr;
  if (message_header.num_dispatchers > kMaxReceivedDispatchers) return nullptr;
  std::unique_ptr<UserMessageImpl> impl(new UserMessageImpl(message_event, false));
  impl->header_offset_ = static_cast<size_t>(
      static_cast<char*>(body) - static_cast<char*>(channel_message->mutable_payload()));
  impl->header_size_ = message_header.header_size;
  // For example, with body_size 100 and header_size 40, the payload is the last 60 bytes, starting
  // 40 bytes after header_offset_.
  impl->user_payload_offset_ = impl->header_offset_ + message_header.header_size;
  impl->user_payload_size_ = body_size - message_header.header_size;
  impl->channel_message_ = std::move(channel_message);
  // Incoming handles stay in the channel message until GetData or the destructor extracts them.
  impl->has_serialized_handles_ = true;
  impl->is_committed_ = true;
  return impl;
}

// static
Channel::MessagePtr UserMessageImpl::FinalizeEventMessage(
    std::unique_ptr<ports::UserMessageEvent> message_event) {
  UserMessageImpl* impl = message_event->GetMessageAs<UserMessageImpl>();
  // Returns nullptr for a foreign message type, an uncommitted body, or a message that is not
  // serialized.
  if (impl == nullptr || !impl->is_committed_ || !impl->IsSerialized()) return nullptr;
  Channel::MessagePtr channel_message = std::move(impl->channel_message_);
  void* data = nullptr;
  size_t num_data_bytes = 0;
  // The event area at the front was sized when the body was built; the CHECK makes sure the event
  // still fits there before it is written.
  CHECK(NodeChannel::GetEventMessageData(*channel_message, &data, &num_data_bytes));
  CHECK_LE(message_event->GetSerializedSize(), num_data_bytes);
  message_event->Serialize(data);
  return channel_message;
}

// static
UserMessageImpl* UserMessageImpl::FromHandle(QuibMessageHandle handle) {
  // A message handle is the address of its UserMessageEvent; 0 stands for none.
  if (handle == 0) return nullptr;
  return reinterpret_cast<ports::UserMessageEvent*>(handle)->GetMessageAs<UserMessageImpl>();
}

// static
uint64_t UserMessageImpl::GetLiveMessageCountForTesting() {
  return g_live_messages.load(std::memory_order_relaxed);
}

// Context 0 with a serializer or destructor is invalid. Context 0 clears an existing context
// without calling its destructor. A second nonzero context is refused. A context can no longer be
// attached once the message is serialized.
QuibResult UserMessageImpl::SetContext(uint64_t context, QuibMessageContextSerializer serializer,
                                       QuibMessageContextDestructor destructor) {
  if (context == 0 && (serializer != nullptr || destructor != nullptr)) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  if (context == 0 && HasContext()) {
    context_ = 0;
    context_serializer_ = nullptr;
    context_destructor_ = nullptr;
    return QUIB_RESULT_OK;
  }
  if (context != 0 && HasContext()) return QUIB_RESULT_ALREADY_EXISTS;
  if (IsSerialized()) return QUIB_RESULT_FAILED_PRECONDITION;
  context_ = context;
  context_serializer_ = serializer;
  context_destructor_ = destructor;
  return QUIB_RESULT_OK;
}

// On NOT_FOUND, `*context` is left untouched.
QuibResult UserMessageImpl::GetContext(uint64_t* context) const {
  if (!HasContext()) return QUIB_RESULT_NOT_FOUND;
  *context = context_;
  return QUIB_RESULT_OK;
}

// The first call serializes the body together with these handles. Later calls only grow the
// payload and queue the handles, which CommitSize lays out. Once committed, only payload may be
// added.
QuibResult UserMessageImpl::AppendData(uint32_t additional_payload_size, const QuibHandle* handles,
                                       uint32_t num_handles) {
  if (HasContext()) return QUIB_RESULT_FAILED_PRECONDITION;
  // Handles attached now could never be laid out: the body is final.
  if (num_handles != 0 && is_committed_) return QUIB_RESULT_FAILED_PRECONDITION;
  std::vector<DispatcherInTransit> dispatchers;
  if (num_handles != 0) {
    const QuibResult result =
        Core::Get()->AcquireDispatchersForTransit(handles, num_handles, &dispatchers);
    if (result != QUIB_RESULT_OK) return result;
  }

  if (!IsSerialized()) {
    const QuibResult result = SerializeFirst(dispatchers, additional_payload_size);
    // On success the dispatchers now live in the body. On failure they go back to the embedder's
    // handles.
    Core::Get()->ReleaseDispatchersForTransit(dispatchers, result == QUIB_RESULT_OK);
    if (result != QUIB_RESULT_OK) return result;
  } else {
    // The payload grows in the existing channel message, up to user_payload_offset_ plus the new
    // size.
    const size_t new_payload_size = user_payload_size_ + additional_payload_size;
    if (additional_payload_size != 0 &&
        !channel_message_->ExtendPayload(user_payload_offset_ + new_payload_size)) {
      Core::Get()->ReleaseDispatchersForTransit(dispatchers, false);
      return QUIB_RESULT_RESOURCE_EXHAUSTED;
    }
    user_payload_size_ = new_payload_size;
    for (DispatcherInTransit& in_transit : dispatchers) {
      pending_handle_attachments_.push_back(std::move(in_transit));
    }
  }
  // An oversized message is not refused, only reported, and at most once per 300 seconds
  // (300000000 microseconds).
  if (!unlimited_size_ && user_payload_size_ > GetConfiguration().max_message_num_bytes) {
    base::DumpWithoutCrashing(
        FROM_HERE, base::Duration::FromMicroseconds(kTooLargeReportIntervalMicroseconds));
  }
  return QUIB_RESULT_OK;
}

QuibResult UserMessageImpl::SerializeFirst(const std::vector<DispatcherInTransit>& dispatchers,
                                           size_t additional_payload_size) {
  std::vector<PlatformHandle> platform_handles;
  Channel::MessagePtr message;
  const QuibResult result =
      BuildBody(message_event_, KeptBody{}, dispatchers, nullptr, additional_payload_size, &message,
                &header_offset_, &header_size_, &platform_handles);
  if (result != QUIB_RESULT_OK) return result;
  message->SetHandles(std::move(platform_handles));
  channel_message_ = std::move(message);
  // The payload begins right after the header that BuildBody laid out.
  user_payload_offset_ = header_offset_ + header_size_;
  user_payload_size_ = additional_payload_size;
  has_serialized_handles_ = true;
  return QUIB_RESULT_OK;
}

// Refused with a context or before serialization. Calling it again after a successful commit does
// nothing.
QuibResult UserMessageImpl::CommitSize() {
  if (HasContext() || !IsSerialized()) return QUIB_RESULT_FAILED_PRECONDITION;
  if (is_committed_) return QUIB_RESULT_OK;
  if (!pending_handle_attachments_.empty()) {
    const QuibResult result = LayOutPendingAttachments();
    if (result != QUIB_RESULT_OK) {
      // The handles go back to the embedder's table, usable.
      ReleasePendingAttachments(/*close=*/false);
      return result;
    }
  }
  is_committed_ = true;
  return QUIB_RESULT_OK;
}

QuibResult UserMessageImpl::LayOutPendingAttachments() {
  // Rebuilds the whole body, with the existing headers and data kept ahead of the pending
  // dispatchers.
  const MessageHeader* old_header = header();
  KeptBody kept;
  kept.num_dispatchers = old_header->num_dispatchers;
  kept.headers = reinterpret_cast<const DispatcherHeader*>(old_header + 1);
  kept.data = reinterpret_cast<const char*>(kept.headers + kept.num_dispatchers);
  // For example, a header_size_ of sizeof(MessageHeader) + 2 * sizeof(DispatcherHeader) + 24 with
  // two dispatchers keeps 24 bytes of data.
  kept.data_size = header_size_ - sizeof(MessageHeader) -
                   sizeof(DispatcherHeader) * static_cast<size_t>(kept.num_dispatchers);
  kept.num_ports = message_event_->num_ports();
  kept.num_platform_handles = channel_message_->NumHandlesForTransit();

  std::vector<PlatformHandle> added_handles;
  Channel::MessagePtr message;
  size_t new_header_offset = 0;
  size_t new_header_size = 0;
  // The payload is copied from the old channel message, which stays alive until it is replaced
  // below.
  const QuibResult result =
      BuildBody(message_event_, kept, pending_handle_attachments_, user_payload(),
                user_payload_size_, &message, &new_header_offset, &new_header_size, &added_handles);
  if (result != QUIB_RESULT_OK) return result;

  // Old handles go first, then the added ones, matching BuildBody's kept-then-added handle
  // indices.
  std::vector<PlatformHandle> platform_handles = TakePlatformHandles(channel_message_.get());
  for (PlatformHandle& handle : added_handles) platform_handles.push_back(std::move(handle));
  message->SetHandles(std::move(platform_handles));
  channel_message_ = std::move(message);
  header_offset_ = new_header_offset;
  header_size_ = new_header_size;
  user_payload_offset_ = header_offset_ + header_size_;

  // The dispatchers now live in the new body, so their transit ends in success.
  Core::Get()->ReleaseDispatchersForTransit(pending_handle_attachments_, true);
  pending_handle_attachments_.clear();
  return QUIB_RESULT_OK;
}

// Does nothing when nothing is pending or Core is gone. With `close` false, the handles stay open
// in the embedder's table.
void UserMessageImpl::ReleasePendingAttachments(bool close) {
  if (pending_handle_attachments_.empty() || Core::Get() == nullptr) return;
  Core::Get()->ReleaseDispatchersForTransit(pending_handle_attachments_, false);
  if (close) {
    for (const DispatcherInTransit& in_transit : pending_handle_attachments_) {
      Core::Get()->Close(in_transit.local_handle);
    }
  }
  pending_handle_attachments_.clear();
}

bool UserMessageImpl::RunSerializer() {
  if (context_serializer_ == nullptr) return false;
  // The context is cleared before the serializer runs, so the message no longer holds it while the
  // serializer fills the body. The destructor is called after the serializer, when one was set.
  const uint64_t context = context_;
  const QuibMessageContextSerializer serializer = context_serializer_;
  const QuibMessageContextDestructor destructor = context_destructor_;
  context_ = 0;
  context_serializer_ = nullptr;
  context_destructor_ = nullptr;
  serializer(ToHandle(message_event_), context);
  if (destructor != nullptr) destructor(context);
  has_serialized_handles_ = true;
  return true;
}

// Fails when there is nothing to serialize: already serialized with no context gives
// FAILED_PRECONDITION, and no serializer gives NOT_FOUND.
QuibResult UserMessageImpl::SerializeIfNecessary() {
  if (!HasContext() && IsSerialized()) return QUIB_RESULT_FAILED_PRECONDITION;
  if (!RunSerializer()) return QUIB_RESULT_NOT_FOUND;
  return QUIB_RESULT_OK;
}

// A serialized message can leave as it is. A context with no serializer, or a serializer that left
// the body unwritten, keeps the message local.
bool UserMessageImpl::WillBeRoutedExternally() {
  if (!HasContext() && IsSerialized()) return true;
  if (!RunSerializer()) return false;
  // Only a committed body can leave the node: an uncommitted one would be
  // dropped after taking its sequence number, and every later message on
  // the pipe would wait for it for ever.
  if (!IsSerialized()) return false;
  return CommitSize() == QUIB_RESULT_OK;
}

// Only a serialized message with no context has a size, and that size is its user payload.
size_t UserMessageImpl::GetSizeIfSerialized() const {
  if (HasContext() || !IsSerialized()) return 0;
  return user_payload_size_;
}

size_t UserMessageImpl::GetHeldSize() const {
  if (!IsSerialized()) return 0;
  // The buffer as allocated, header included: a sender chooses how much of
  // it `header_size` claims, not how much memory it takes.
  const Channel::Message& message = *channel_message_;
  // Capacity plus the non-payload part of the data, plus storage for the handles.
  return message.capacity() + (message.data_num_bytes() - message.payload_size()) +
         message.num_handles() * sizeof(PlatformHandle);
}

// `*num_bytes` is set even when the call fails. A non-empty payload needs both `buffer` and
// `num_bytes`.
QuibResult UserMessageImpl::GetData(bool ignore_handles, void** buffer, uint32_t* num_bytes,
                                    QuibHandle* handles, uint32_t* num_handles) {
  if (HasContext() || !IsSerialized() || !is_committed_) return QUIB_RESULT_FAILED_PRECONDITION;
  CHECK_LE(user_payload_size_, UINT32_MAX);
  if (num_bytes != nullptr) *num_bytes = static_cast<uint32_t>(user_payload_size_);
  if (user_payload_size_ != 0) {
    if (buffer == nullptr || num_bytes == nullptr) return QUIB_RESULT_RESOURCE_EXHAUSTED;
    *buffer = user_payload();
  } else if (buffer != nullptr) {
    *buffer = nullptr;
  }
  if (ignore_handles) return QUIB_RESULT_OK;

  // `*num_handles` is both the caller's capacity and the returned count. For example, a capacity
  // of 2 on a message with 3 dispatchers sets it to 3, returns RESOURCE_EXHAUSTED and extracts
  // nothing.
  const uint32_t capacity = num_handles != nullptr ? *num_handles : 0;
  const uint32_t count = num_dispatchers();
  if (num_handles != nullptr) *num_handles = count;
  if (capacity < count || count > kMaxReceivedDispatchers) return QUIB_RESULT_RESOURCE_EXHAUSTED;
  return ExtractSerializedHandles(ExtractBadHandlePolicy::kAbort, handles);
}

// Rebuilds dispatchers from the body and hands them to Core, which fills `handles`. Each
// dispatcher's data, ports and handles are consecutive slices taken in header order.
QuibResult UserMessageImpl::ExtractSerializedHandles(ExtractBadHandlePolicy policy,
                                                     QuibHandle* handles) {
  if (HasContext() || !IsSerialized()) return QUIB_RESULT_FAILED_PRECONDITION;
  if (!has_serialized_handles_) return QUIB_RESULT_NOT_FOUND;
  const uint32_t count = num_dispatchers();
  if (count > kMaxExtractedDispatchers) return QUIB_RESULT_ABORTED;
  if (count == 0) return QUIB_RESULT_OK;
  // The flag is cleared before the bounds checks, so even an aborted extraction is not tried
  // again; a later call gets NOT_FOUND.
  has_serialized_handles_ = false;
  const uint64_t headers_end = sizeof(MessageHeader) + sizeof(DispatcherHeader) * uint64_t{count};
  if (header_size_ < headers_end) return QUIB_RESULT_ABORTED;

  std::vector<PlatformHandle> platform_handles = TakePlatformHandles(channel_message_.get());
  const char* const body = reinterpret_cast<const char*>(header());
  const auto* headers = reinterpret_cast<const DispatcherHeader*>(body + sizeof(MessageHeader));
  std::vector<DispatcherInTransit> dispatchers(count);
  uint64_t data_offset = headers_end;
  uint64_t port_index = 0;
  uint64_t handle_index = 0;
  // On abort, every dispatcher already rebuilt is closed, so none survives without a handle.
  auto close_rebuilt = [&dispatchers] {
    for (DispatcherInTransit& in_transit : dispatchers) {
      if (in_transit.dispatcher != nullptr) in_transit.dispatcher->Close();
    }
  };
  for (uint32_t i = 0; i < count; ++i) {
    DispatcherHeader dispatcher_header;
    std::memcpy(&dispatcher_header, &headers[i], sizeof(dispatcher_header));
    // 64-bit sums of 32-bit fields cannot overflow.
    const uint64_t data_end = data_offset + dispatcher_header.num_bytes;
    const uint64_t ports_end = port_index + dispatcher_header.num_ports;
    const uint64_t handles_end = handle_index + dispatcher_header.num_platform_handles;
    // Each slice must lie within the header, the event's ports and the handles taken; otherwise
    // everything rebuilt so far is closed.
    if (data_end > header_size_ || ports_end > message_event_->num_ports() ||
        handles_end > platform_handles.size()) {
      close_rebuilt();
      return QUIB_RESULT_ABORTED;
    }
    dispatchers[i].dispatcher = Dispatcher::Deserialize(
        static_cast<Dispatcher::Type>(dispatcher_header.type), body + data_offset,
        dispatcher_header.num_bytes, message_event_->ports() + port_index,
        dispatcher_header.num_ports, platform_handles.data() + handle_index,
        dispatcher_header.num_platform_handles);
    // With kSkip, a dispatcher that fails to deserialize leaves a null entry and the walk goes on.
    // With kAbort, the whole extraction fails.
    if (dispatchers[i].dispatcher == nullptr && policy == ExtractBadHandlePolicy::kAbort) {
      close_rebuilt();
      return QUIB_RESULT_ABORTED;
    }
    data_offset = data_end;
    port_index = ports_end;
    handle_index = handles_end;
  }
  if (!Core::Get()->AddDispatchersFromTransit(dispatchers, handles)) return QUIB_RESULT_ABORTED;
  return QUIB_RESULT_OK;
}

uint32_t UserMessageImpl::num_dispatchers() const {
  // An unserialized message has no body and so no dispatchers.
  if (!IsSerialized()) return 0;
  return header()->num_dispatchers;
}

MessageHeader* UserMessageImpl::header() const {
  // The body sits at header_offset_ inside the channel message payload; the channel message must
  // exist.
  return reinterpret_cast<MessageHeader*>(static_cast<char*>(channel_message_->mutable_payload()) +
                                          header_offset_);
}

void* UserMessageImpl::user_payload() const {
  // Null until the message is serialized.
  if (!IsSerialized()) return nullptr;
  return static_cast<char*>(channel_message_->mutable_payload()) + user_payload_offset_;
}

}  // namespace quib
