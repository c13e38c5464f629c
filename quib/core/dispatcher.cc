// The defaults of the dispatcher interface and the rebuilding of received
// dispatchers by kind.

#include "quib/core/dispatcher.h"

#include <utility>

#include "base/logging/logging.h"
#include "quib/core/data_pipe_consumer_dispatcher.h"
#include "quib/core/data_pipe_producer_dispatcher.h"
#include "quib/core/message_pipe_dispatcher.h"
#include "quib/core/platform_handle_dispatcher.h"
#include "quib/core/shared_buffer_dispatcher.h"

namespace quib {

// static
base::RefPtr<Dispatcher> Dispatcher::Deserialize(Type type, [[maybe_unused]] const void* bytes,
                                                 [[maybe_unused]] size_t num_bytes,
                                                 [[maybe_unused]] const ports::PortName* ports,
                                                 [[maybe_unused]] size_t num_ports,
                                                 [[maybe_unused]] PlatformHandle* platform_handles,
                                                 [[maybe_unused]] size_t num_platform_handles) {
  // Chooses the rebuilder by the kind read from the serialized header. Each case passes all six
  // arguments on unchanged, so the sizes of the byte, port and handle arrays are checked, if at
  // all, by that kind's own Deserialize. For example, a header carrying 4 reaches
  // SharedBufferDispatcher::Deserialize.
  switch (type) {
    case Type::kMessagePipe:
      return MessagePipeDispatcher::Deserialize(bytes, num_bytes, ports, num_ports,
                                                platform_handles, num_platform_handles);
    case Type::kDataPipeProducer:
      return DataPipeProducerDispatcher::Deserialize(bytes, num_bytes, ports, num_ports,
                                                     platform_handles, num_platform_handles);
    case Type::kDataPipeConsumer:
      return DataPipeConsumerDispatcher::Deserialize(bytes, num_bytes, ports, num_ports,
                                                     platform_handles, num_platform_handles);
    case Type::kSharedBuffer:
      return SharedBufferDispatcher::Deserialize(bytes, num_bytes, ports, num_ports,
                                                 platform_handles, num_platform_handles);
    case Type::kPlatformHandle:
      return PlatformHandleDispatcher::Deserialize(bytes, num_bytes, ports, num_ports,
                                                   platform_handles, num_platform_handles);
    // Reached for kUnknown, kWatcher and kInvitation, which no case names, and for any other value
    // a received header may hold; the caller gets null.
    default:
      LOG(ERROR) << "Deserializing invalid dispatcher type.";
      return nullptr;
  }
}

// The refusing defaults return QUIB_RESULT_INVALID_ARGUMENT and write nothing through their
// out-parameters, so a caller must not read those after a refusal. A kind succeeds only for the
// operations it overrides.
QuibResult Dispatcher::WatchDispatcher(base::RefPtr<Dispatcher> /*dispatcher*/,
                                       QuibHandleSignals /*signals*/,
                                       QuibTriggerCondition /*condition*/, uint64_t /*context*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

QuibResult Dispatcher::CancelWatch(uint64_t /*context*/) { return QUIB_RESULT_INVALID_ARGUMENT; }

// Leaves *num_blocking_events as the caller set it, so a count read after this refusal is the
// caller's own input.
QuibResult Dispatcher::Arm(uint32_t* /*num_blocking_events*/, QuibTrapEvent* /*blocking_events*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

// The message is moved into the by-value parameter and destroyed with it when this call ends, so a
// refused write still consumes the message.
QuibResult Dispatcher::WriteMessage(std::unique_ptr<ports::UserMessageEvent> /*message*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

// *message stays as passed in; a caller that checks only the pointer after a refusal sees its own
// old value.
QuibResult Dispatcher::ReadMessage(std::unique_ptr<ports::UserMessageEvent>* /*message*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

QuibResult Dispatcher::DuplicateBufferHandle(const QuibDuplicateBufferHandleOptions* /*options*/,
                                             base::RefPtr<Dispatcher>* /*new_dispatcher*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

QuibResult Dispatcher::MapBuffer(uint64_t /*offset*/, uint64_t /*num_bytes*/,
                                 std::unique_ptr<SharedBufferMapping>* /*mapping*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

QuibResult Dispatcher::GetBufferInfo(QuibSharedBufferInfo* /*info*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

// *num_bytes is not changed: a request of 64 bytes still reads 64 after the refusal, with no data
// copied.
QuibResult Dispatcher::ReadData(uint32_t /*flags*/, void* /*elements*/, uint32_t* /*num_bytes*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

QuibResult Dispatcher::BeginReadData(const void** /*buffer*/, uint32_t* /*buffer_num_bytes*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

QuibResult Dispatcher::EndReadData(uint32_t /*num_bytes_read*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

QuibResult Dispatcher::WriteData(const void* /*elements*/, uint32_t* /*num_bytes*/,
                                 uint32_t /*flags*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

QuibResult Dispatcher::BeginWriteData(void** /*buffer*/, uint32_t* /*buffer_num_bytes*/,
                                      uint32_t /*flags*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

QuibResult Dispatcher::EndWriteData(uint32_t /*num_bytes_written*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

QuibResult Dispatcher::AttachMessagePipe(std::string_view /*name*/,
                                         ports::PortRef /*remote_peer_port*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

QuibResult Dispatcher::ExtractMessagePipe(std::string_view /*name*/, QuibHandle* /*handle*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

// Quotas are refused on every kind that does not override them, and QueryQuota leaves *limit and
// *usage unwritten.
QuibResult Dispatcher::SetQuota(QuibQuotaType /*type*/, uint64_t /*limit*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

QuibResult Dispatcher::QueryQuota(QuibQuotaType /*type*/, uint64_t* /*limit*/,
                                  uint64_t* /*usage*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

// Both members are zero, so no signal bit is reported for this handle.
QuibHandleSignalsState Dispatcher::GetHandleSignalsState() const { return {0, 0}; }

// Refusing here keeps a kind without its own override out of a trap's watch set. RemoveWatcherRef
// refuses alike, so such a kind never has a reference to undo.
QuibResult Dispatcher::AddWatcherRef(WatcherDispatcher* /*watcher*/, uint64_t /*context*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

QuibResult Dispatcher::RemoveWatcherRef(WatcherDispatcher* /*watcher*/, uint64_t /*context*/) {
  return QUIB_RESULT_INVALID_ARGUMENT;
}

// Reports zero bytes, ports and handles, so a caller sizing a message reserves no room for this
// dispatcher. All three pointers are written, so none may be null.
void Dispatcher::StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                                uint32_t* num_platform_handles) {
  *num_bytes = 0;
  *num_ports = 0;
  *num_platform_handles = 0;
}

bool Dispatcher::EndSerialize(void* /*destination*/, ports::PortName* /*ports*/,
                              PlatformHandle* /*platform_handles*/) {
  LOG(ERROR) << "Attempting to serialize a non-transferrable dispatcher.";
  return true;
}

bool Dispatcher::BeginTransit() { return false; }

// Empty, as is CancelTransit: with BeginTransit false, the handle table has no transit of a
// default kind to finish or undo.
void Dispatcher::CompleteTransitAndClose() {}

void Dispatcher::CancelTransit() {}

}  // namespace quib
