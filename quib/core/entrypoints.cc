// The entries of the function table. Each looks its handle up in the
// process-wide core; the entries that can close dispatchers, change signals
// or move handles run inside a request context.

#include "quib/core/entrypoints.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "base/check.h"
#include "base/feature_list/feature_list.h"
#include "base/feature_list/field_trial.h"
#include "base/functional/bind.h"
#include "base/immediate_crash.h"
#include "base/logging/log_settings.h"
#include "base/memory/exit_callback_registry.h"
#include "base/message_loop/message_pump.h"
#include "base/process/process_command_line.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "quib/core/configuration.h"
#include "quib/core/core.h"
#include "quib/core/request_context.h"
#include "quib/core/user_message_impl.h"

namespace quib {
namespace {

// What a running IPC system holds: the exit callbacks registered while it
// runs, and its one thread.
struct IpcSupport {
  base::ExitCallbackRegistry exit_callbacks;
  base::Thread io_thread{"Quib IPC"};
};

// Read and replaced only by QuibInitialize and QuibShutdown, which the
// embedder calls from one thread at a time.
constinit IpcSupport* g_ipc_support = nullptr;
// Set by the first QuibInitialize of the process, never cleared.
constinit bool g_base_set_up = false;

// The field-trial list the library put in place; destroyed at process exit.
std::unique_ptr<base::FieldTrialList>& ProcessFieldTrialList() {
  static std::unique_ptr<base::FieldTrialList> list;
  return list;
}

std::string SwitchValue(const char* name) {
  return base::ProcessCommandLine::ForCurrentProcess()->GetSwitchValueAscii(name);
}

void SetUpFoundation() {
  base::ProcessCommandLine::Init();
  base::InitLogging({base::kLogToDebugger | base::kLogToStderr, nullptr});
  base::SetLogItems(true, true, true, true);
  ProcessFieldTrialList().reset();
  // A list made elsewhere in this module is replaced as well.
  delete base::FieldTrialList::GetInstance();
  ProcessFieldTrialList() = std::make_unique<base::FieldTrialList>();
  base::FeatureList::InitializeInstance(SwitchValue("enable-features"),
                                        SwitchValue("disable-features"));
}

// True when the record is given and shorter than its two leading fields.
bool IsShortOptions(const void* options) {
  return options != nullptr && static_cast<const QuibOptionsHeader*>(options)->struct_size < 8;
}

Core* GetCore() { return Core::Get(); }

QuibResult QuibInitialize(const QuibInitializeOptions* options) {
  if (g_ipc_support != nullptr) return QUIB_RESULT_FAILED_PRECONDITION;
  const uint32_t flags = options == nullptr ? 0 : options->flags;
  const bool load_only = (flags & QUIB_INITIALIZE_FLAG_LOAD_ONLY) != 0;

  const bool set_up_now = !g_base_set_up;
  if (set_up_now) {
    g_base_set_up = true;
    SetUpFoundation();
  }
  if (load_only) return set_up_now ? QUIB_RESULT_OK : QUIB_RESULT_ALREADY_EXISTS;

  Configuration configuration;
  configuration.is_broker_process = (flags & QUIB_INITIALIZE_FLAG_AS_BROKER) != 0;
  configuration.force_direct_shared_memory_allocation =
      (flags & QUIB_INITIALIZE_FLAG_FORCE_DIRECT_SHARED_MEMORY_ALLOCATION) != 0;
  internal::SetConfiguration(configuration);

  // An earlier core stays alive: dispatchers may still point into it.
  Core::Set(new Core());

  auto support = std::make_unique<IpcSupport>();
  support->io_thread.StartWithOptions(base::ThreadOptions(base::MessagePumpType::kIo, 0));
  GetCore()->SetIOTaskRunner(support->io_thread.task_runner());
  g_ipc_support = support.release();
  return QUIB_RESULT_OK;
}

QuibResult QuibShutdown(const QuibShutdownOptions* options) {
  if (IsShortOptions(options)) return QUIB_RESULT_INVALID_ARGUMENT;
  if (g_ipc_support == nullptr) return QUIB_RESULT_FAILED_PRECONDITION;
  std::unique_ptr<IpcSupport> support(g_ipc_support);
  g_ipc_support = nullptr;

  base::WaitableEvent may_shut_down(base::WaitableEvent::ResetPolicy::kManual,
                                    base::WaitableEvent::InitialState::kNotSignaled);
  GetCore()->RequestShutdown(
      base::BindOnce([](base::WaitableEvent* event) { event->Signal(); }, &may_shut_down));
  may_shut_down.Wait();

  // The thread stops and joins first, then the exit callbacks run.
  support->io_thread.Stop();
  support.reset();
  return QUIB_RESULT_OK;
}

// The placeholder the built table holds in the first and last slots until
// the library's copy is made.
QuibResult QuibInitializePlaceholder(const QuibInitializeOptions*) {
  return QUIB_RESULT_UNIMPLEMENTED;
}
QuibResult QuibShutdownPlaceholder(const QuibShutdownOptions*) { return QUIB_RESULT_UNIMPLEMENTED; }

int64_t QuibGetTimeTicksNow() { return base::MonotonicTime::Now().ToInternalValue(); }

QuibResult QuibClose(QuibHandle handle) {
  RequestContext request_context;
  return GetCore()->Close(handle);
}

QuibResult QuibQueryHandleSignalsState(QuibHandle handle, QuibHandleSignalsState* signals_state) {
  RequestContext request_context;
  return GetCore()->QueryHandleSignalsState(handle, signals_state);
}

QuibResult QuibCreateMessagePipe(const void*, QuibHandle* handle0, QuibHandle* handle1) {
  if (handle0 == nullptr || handle1 == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  RequestContext request_context;
  return GetCore()->CreateMessagePipe(handle0, handle1);
}

QuibResult QuibWriteMessage(QuibHandle pipe, QuibMessageHandle message, const void*) {
  RequestContext request_context;
  return GetCore()->WriteMessage(pipe, message);
}

QuibResult QuibReadMessage(QuibHandle pipe, const void*, QuibMessageHandle* message) {
  RequestContext request_context;
  return GetCore()->ReadMessage(pipe, message);
}

QuibResult QuibFuseMessagePipes(QuibHandle handle0, QuibHandle handle1, const void*) {
  RequestContext request_context;
  return GetCore()->FuseMessagePipes(handle0, handle1);
}

QuibResult QuibCreateMessage(const QuibOptionsHeader* options, QuibMessageHandle* message) {
  if (IsShortOptions(options) || message == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  const uint32_t flags = options == nullptr ? 0 : options->flags;
  *message = UserMessageImpl::ToHandle(UserMessageImpl::CreateEventForNewMessage(flags).release());
  return QUIB_RESULT_OK;
}

QuibResult QuibDestroyMessage(QuibMessageHandle message) {
  if (message == 0) return QUIB_RESULT_INVALID_ARGUMENT;
  RequestContext request_context;
  delete reinterpret_cast<ports::UserMessageEvent*>(message);
  return QUIB_RESULT_OK;
}

QuibResult QuibSerializeMessage(QuibMessageHandle message, const QuibOptionsHeader* options) {
  UserMessageImpl* impl = UserMessageImpl::FromHandle(message);
  if (impl == nullptr || IsShortOptions(options)) return QUIB_RESULT_INVALID_ARGUMENT;
  RequestContext request_context;
  return impl->SerializeIfNecessary();
}

// Bit 0 of the append options: the payload size is final.
constexpr uint32_t kAppendMessageDataFlagCommitSize = 1;

QuibResult QuibAppendMessageData(QuibMessageHandle message, uint32_t additional_payload_size,
                                 const QuibHandle* handles, uint32_t num_handles,
                                 const QuibOptionsHeader* options, void** buffer,
                                 uint32_t* buffer_size) {
  UserMessageImpl* impl = UserMessageImpl::FromHandle(message);
  if (impl == nullptr || IsShortOptions(options) || (num_handles != 0 && handles == nullptr)) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  RequestContext request_context;
  QuibResult result = impl->AppendData(additional_payload_size, handles, num_handles);
  if (result != QUIB_RESULT_OK) return result;
  if (options != nullptr && (options->flags & kAppendMessageDataFlagCommitSize) != 0) {
    result = impl->CommitSize();
    if (result != QUIB_RESULT_OK) return result;
  }
  if (buffer != nullptr) *buffer = impl->user_payload();
  if (buffer_size != nullptr) {
    CHECK_LE(impl->user_payload_size(), UINT32_MAX);
    *buffer_size = static_cast<uint32_t>(impl->user_payload_size());
  }
  return QUIB_RESULT_OK;
}

// Bit 0 of the get-data options: leave the handles where they are.
constexpr uint32_t kGetMessageDataFlagIgnoreHandles = 1;

QuibResult QuibGetMessageData(QuibMessageHandle message, const QuibOptionsHeader* options,
                              void** buffer, uint32_t* num_bytes, QuibHandle* handles,
                              uint32_t* num_handles) {
  UserMessageImpl* impl = UserMessageImpl::FromHandle(message);
  if (impl == nullptr || IsShortOptions(options) ||
      (num_handles != nullptr && *num_handles != 0 && handles == nullptr)) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  RequestContext request_context;
  const bool ignore_handles =
      options != nullptr && (options->flags & kGetMessageDataFlagIgnoreHandles) != 0;
  return impl->GetData(ignore_handles, buffer, num_bytes, handles, num_handles);
}

QuibResult QuibSetMessageContext(QuibMessageHandle message, uint64_t context,
                                 QuibMessageContextSerializer serializer,
                                 QuibMessageContextDestructor destructor,
                                 const QuibOptionsHeader* options) {
  UserMessageImpl* impl = UserMessageImpl::FromHandle(message);
  if (impl == nullptr || IsShortOptions(options)) return QUIB_RESULT_INVALID_ARGUMENT;
  return impl->SetContext(context, serializer, destructor);
}

QuibResult QuibGetMessageContext(QuibMessageHandle message, const QuibOptionsHeader* options,
                                 uint64_t* context) {
  UserMessageImpl* impl = UserMessageImpl::FromHandle(message);
  if (impl == nullptr || IsShortOptions(options) || context == nullptr) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  return impl->GetContext(context);
}

QuibResult QuibNotifyBadMessage(QuibMessageHandle message, const char* error,
                                uint32_t error_num_bytes, const void*) {
  UserMessageImpl* impl = UserMessageImpl::FromHandle(message);
  if (impl == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  return GetCore()->NotifyBadMessage(
      impl->source_node(),
      std::string_view(error == nullptr ? "" : error, error == nullptr ? 0 : error_num_bytes));
}

QuibResult QuibCreateSharedBuffer(uint64_t num_bytes, const QuibOptionsHeader* options,
                                  QuibHandle* shared_buffer) {
  RequestContext request_context;
  return GetCore()->CreateSharedBuffer(num_bytes, options, shared_buffer);
}

QuibResult QuibDuplicateBufferHandle(QuibHandle handle, const QuibOptionsHeader* options,
                                     QuibHandle* new_handle) {
  RequestContext request_context;
  return GetCore()->DuplicateBufferHandle(handle, options, new_handle);
}

QuibResult QuibMapBuffer(QuibHandle handle, uint64_t offset, uint64_t num_bytes,
                         const QuibOptionsHeader* options, void** address) {
  return GetCore()->MapBuffer(handle, offset, num_bytes, options, address);
}

QuibResult QuibUnmapBuffer(void* address) { return GetCore()->UnmapBuffer(address); }

QuibResult QuibGetBufferInfo(QuibHandle handle, const QuibOptionsHeader* options,
                             QuibSharedBufferInfo* info) {
  return GetCore()->GetBufferInfo(handle, options, info);
}

// The wrap entries: once the record names an open handle, that handle is
// the core's whatever the result, a refusal included; the embedder must not
// use or close it again. One value wrapped twice is owned twice, and the
// second close stops the process.
QuibResult QuibWrapPlatformHandle(const QuibPlatformHandle* platform_handle, const void*,
                                  QuibHandle* handle) {
  return GetCore()->WrapPlatformHandle(platform_handle, handle);
}

QuibResult QuibUnwrapPlatformHandle(QuibHandle handle, const void*,
                                    QuibPlatformHandle* platform_handle) {
  return GetCore()->UnwrapPlatformHandle(handle, platform_handle);
}

QuibResult QuibWrapPlatformSharedMemoryRegion(const QuibPlatformHandle* platform_handles,
                                              uint32_t num_platform_handles, uint64_t num_bytes,
                                              const void* guid, uint32_t access_mode, const void*,
                                              QuibHandle* handle) {
  return GetCore()->WrapPlatformSharedMemoryRegion(platform_handles, num_platform_handles,
                                                   num_bytes, guid, access_mode, handle);
}

QuibResult QuibUnwrapPlatformSharedMemoryRegion(QuibHandle handle, const void*,
                                                QuibPlatformHandle* platform_handles,
                                                uint32_t* num_platform_handles, uint64_t* num_bytes,
                                                void* guid, uint32_t* access_mode) {
  RequestContext request_context;
  return GetCore()->UnwrapPlatformSharedMemoryRegion(handle, platform_handles, num_platform_handles,
                                                     num_bytes, guid, access_mode);
}

// True when the record is given with flags outside `known`.
bool HasUnknownFlags(const QuibOptionsHeader* options, uint32_t known) {
  return options != nullptr && (options->flags & ~known) != 0;
}

uint32_t FlagsOf(const QuibOptionsHeader* options) {
  return options == nullptr ? 0 : options->flags;
}

QuibResult QuibCreateDataPipe(const void* options, QuibHandle* producer, QuibHandle* consumer) {
  if (producer == nullptr || consumer == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  RequestContext request_context;
  return GetCore()->CreateDataPipe(static_cast<const QuibCreateDataPipeOptions*>(options), producer,
                                   consumer);
}

QuibResult QuibWriteData(QuibHandle producer, const void* elements, uint32_t* num_bytes,
                         const QuibOptionsHeader* options) {
  if (IsShortOptions(options) || num_bytes == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  if (HasUnknownFlags(options, QUIB_WRITE_DATA_FLAG_ALL_OR_NONE)) {
    return QUIB_RESULT_UNIMPLEMENTED;
  }
  RequestContext request_context;
  return GetCore()->WriteData(producer, elements, num_bytes, FlagsOf(options));
}

QuibResult QuibBeginWriteData(QuibHandle producer, const QuibOptionsHeader* options, void** buffer,
                              uint32_t* buffer_num_bytes) {
  if (IsShortOptions(options) || buffer == nullptr || buffer_num_bytes == nullptr) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  RequestContext request_context;
  return GetCore()->BeginWriteData(producer, buffer, buffer_num_bytes, FlagsOf(options));
}

QuibResult QuibEndWriteData(QuibHandle producer, uint32_t num_bytes_produced,
                            const QuibOptionsHeader* options) {
  if (IsShortOptions(options)) return QUIB_RESULT_INVALID_ARGUMENT;
  if (HasUnknownFlags(options, 0)) return QUIB_RESULT_UNIMPLEMENTED;
  RequestContext request_context;
  return GetCore()->EndWriteData(producer, num_bytes_produced);
}

QuibResult QuibReadData(QuibHandle consumer, const QuibOptionsHeader* options, void* elements,
                        uint32_t* num_bytes) {
  if (IsShortOptions(options) || num_bytes == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  constexpr uint32_t kKnownFlags = QUIB_READ_DATA_FLAG_ALL_OR_NONE | QUIB_READ_DATA_FLAG_DISCARD |
                                   QUIB_READ_DATA_FLAG_QUERY | QUIB_READ_DATA_FLAG_PEEK;
  if (HasUnknownFlags(options, kKnownFlags)) return QUIB_RESULT_UNIMPLEMENTED;
  RequestContext request_context;
  return GetCore()->ReadData(consumer, FlagsOf(options), elements, num_bytes);
}

QuibResult QuibBeginReadData(QuibHandle consumer, const QuibOptionsHeader* options,
                             const void** buffer, uint32_t* buffer_num_bytes) {
  if (IsShortOptions(options) || buffer == nullptr || buffer_num_bytes == nullptr) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  if (HasUnknownFlags(options, 0)) return QUIB_RESULT_UNIMPLEMENTED;
  RequestContext request_context;
  return GetCore()->BeginReadData(consumer, buffer, buffer_num_bytes);
}

QuibResult QuibEndReadData(QuibHandle consumer, uint32_t num_bytes_consumed,
                           const QuibOptionsHeader* options) {
  if (IsShortOptions(options)) return QUIB_RESULT_INVALID_ARGUMENT;
  if (HasUnknownFlags(options, 0)) return QUIB_RESULT_UNIMPLEMENTED;
  RequestContext request_context;
  return GetCore()->EndReadData(consumer, num_bytes_consumed);
}

QuibResult QuibCreateTrap(QuibTrapEventHandler handler, const QuibOptionsHeader* options,
                          QuibHandle* trap) {
  // A trap without a handler would jump to address 0 at its first event.
  if (IsShortOptions(options) || trap == nullptr || handler == nullptr) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  RequestContext request_context;
  return GetCore()->CreateTrap(handler, trap);
}

QuibResult QuibAddTrigger(QuibHandle trap, QuibHandle handle, QuibHandleSignals signals,
                          QuibTriggerCondition condition, uint64_t context,
                          const QuibOptionsHeader* options) {
  if (IsShortOptions(options)) return QUIB_RESULT_INVALID_ARGUMENT;
  RequestContext request_context;
  return GetCore()->AddTrigger(trap, handle, signals, condition, context);
}

QuibResult QuibRemoveTrigger(QuibHandle trap, uint64_t context, const QuibOptionsHeader* options) {
  if (IsShortOptions(options)) return QUIB_RESULT_INVALID_ARGUMENT;
  RequestContext request_context;
  return GetCore()->RemoveTrigger(trap, context);
}

QuibResult QuibArmTrap(QuibHandle trap, const QuibOptionsHeader* options,
                       uint32_t* num_blocking_events, QuibTrapEvent* blocking_events) {
  if (IsShortOptions(options)) return QUIB_RESULT_INVALID_ARGUMENT;
  RequestContext request_context;
  return GetCore()->ArmTrap(trap, num_blocking_events, blocking_events);
}

QuibResult QuibCreateInvitation(const QuibOptionsHeader* options, QuibHandle* invitation) {
  if (IsShortOptions(options) || invitation == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  return GetCore()->CreateInvitation(invitation);
}

// The two pipe entries of an invitation: the same checks, then `operation`
// of the core.
using InvitationPipeOperation = QuibResult (Core::*)(QuibHandle invitation, std::string_view name,
                                                     QuibHandle* message_pipe);

QuibResult RunInvitationPipeOperation(InvitationPipeOperation operation, QuibHandle invitation,
                                      const void* name, uint32_t name_num_bytes,
                                      const QuibOptionsHeader* options, QuibHandle* message_pipe) {
  if (name == nullptr || name_num_bytes == 0 || message_pipe == nullptr ||
      IsShortOptions(options)) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  RequestContext request_context;
  return (GetCore()->*operation)(
      invitation, std::string_view(static_cast<const char*>(name), name_num_bytes), message_pipe);
}

QuibResult QuibAttachMessagePipeToInvitation(QuibHandle invitation, const void* name,
                                             uint32_t name_num_bytes,
                                             const QuibOptionsHeader* options,
                                             QuibHandle* message_pipe) {
  return RunInvitationPipeOperation(&Core::AttachMessagePipeToInvitation, invitation, name,
                                    name_num_bytes, options, message_pipe);
}

QuibResult QuibExtractMessagePipeFromInvitation(QuibHandle invitation, const void* name,
                                                uint32_t name_num_bytes,
                                                const QuibOptionsHeader* options,
                                                QuibHandle* message_pipe) {
  return RunInvitationPipeOperation(&Core::ExtractMessagePipeFromInvitation, invitation, name,
                                    name_num_bytes, options, message_pipe);
}

// The result of checking a transport record: 0 when it may be used.
QuibResult CheckTransportEndpoint(const QuibInvitationTransportEndpoint* endpoint) {
  if (endpoint == nullptr || endpoint->struct_size < sizeof(QuibInvitationTransportEndpoint) ||
      endpoint->num_platform_handles < 1 || endpoint->platform_handles == nullptr) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  if (endpoint->type > QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL_ASYNC) {
    return QUIB_RESULT_UNIMPLEMENTED;
  }
  return QUIB_RESULT_OK;
}

// The transport's pipe handle, which stays the embedder's until used; null
// when the record names no handle that can carry a channel (no handle, one
// that is not open, or not an overlapped pipe end). Nothing owns the value
// before it has been looked at.
HANDLE TransportHandle(const QuibInvitationTransportEndpoint& endpoint) {
  const QuibPlatformHandle& record = endpoint.platform_handles[0];
  if (!IsChannelHandle(record)) return nullptr;
  return PlatformHandle::HandleFromValue32(static_cast<uint32_t>(record.value));
}

// Invites the process at the other end of the transport. The broker takes
// one client per process, and only one whose ID the process handle lets it
// read; any other is refused, and the invitee dropped. As with every
// channel, the invitee can make this process hold up to one frame's bound
// (about 272 MiB) for it.
QuibResult QuibSendInvitation(QuibHandle invitation, const QuibPlatformHandle* process_handle,
                              const void* transport_endpoint,
                              QuibInvitationProcessErrorHandler error_handler,
                              uint64_t error_handler_context, const void* options) {
  const auto* send_options = static_cast<const QuibSendInvitationOptions*>(options);
  if (send_options != nullptr && send_options->struct_size < sizeof(QuibSendInvitationOptions)) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  base::OwnedProcess target_process;
  if (process_handle != nullptr) {
    if (process_handle->struct_size < sizeof(QuibPlatformHandle)) {
      return QUIB_RESULT_INVALID_ARGUMENT;
    }
    if (process_handle->value != 0) {
      // The embedder keeps its own handle; ours has the same access.
      HANDLE duplicate = nullptr;
      if (!::DuplicateHandle(
              ::GetCurrentProcess(),
              PlatformHandle::HandleFromValue32(static_cast<uint32_t>(process_handle->value)),
              ::GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return QUIB_RESULT_INVALID_ARGUMENT;
      }
      target_process = base::OwnedProcess(duplicate);
    }
  }
  NodeChannel::ProcessErrorCallback process_error_callback =
      GetCore()->MakeProcessErrorCallback(error_handler, error_handler_context);
  const auto* endpoint = static_cast<const QuibInvitationTransportEndpoint*>(transport_endpoint);
  const QuibResult endpoint_result = CheckTransportEndpoint(endpoint);
  if (endpoint_result != QUIB_RESULT_OK) return endpoint_result;
  HANDLE transport = TransportHandle(*endpoint);
  if (transport == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;

  const uint32_t flags = send_options == nullptr ? 0 : send_options->flags;
  const bool isolated = (flags & QUIB_SEND_INVITATION_FLAG_ISOLATED) != 0;
  std::string_view isolated_name;
  if (isolated && send_options->isolated_connection_name != nullptr) {
    isolated_name = std::string_view(send_options->isolated_connection_name,
                                     send_options->isolated_connection_name_length);
  }
  RequestContext request_context;
  return GetCore()->SendInvitation(invitation, std::move(target_process), transport, endpoint->type,
                                   (flags & QUIB_SEND_INVITATION_FLAG_UNTRUSTED_PROCESS) != 0,
                                   isolated, isolated_name, std::move(process_error_callback));
}

// Accepts an invitation over the endpoint's pipe. A record that cannot be
// a channel (no handle, a value that is not open, an event, a file, a
// synchronous pipe) is refused with 3 at once. Over a real pipe a
// synchronous invitation (types 0 and 1) waits, as the broker handshake
// has it, until the inviter's broker host has sent its node channel's pipe:
// on an inviter that stays silent, this call waits for ever. As with every
// channel, the peer can make this process hold up to one frame's bound
// (about 272 MiB) for it.
QuibResult QuibAcceptInvitation(const void* transport_endpoint, const QuibOptionsHeader* options,
                                QuibHandle* invitation) {
  if (IsShortOptions(options) || invitation == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  const auto* endpoint = static_cast<const QuibInvitationTransportEndpoint*>(transport_endpoint);
  const QuibResult endpoint_result = CheckTransportEndpoint(endpoint);
  if (endpoint_result != QUIB_RESULT_OK) return endpoint_result;
  const uint32_t flags = options == nullptr ? 0 : options->flags;
  RequestContext request_context;
  return GetCore()->AcceptInvitation(
      TransportHandle(*endpoint), endpoint->type,
      (flags & QUIB_ACCEPT_INVITATION_FLAG_ISOLATED) != 0,
      (flags & QUIB_ACCEPT_INVITATION_FLAG_LEAK_TRANSPORT_ENDPOINT) != 0, invitation);
}

QuibResult QuibSetQuota(QuibHandle handle, QuibQuotaType type, uint64_t limit,
                        const QuibOptionsHeader* options) {
  if (IsShortOptions(options)) return QUIB_RESULT_INVALID_ARGUMENT;
  RequestContext request_context;
  return GetCore()->SetQuota(handle, type, limit);
}

QuibResult QuibQueryQuota(QuibHandle handle, QuibQuotaType type, const QuibOptionsHeader* options,
                          uint64_t* limit, uint64_t* usage) {
  if (IsShortOptions(options)) return QUIB_RESULT_INVALID_ARGUMENT;
  RequestContext request_context;
  return GetCore()->QueryQuota(handle, type, limit, usage);
}

QuibResult QuibSetDefaultProcessErrorHandler(QuibProcessErrorHandler handler, const void*) {
  return GetCore()->SetDefaultProcessErrorHandler(handler);
}

// Runs `Entry` only while a core exists: before the first QuibInitialize
// that starts the IPC system (or after a load-only one) there is none, and
// the embedder is told so instead of the process stopping.
template <auto Entry>
struct RequireCore;

template <typename... Args, QuibResult (*Entry)(Args...)>
struct RequireCore<Entry> {
  static QuibResult Call(Args... args) {
    if (GetCore() == nullptr) return QUIB_RESULT_FAILED_PRECONDITION;
    return Entry(args...);
  }
};

constexpr QuibSystemThunks kBuiltThunks = {
    kQuibSystemThunksSize,
    &QuibInitializePlaceholder,
    &QuibGetTimeTicksNow,
    &RequireCore<&QuibClose>::Call,
    &RequireCore<&QuibQueryHandleSignalsState>::Call,
    &RequireCore<&QuibCreateMessagePipe>::Call,
    &RequireCore<&QuibWriteMessage>::Call,
    &RequireCore<&QuibReadMessage>::Call,
    &RequireCore<&QuibFuseMessagePipes>::Call,
    &RequireCore<&QuibCreateMessage>::Call,
    &RequireCore<&QuibDestroyMessage>::Call,
    &RequireCore<&QuibSerializeMessage>::Call,
    &RequireCore<&QuibAppendMessageData>::Call,
    &RequireCore<&QuibGetMessageData>::Call,
    &RequireCore<&QuibSetMessageContext>::Call,
    &RequireCore<&QuibGetMessageContext>::Call,
    &RequireCore<&QuibNotifyBadMessage>::Call,
    &RequireCore<&QuibCreateDataPipe>::Call,
    &RequireCore<&QuibWriteData>::Call,
    &RequireCore<&QuibBeginWriteData>::Call,
    &RequireCore<&QuibEndWriteData>::Call,
    &RequireCore<&QuibReadData>::Call,
    &RequireCore<&QuibBeginReadData>::Call,
    &RequireCore<&QuibEndReadData>::Call,
    &RequireCore<&QuibCreateSharedBuffer>::Call,
    &RequireCore<&QuibDuplicateBufferHandle>::Call,
    &RequireCore<&QuibMapBuffer>::Call,
    &RequireCore<&QuibUnmapBuffer>::Call,
    &RequireCore<&QuibGetBufferInfo>::Call,
    &RequireCore<&QuibCreateTrap>::Call,
    &RequireCore<&QuibAddTrigger>::Call,
    &RequireCore<&QuibRemoveTrigger>::Call,
    &RequireCore<&QuibArmTrap>::Call,
    &RequireCore<&QuibWrapPlatformHandle>::Call,
    &RequireCore<&QuibUnwrapPlatformHandle>::Call,
    &RequireCore<&QuibWrapPlatformSharedMemoryRegion>::Call,
    &RequireCore<&QuibUnwrapPlatformSharedMemoryRegion>::Call,
    &RequireCore<&QuibCreateInvitation>::Call,
    &RequireCore<&QuibAttachMessagePipeToInvitation>::Call,
    &RequireCore<&QuibExtractMessagePipeFromInvitation>::Call,
    &RequireCore<&QuibSendInvitation>::Call,
    &RequireCore<&QuibAcceptInvitation>::Call,
    &RequireCore<&QuibSetQuota>::Call,
    &RequireCore<&QuibQueryQuota>::Call,
    &QuibShutdownPlaceholder,
    &RequireCore<&QuibSetDefaultProcessErrorHandler>::Call,
};

// The library's writable copy, made on the first call; its size field is 0
// until then.
constinit QuibSystemThunks g_thunks = {};

}  // namespace

void GetSystemThunks(QuibSystemThunks* thunks) {
  if (g_thunks.size == 0) {
    g_thunks = kBuiltThunks;
    g_thunks.Initialize = &QuibInitialize;
    g_thunks.Shutdown = &QuibShutdown;
  }
  uint32_t size = thunks->size;
  if (size < kQuibSystemThunksMinimumSize) base::ImmediateCrash();
  if (size > g_thunks.size) {
    thunks->size = g_thunks.size;
    size = g_thunks.size;
  }
  // The size field is copied with the entries.
  std::memcpy(thunks, &g_thunks, size);
}

}  // namespace quib
