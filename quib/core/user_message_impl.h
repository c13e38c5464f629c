// The body of a user message: the embedder's bytes and attached handles, or
// an opaque context that is serialized only when the message must leave the
// node.
//
// States: unserialized (maybe with a context) -> serialized (after the first
// append, or the context's serializer) -> committed (size final; also every
// received message). The serialized form is a channel message whose payload
// holds, after the node header, room for the ports event, then the body:
//
//   MessageHeader {u32 num_dispatchers, u32 header_size}
//   DispatcherHeader {u32 type, u32 num_bytes, u32 num_ports,
//                     u32 num_platform_handles} x num_dispatchers
//   each dispatcher's data, packed
//   the user payload, to the end
//
// `header_size` counts from the start of MessageHeader to the user payload.
// A message belongs to one thread at a time and takes no lock.

#ifndef QUIB_CORE_USER_MESSAGE_IMPL_H_
#define QUIB_CORE_USER_MESSAGE_IMPL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quib/core/channel.h"
#include "quib/core/handle_table.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/name.h"
#include "quib/core/ports/user_message.h"
#include "quib/core/system_thunks.h"
#include "quib/core/system_types.h"

namespace quib {

namespace internal {

struct MessageHeader {
  uint32_t num_dispatchers;
  uint32_t header_size;
};
static_assert(sizeof(MessageHeader) == 8);

struct DispatcherHeader {
  int32_t type;
  uint32_t num_bytes;
  uint32_t num_ports;
  uint32_t num_platform_handles;
};
static_assert(sizeof(DispatcherHeader) == 16);

}  // namespace internal

class UserMessageImpl : public ports::UserMessage {
 public:
  static const TypeInfo kUserMessageTypeInfo;

  // Flag bit 0 of QuibCreateMessage: no size limit.
  static constexpr uint32_t kFlagUnlimitedSize = 1;
  // A channel frame has at most this many handle entries.
  static constexpr size_t kMaxPlatformHandles = Channel::Message::kMaxHandles;
  // The most dispatchers a received message may announce.
  static constexpr uint32_t kMaxReceivedDispatchers = 1048576;
  // The most dispatchers a message may rebuild.
  static constexpr uint32_t kMaxExtractedDispatchers = 65535;
  // No attachment carries more than one port.
  static_assert(ports::UserMessageEvent::kMaxPorts == kMaxExtractedDispatchers);

  // How ExtractSerializedHandles treats a dispatcher it cannot rebuild.
  enum class ExtractBadHandlePolicy { kSkip = 0, kAbort = 1 };

  ~UserMessageImpl() override;

  // A new unserialized message without a context; the embedder's handle for
  // it is the event's address.
  static std::unique_ptr<ports::UserMessageEvent> CreateEventForNewMessage(uint32_t flags);
  // A new message, serialized at once with `dispatchers` (taken out of
  // their table by the caller) and `payload_size` bytes, and committed.
  static QuibResult CreateSerializedEventMessage(
      size_t payload_size, const std::vector<DispatcherInTransit>& dispatchers,
      std::unique_ptr<ports::UserMessageEvent>* message);
  // The body of a received message: `body` points `body_size` bytes into
  // `channel_message`'s payload. Null for a body that breaks the limits.
  static std::unique_ptr<UserMessageImpl> CreateFromChannelMessage(
      ports::UserMessageEvent* message_event, Channel::MessagePtr channel_message, void* body,
      size_t body_size);
  // The channel message that carries `message_event` to another node, with
  // the event written in front of the body; null for a message that is not
  // committed. Destroys the event either way.
  static Channel::MessagePtr FinalizeEventMessage(
      std::unique_ptr<ports::UserMessageEvent> message_event);

  static UserMessageImpl* FromHandle(QuibMessageHandle handle);
  static QuibMessageHandle ToHandle(ports::UserMessageEvent* message_event) {
    return reinterpret_cast<QuibMessageHandle>(message_event);
  }

  // How many messages are alive in the process.
  static uint64_t GetLiveMessageCountForTesting();

  // The embedder's operations.
  QuibResult SetContext(uint64_t context, QuibMessageContextSerializer serializer,
                        QuibMessageContextDestructor destructor);
  QuibResult GetContext(uint64_t* context) const;
  QuibResult AppendData(uint32_t additional_payload_size, const QuibHandle* handles,
                        uint32_t num_handles);
  QuibResult CommitSize();
  QuibResult SerializeIfNecessary();
  QuibResult GetData(bool ignore_handles, void** buffer, uint32_t* num_bytes, QuibHandle* handles,
                     uint32_t* num_handles);
  QuibResult ExtractSerializedHandles(ExtractBadHandlePolicy policy, QuibHandle* handles);

  // ports::UserMessage:
  bool WillBeRoutedExternally() override;
  size_t GetSizeIfSerialized() const override;
  // The whole serialized frame, whatever its header claims of it.
  size_t GetHeldSize() const override;

  bool HasContext() const { return context_ != 0; }
  bool IsSerialized() const { return channel_message_ != nullptr; }
  bool IsCommitted() const { return is_committed_; }
  uint32_t num_dispatchers() const;
  void* user_payload() const;
  size_t user_payload_size() const { return user_payload_size_; }
  const ports::NodeName& source_node() const { return source_node_; }
  void set_source_node(const ports::NodeName& node) { source_node_ = node; }

 private:
  // The result of laying dispatchers out.
  struct Layout;

  UserMessageImpl(ports::UserMessageEvent* message_event, bool unlimited_size);

  // Runs the context's serializer; true when it ran.
  bool RunSerializer();
  // The first serialization: lays out `dispatchers` and room for
  // `additional_payload_size` bytes.
  QuibResult SerializeFirst(const std::vector<DispatcherInTransit>& dispatchers,
                            size_t additional_payload_size);
  // Lays out the old dispatchers and the pending ones in one new body.
  QuibResult LayOutPendingAttachments();
  // Cancels the pending attachments' transit; with `close`, closes them too.
  void ReleasePendingAttachments(bool close);
  internal::MessageHeader* header() const;

  ports::UserMessageEvent* const message_event_;
  uint64_t context_ = 0;
  QuibMessageContextSerializer context_serializer_ = nullptr;
  QuibMessageContextDestructor context_destructor_ = nullptr;
  Channel::MessagePtr channel_message_;
  const bool unlimited_size_;
  bool has_serialized_handles_ = false;
  bool is_committed_ = false;
  // Offsets into the channel message's payload: the buffer may move as the
  // payload grows.
  size_t header_offset_ = 0;
  size_t header_size_ = 0;
  size_t user_payload_offset_ = 0;
  size_t user_payload_size_ = 0;
  std::vector<DispatcherInTransit> pending_handle_attachments_;
  ports::NodeName source_node_;
};

}  // namespace quib

#endif  // QUIB_CORE_USER_MESSAGE_IMPL_H_
