// The core.

#include "quib/core/core.h"

#include <winternl.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/logging/logging.h"
#include "base/memory/shared_memory/shared_memory_region.h"
#include "base/memory/shared_memory/unsafe_shared_region.h"
#include "base/memory/shared_memory/writable_shared_region.h"
#include "base/random/random.h"
#include "base/trace_event/memory_dump_manager.h"
#include "quib/core/configuration.h"
#include "quib/core/data_pipe_consumer_dispatcher.h"
#include "quib/core/data_pipe_producer_dispatcher.h"
#include "quib/core/invitation_dispatcher.h"
#include "quib/core/message_pipe_dispatcher.h"
#include "quib/core/platform_handle_dispatcher.h"
#include "quib/core/user_message_impl.h"
#include "quib/core/watcher_dispatcher.h"

namespace quib {
namespace {

// The process's single Core pointer. Set stores it with release order and Get loads it with
// acquire order, so a thread that reads a non-null pointer also sees every write made to that Core
// before it was published.
std::atomic<Core*> g_core{nullptr};

// The name the one pipe of an isolated accepted invitation is attached
// under.
constexpr char kIsolatedInvitationPipeName[4] = {0, 0, 0, 0};

// Connection parameters over `transport`, a pipe end of `type`.
ConnectionParams MakeConnectionParams(HANDLE transport, QuibInvitationTransportType type) {
  // The transport is wrapped once here and moved into whichever endpoint is built, so from this
  // point the returned ConnectionParams carries it.
  PlatformHandle handle{base::OwnedHandle(transport)};
  // A server-type transport gives params with only the server endpoint set and is_async left
  // false, because the async flag is set only on the connected-endpoint branch below.
  if (type == QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL_SERVER) {
    return ConnectionParams(PlatformChannelServerEndpoint(std::move(handle)));
  }
  ConnectionParams params{PlatformChannelEndpoint(std::move(handle))};
  // Of the connected types, only CHANNEL_ASYNC sets the flag; a plain CHANNEL transport leaves
  // is_async false.
  params.set_is_async(type == QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL_ASYNC);
  return params;
}

// Runs an embedder's handler with a text, as the table's record.
void RunInvitationErrorHandler(QuibInvitationProcessErrorHandler handler, uint64_t context,
                               const std::string& error) {
  // An empty message is passed as a null pointer with length zero, not as a pointer to an empty
  // string, and the context given at bind time goes back to the embedder unchanged.
  const QuibProcessErrorDetails details = {sizeof(QuibProcessErrorDetails),
                                           static_cast<uint32_t>(error.size()),
                                           error.empty() ? nullptr : error.c_str(), 0};
  handler(context, &details);
}

// Unlike the invitation variant, this always passes error.c_str(), so the text pointer is non-null
// even when the message is empty.
void RunDefaultErrorHandler(QuibProcessErrorHandler handler, const std::string& error) {
  const QuibProcessErrorDetails details = {sizeof(QuibProcessErrorDetails),
                                           static_cast<uint32_t>(error.size()), error.c_str(), 0};
  handler(&details);
}

}  // namespace

// Three conditions must all hold: the record is at least as large as the full struct, its type is
// the Windows handle type, and its value converts to a handle that IsHandleValid accepts.
// NamesClosablePlatformHandle and the wrap calls below build on this check.
bool NamesPlatformHandle(const QuibPlatformHandle& record) {
  return record.struct_size >= sizeof(QuibPlatformHandle) &&
         record.type == QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE &&
         base::OwnedHandle::IsHandleValid(
             PlatformHandle::HandleFromValue32(static_cast<uint32_t>(record.value)));
}

// NamesPlatformHandle must pass before any range check, so a record that is too short or of the
// wrong type fails early.
bool NamesClosablePlatformHandle(const QuibPlatformHandle& record) {
  if (!NamesPlatformHandle(record)) return false;
  // Handle values of a process are small positive numbers; pseudo handles
  // (the current thread, its tokens) are negative and cannot be closed.
  if (record.value == 0 || record.value > INT32_MAX) return false;
  // The flags start at zero, so only what GetHandleInformation writes is tested afterwards.
  DWORD flags = 0;
  const HANDLE handle = PlatformHandle::HandleFromValue32(static_cast<uint32_t>(record.value));
  // If the handle is not open in this process the call fails, and such a value is reported as not
  // closable.
  if (!::GetHandleInformation(handle, &flags)) return false;
  // A handle marked protect-from-close is refused. Every other open handle passes, so a wrapper
  // can close it later.
  return (flags & HANDLE_FLAG_PROTECT_FROM_CLOSE) == 0;
}

// A channel handle must be closable, refer to a pipe, and have been opened for overlapped I/O. If
// its file mode carries either synchronous-I/O flag, it was opened for synchronous access and is
// refused.
bool IsChannelHandle(const QuibPlatformHandle& record) {
  if (!NamesClosablePlatformHandle(record)) return false;
  const HANDLE handle = PlatformHandle::HandleFromValue32(static_cast<uint32_t>(record.value));
  if (::GetFileType(handle) != FILE_TYPE_PIPE) return false;
  // The status block and mode record start zeroed. Only mode.Mode is read, and only after the
  // query reports success.
  IO_STATUS_BLOCK status = {};
  FILE_MODE_INFORMATION mode = {};
  // A failed mode query counts as "not a channel", not as an error of its own.
  if (!NT_SUCCESS(
          ::NtQueryInformationFile(handle, &status, &mode, sizeof(mode), FileModeInformation))) {
    return false;
  }
  return (mode.Mode & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) == 0;
}

// The table is created in the initializer, before it is registered as a memory-dump provider, so
// the registered pointer is already valid. The Core owns the table until its destructor hands it
// on.
Core::Core() : handles_(std::make_unique<HandleTable>()) {
  base::MemoryDumpManager::GetInstance()->RegisterDumpProvider(handles_.get(), "QuibHandleTable",
                                                               nullptr);
}

Core::~Core() {
  // The controller is posted away only when it exists and has an I/O runner. Otherwise it is
  // destroyed directly at the end of the destructor.
  if (node_controller_ != nullptr && node_controller_->io_task_runner() != nullptr) {
    base::RefPtr<base::SingleThreadTaskRunner> io_task_runner = node_controller_->io_task_runner();
    // The controller ends on its I/O thread; a task that never runs
    // destroys it with the task.
    io_task_runner->PostTask(FROM_HERE, base::BindOnce([](std::unique_ptr<NodeController>) {},
                                                       std::move(node_controller_)));
  }
  // Moving the unique_ptr hands the table to the dump manager, so this Core no longer deletes it
  // itself.
  base::MemoryDumpManager::GetInstance()->UnregisterAndDeleteDumpProviderSoon(std::move(handles_));
  // On the posted path node_controller_ is already null after the move, so this reset only
  // destroys a controller that never got an I/O runner.
  node_controller_.reset();
}

// static
Core* Core::Get() { return g_core.load(std::memory_order_acquire); }

// static
void Core::Set(Core* core) { g_core.store(core, std::memory_order_release); }

// The controller is created lazily, under its own lock, on the first call; every later call
// returns the same pointer. Callers keep the raw pointer after the lock drops, so it must stay
// alive until the Core is destroyed.
NodeController* Core::GetNodeController() {
  base::AutoLock lock(node_controller_lock_);
  if (node_controller_ == nullptr) node_controller_ = std::make_unique<NodeController>();
  return node_controller_.get();
}

// This goes through GetNodeController, so setting the runner also creates the controller if it
// does not exist yet.
void Core::SetIOTaskRunner(base::RefPtr<base::SingleThreadTaskRunner> io_task_runner) {
  GetNodeController()->SetIOTaskRunner(std::move(io_task_runner));
}

// Like SetIOTaskRunner, this creates the controller if needed before forwarding the callback.
void Core::RequestShutdown(base::OnceClosure callback) {
  GetNodeController()->RequestShutdown(std::move(callback));
}

// The table's own lock guards the insert. QUIB_HANDLE_INVALID means the table could not take the
// dispatcher; the caller still holds a reference and must close it, as AddOrClose and AddPair do.
QuibHandle Core::AddDispatcher(base::RefPtr<Dispatcher> dispatcher) {
  base::AutoLock lock(handles_->GetLock());
  return handles_->AddDispatcher(std::move(dispatcher));
}

// The table insert runs under the lock, but closing on failure runs after the lock is released. On
// failure no dispatcher got a handle, so each non-null one is closed here and the function reports
// false.
bool Core::AddDispatchersFromTransit(const std::vector<DispatcherInTransit>& dispatchers,
                                     QuibHandle* handles) {
  bool added;
  {
    base::AutoLock lock(handles_->GetLock());
    added = handles_->AddDispatchersFromTransit(dispatchers, handles);
  }
  if (added) return true;
  for (const DispatcherInTransit& in_transit : dispatchers) {
    if (in_transit.dispatcher != nullptr) in_transit.dispatcher->Close();
  }
  return false;
}

// BeginTransit may fill part of the vector before it fails. CancelTransit undoes those entries and
// clear() hands the caller an empty vector, so on any error no handle stays marked as in transit.
QuibResult Core::AcquireDispatchersForTransit(const QuibHandle* handles, size_t num_handles,
                                              std::vector<DispatcherInTransit>* dispatchers) {
  base::AutoLock lock(handles_->GetLock());
  const QuibResult result = handles_->BeginTransit(handles, num_handles, dispatchers);
  if (result != QUIB_RESULT_OK) {
    handles_->CancelTransit(*dispatchers);
    dispatchers->clear();
  }
  return result;
}

// The caller decides, once the send outcome is known, which of the table's two endings applies.
// Both run under the same table lock that AcquireDispatchersForTransit took.
void Core::ReleaseDispatchersForTransit(const std::vector<DispatcherInTransit>& dispatchers,
                                        bool in_transit) {
  base::AutoLock lock(handles_->GetLock());
  if (in_transit) {
    handles_->CompleteTransitAndClose(dispatchers);
  } else {
    handles_->CancelTransit(dispatchers);
  }
}

// A reference is returned, so the dispatcher stays alive after the lock is released even if
// another thread closes the handle meanwhile.
base::RefPtr<Dispatcher> Core::GetDispatcher(QuibHandle handle) {
  base::AutoLock lock(handles_->GetLock());
  return handles_->GetDispatcher(handle);
}

// The entry is removed under the table lock, but Close runs after the lock is released. An error
// from the table, such as an unknown handle, is returned unchanged and nothing is closed.
QuibResult Core::Close(QuibHandle handle) {
  base::RefPtr<Dispatcher> dispatcher;
  {
    base::AutoLock lock(handles_->GetLock());
    const QuibResult result = handles_->GetAndRemoveDispatcher(handle, &dispatcher);
    if (result != QUIB_RESULT_OK) return result;
  }
  dispatcher->Close();
  return QUIB_RESULT_OK;
}

QuibResult Core::QueryHandleSignalsState(QuibHandle handle, QuibHandleSignalsState* signals_state) {
  // The handle is looked up before the output pointer is checked, so a null signals_state still
  // costs one table lookup. Both cases give INVALID_ARGUMENT.
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (dispatcher == nullptr || signals_state == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  *signals_state = dispatcher->GetHandleSignalsState();
  return QUIB_RESULT_OK;
}

// Both dispatchers share one random pipe id and differ only in their endpoint index, 0 or 1. A
// failed CreatePortPair stops the process through CHECK_EQ rather than returning an error.
QuibResult Core::CreateMessagePipe(QuibHandle* handle0, QuibHandle* handle1) {
  NodeController* node_controller = GetNodeController();
  ports::PortRef port0;
  ports::PortRef port1;
  CHECK_EQ(node_controller->node()->CreatePortPair(&port0, &port1), ports::kPortsOk);
  const uint64_t pipe_id = base::RandomUint64();
  base::RefPtr<MessagePipeDispatcher> end0 =
      MessagePipeDispatcher::Create(node_controller, port0, pipe_id, 0);
  base::RefPtr<MessagePipeDispatcher> end1 =
      MessagePipeDispatcher::Create(node_controller, port1, pipe_id, 1);
  return AddPair(end0, end1, handle0, handle1);
}

// The output handles are written only when both adds succeed. If the first add fails, both
// dispatchers are closed directly. If the second fails, the first is closed through Close(handle0)
// so its table entry is removed too.
QuibResult Core::AddPair(base::RefPtr<Dispatcher> first, base::RefPtr<Dispatcher> second,
                         QuibHandle* first_handle, QuibHandle* second_handle) {
  const QuibHandle handle0 = AddDispatcher(first);
  if (handle0 == QUIB_HANDLE_INVALID) {
    first->Close();
    second->Close();
    return QUIB_RESULT_RESOURCE_EXHAUSTED;
  }
  const QuibHandle handle1 = AddDispatcher(second);
  if (handle1 == QUIB_HANDLE_INVALID) {
    Close(handle0);
    second->Close();
    return QUIB_RESULT_RESOURCE_EXHAUSTED;
  }
  *first_handle = handle0;
  *second_handle = handle1;
  return QUIB_RESULT_OK;
}

// The message handle is the address of a UserMessageEvent. The unique_ptr takes it at once, so
// every return below deletes the message, even when the pipe handle is invalid.
QuibResult Core::WriteMessage(QuibHandle pipe, QuibMessageHandle message) {
  if (message == 0) return QUIB_RESULT_INVALID_ARGUMENT;
  std::unique_ptr<ports::UserMessageEvent> event(
      reinterpret_cast<ports::UserMessageEvent*>(message));
  const UserMessageImpl* impl = event->GetMessageAs<UserMessageImpl>();
  // A message is refused when it carries no UserMessageImpl, or when it has no context and is
  // serialized but not committed. For example, a serialized message whose payload was never
  // committed gives INVALID_ARGUMENT.
  if (impl == nullptr || (!impl->HasContext() && impl->IsSerialized() && !impl->IsCommitted())) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(pipe);
  if (dispatcher == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  return dispatcher->WriteMessage(std::move(event));
}

// On success the caller receives ownership of the event as a message handle. On any failure
// *message is left untouched.
QuibResult Core::ReadMessage(QuibHandle pipe, QuibMessageHandle* message) {
  if (message == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(pipe);
  if (dispatcher == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  std::unique_ptr<ports::UserMessageEvent> event;
  const QuibResult result = dispatcher->ReadMessage(&event);
  if (result != QUIB_RESULT_OK) return result;
  *message = UserMessageImpl::ToHandle(event.release());
  return QUIB_RESULT_OK;
}

// Both entries are removed under one lock, so no other thread can use either handle between the
// two removals.
QuibResult Core::FuseMessagePipes(QuibHandle handle0, QuibHandle handle1) {
  base::RefPtr<Dispatcher> dispatcher0;
  base::RefPtr<Dispatcher> dispatcher1;
  bool valid;
  {
    base::AutoLock lock(handles_->GetLock());
    const QuibResult result0 = handles_->GetAndRemoveDispatcher(handle0, &dispatcher0);
    const QuibResult result1 = handles_->GetAndRemoveDispatcher(handle1, &dispatcher1);
    valid = result0 == QUIB_RESULT_OK && result1 == QUIB_RESULT_OK &&
            dispatcher0->GetType() == Dispatcher::Type::kMessagePipe &&
            dispatcher1->GetType() == Dispatcher::Type::kMessagePipe;
  }
  // Whatever was removed is closed. Passing one valid message pipe together with a data pipe
  // handle therefore closes both and returns INVALID_ARGUMENT.
  if (!valid) {
    if (dispatcher0 != nullptr) dispatcher0->Close();
    if (dispatcher1 != nullptr) dispatcher1->Close();
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  auto* end0 = static_cast<MessagePipeDispatcher*>(dispatcher0.get());
  auto* end1 = static_cast<MessagePipeDispatcher*>(dispatcher1.get());
  // Both handles have already left the table by this point, so a failed Fuse still leaves the
  // caller without them.
  return end0->Fuse(end1) ? QUIB_RESULT_OK : QUIB_RESULT_FAILED_PRECONDITION;
}

QuibResult Core::CreateDataPipe(const QuibCreateDataPipeOptions* options, QuibHandle* producer,
                                QuibHandle* consumer) {
  // ValidateOptions returns the normalized options, and everything below, including the capacity,
  // comes from that copy rather than from the caller's pointer.
  const std::optional<QuibCreateDataPipeOptions> used =
      DataPipeDispatcher::ValidateOptions(options);
  if (!used.has_value()) return QUIB_RESULT_INVALID_ARGUMENT;
  const uint32_t capacity = used->capacity_num_bytes;
  NodeController* node_controller = GetNodeController();
  // The new writable region is taken out as a platform region so that its handle can be re-adopted
  // below in unsafe mode.
  base::SharedMemoryRegion writable = base::WritableSharedRegion::TakeHandleForSerialization(
      node_controller->CreateSharedBuffer(capacity));
  if (!writable.IsValid()) return QUIB_RESULT_RESOURCE_EXHAUSTED;
  const base::RandomToken guid = writable.GetGuid();
  // The handle is re-taken with the same capacity and guid in unsafe mode. The duplicate lets the
  // producer and consumer regions map the same memory.
  base::UnsafeSharedRegion producer_region =
      base::UnsafeSharedRegion::FromPlatformRegion(base::SharedMemoryRegion::TakeChecked(
          writable.PassHandle(), base::SharedMemoryMode::kUnsafe, capacity, guid));
  base::UnsafeSharedRegion consumer_region = producer_region.Duplicate();
  // No ports exist yet at this point, so a failed region needs no cleanup beyond returning.
  if (!producer_region.IsValid() || !consumer_region.IsValid()) {
    return QUIB_RESULT_RESOURCE_EXHAUSTED;
  }

  ports::PortRef producer_port;
  ports::PortRef consumer_port;
  CHECK_EQ(node_controller->node()->CreatePortPair(&producer_port, &consumer_port),
           ports::kPortsOk);
  // Both ends share one random pipe id, and each end receives its own region and a copy of the
  // validated options.
  const uint64_t pipe_id = base::RandomUint64();
  base::RefPtr<DataPipeProducerDispatcher> producer_end = DataPipeProducerDispatcher::Create(
      node_controller, producer_port, std::move(producer_region), *used, pipe_id);
  base::RefPtr<DataPipeConsumerDispatcher> consumer_end = DataPipeConsumerDispatcher::Create(
      node_controller, consumer_port, std::move(consumer_region), *used, pipe_id);
  // If one Create fails, the end that was made is closed, and the port of any end that was not
  // made is closed through the controller.
  if (producer_end == nullptr || consumer_end == nullptr) {
    if (producer_end != nullptr) producer_end->Close();
    if (consumer_end != nullptr) consumer_end->Close();
    // An end that was never made leaves its port to close here.
    if (producer_end == nullptr) node_controller->ClosePort(producer_port);
    if (consumer_end == nullptr) node_controller->ClosePort(consumer_port);
    return QUIB_RESULT_RESOURCE_EXHAUSTED;
  }
  // AddPair handles the table-full case, so the ports are never closed twice here.
  return AddPair(producer_end, consumer_end, producer, consumer);
}

// These data calls only resolve the handle. Checking the handle type, the arguments and the flags
// is left to the dispatcher's method.
QuibResult Core::WriteData(QuibHandle producer, const void* elements, uint32_t* num_bytes,
                           uint32_t flags) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(producer);
  if (dispatcher == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  return dispatcher->WriteData(elements, num_bytes, flags);
}

QuibResult Core::BeginWriteData(QuibHandle producer, void** buffer, uint32_t* buffer_num_bytes,
                                uint32_t flags) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(producer);
  if (dispatcher == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  return dispatcher->BeginWriteData(buffer, buffer_num_bytes, flags);
}

QuibResult Core::EndWriteData(QuibHandle producer, uint32_t num_bytes_written) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(producer);
  if (dispatcher == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  return dispatcher->EndWriteData(num_bytes_written);
}

QuibResult Core::ReadData(QuibHandle consumer, uint32_t flags, void* elements,
                          uint32_t* num_bytes) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(consumer);
  if (dispatcher == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  return dispatcher->ReadData(flags, elements, num_bytes);
}

QuibResult Core::BeginReadData(QuibHandle consumer, const void** buffer,
                               uint32_t* buffer_num_bytes) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(consumer);
  if (dispatcher == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  return dispatcher->BeginReadData(buffer, buffer_num_bytes);
}

QuibResult Core::EndReadData(QuibHandle consumer, uint32_t num_bytes_read) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(consumer);
  if (dispatcher == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  return dispatcher->EndReadData(num_bytes_read);
}

// The trap is a WatcherDispatcher bound to the handler. If the table is full, it is closed before
// it gets a handle.
QuibResult Core::CreateTrap(QuibTrapEventHandler handler, QuibHandle* trap) {
  base::RefPtr<Dispatcher> watcher = base::MakeRefCounted<WatcherDispatcher>(handler);
  const QuibHandle handle = AddDispatcher(watcher);
  if (handle == QUIB_HANDLE_INVALID) {
    watcher->Close();
    return QUIB_RESULT_RESOURCE_EXHAUSTED;
  }
  *trap = handle;
  return QUIB_RESULT_OK;
}

// Only the trap's type is checked here; whether the watched handle can be watched is left to
// WatchDispatcher. The context given here is also the key that RemoveTrigger later uses.
QuibResult Core::AddTrigger(QuibHandle trap, QuibHandle handle, QuibHandleSignals signals,
                            QuibTriggerCondition condition, uint64_t context) {
  base::RefPtr<Dispatcher> watcher = GetDispatcher(trap);
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (watcher == nullptr || dispatcher == nullptr ||
      watcher->GetType() != Dispatcher::Type::kWatcher) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  return watcher->WatchDispatcher(std::move(dispatcher), signals, condition, context);
}

QuibResult Core::RemoveTrigger(QuibHandle trap, uint64_t context) {
  base::RefPtr<Dispatcher> watcher = GetDispatcher(trap);
  if (watcher == nullptr || watcher->GetType() != Dispatcher::Type::kWatcher) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  return watcher->CancelWatch(context);
}

// num_blocking_events is passed through unchanged, and the watcher reads and writes it.
QuibResult Core::ArmTrap(QuibHandle trap, uint32_t* num_blocking_events,
                         QuibTrapEvent* blocking_events) {
  base::RefPtr<Dispatcher> watcher = GetDispatcher(trap);
  if (watcher == nullptr || watcher->GetType() != Dispatcher::Type::kWatcher) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  return watcher->Arm(num_blocking_events, blocking_events);
}

// A null dispatcher gives INVALID_ARGUMENT, and the quota type and limit are checked by the
// dispatcher.
QuibResult Core::SetQuota(QuibHandle handle, QuibQuotaType type, uint64_t limit) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (dispatcher == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  return dispatcher->SetQuota(type, limit);
}

QuibResult Core::QueryQuota(QuibHandle handle, QuibQuotaType type, uint64_t* limit,
                            uint64_t* usage) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  // Both output pointers must be non-null before the dispatcher is asked anything.
  if (dispatcher == nullptr || limit == nullptr || usage == nullptr) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  return dispatcher->QueryQuota(type, limit, usage);
}

// The dispatcher is consumed either way: it ends in the table, or it is closed when the table is
// full.
QuibResult Core::AddOrClose(base::RefPtr<Dispatcher> dispatcher, QuibHandle* handle) {
  const QuibHandle added = AddDispatcher(dispatcher);
  if (added == QUIB_HANDLE_INVALID) {
    dispatcher->Close();
    return QUIB_RESULT_RESOURCE_EXHAUSTED;
  }
  *handle = added;
  return QUIB_RESULT_OK;
}

QuibResult Core::CreateSharedBuffer(uint64_t num_bytes, const QuibOptionsHeader* options,
                                    QuibHandle* shared_buffer) {
  if (shared_buffer == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  if (options != nullptr) {
    // The options must be 8-byte aligned and at least 4 bytes long. A struct_size of 4 passes this
    // check and skips the flags test below, so only a record large enough for the full header has
    // its flags read.
    if (reinterpret_cast<uintptr_t>(options) % alignof(uint64_t) != 0 ||
        options->struct_size < sizeof(uint32_t)) {
      return QUIB_RESULT_INVALID_ARGUMENT;
    }
    if (options->struct_size >= sizeof(QuibOptionsHeader) && options->flags != 0) {
      return QUIB_RESULT_UNIMPLEMENTED;
    }
  }
  // The sizes are checked in order: zero gives INVALID_ARGUMENT, and anything above
  // max_shared_memory_num_bytes (1 GiB by default) gives RESOURCE_EXHAUSTED before any memory is
  // created.
  if (num_bytes == 0) return QUIB_RESULT_INVALID_ARGUMENT;
  if (num_bytes > GetConfiguration().max_shared_memory_num_bytes) {
    return QUIB_RESULT_RESOURCE_EXHAUSTED;
  }
  base::SharedMemoryRegion region = base::WritableSharedRegion::TakeHandleForSerialization(
      GetNodeController()->CreateSharedBuffer(static_cast<size_t>(num_bytes)));
  if (!region.IsValid()) return QUIB_RESULT_RESOURCE_EXHAUSTED;
  const QuibResult result =
      AddOrClose(SharedBufferDispatcher::Create(std::move(region)), shared_buffer);
  // The log line is reached only from AddOrClose failing. An allocation failure returns earlier
  // and is not logged.
  if (result == QUIB_RESULT_RESOURCE_EXHAUSTED) LOG(ERROR) << "Handle table full";
  return result;
}

// The duplicate is made by the source dispatcher, and only its result decides whether a new handle
// is added.
QuibResult Core::DuplicateBufferHandle(QuibHandle handle,
                                       const QuibDuplicateBufferHandleOptions* options,
                                       QuibHandle* new_handle) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (dispatcher == nullptr || new_handle == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  base::RefPtr<Dispatcher> duplicate;
  const QuibResult duplicated = dispatcher->DuplicateBufferHandle(options, &duplicate);
  if (duplicated != QUIB_RESULT_OK) return duplicated;
  const QuibResult result = AddOrClose(std::move(duplicate), new_handle);
  if (result == QUIB_RESULT_RESOURCE_EXHAUSTED) LOG(ERROR) << "Handle table full";
  return result;
}

QuibResult Core::MapBuffer(QuibHandle handle, uint64_t offset, uint64_t num_bytes,
                           const QuibOptionsHeader* options, void** address) {
  // Unlike CreateSharedBuffer, MapBuffer requires options to cover the full header, so a 4-byte
  // record is refused here.
  if (options != nullptr && options->struct_size < sizeof(QuibOptionsHeader)) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  if (options != nullptr && options->flags != 0) return QUIB_RESULT_UNIMPLEMENTED;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (dispatcher == nullptr || address == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  std::unique_ptr<SharedBufferMapping> mapping;
  const QuibResult result = dispatcher->MapBuffer(offset, num_bytes, &mapping);
  if (result != QUIB_RESULT_OK) return result;

  // The mapping's base address becomes the key in mapping_table_, and UnmapBuffer later looks it
  // up by the same value.
  void* const base = mapping->GetBase();
  {
    base::AutoLock lock(mapping_table_lock_);
    // The table size is capped by max_mapping_count (1,000,000 by default). At the cap, the new
    // mapping is not stored and the call fails.
    if (mapping_table_.size() < GetConfiguration().max_mapping_count) {
      mapping_table_.emplace(reinterpret_cast<uintptr_t>(base), std::move(mapping));
      *address = base;
      return QUIB_RESULT_OK;
    }
  }
  // Unmapped here, outside the lock.
  mapping.reset();
  return QUIB_RESULT_RESOURCE_EXHAUSTED;
}

// The mapping is moved out under the lock and destroyed when the function returns, after the lock
// is released. An address that is not a key in the table gives INVALID_ARGUMENT.
QuibResult Core::UnmapBuffer(void* address) {
  std::unique_ptr<SharedBufferMapping> mapping;
  {
    base::AutoLock lock(mapping_table_lock_);
    auto it = mapping_table_.find(reinterpret_cast<uintptr_t>(address));
    if (it == mapping_table_.end()) return QUIB_RESULT_INVALID_ARGUMENT;
    mapping = std::move(it->second);
    mapping_table_.erase(it);
  }
  return QUIB_RESULT_OK;
}

QuibResult Core::GetBufferInfo(QuibHandle handle, const QuibOptionsHeader* options,
                               QuibSharedBufferInfo* info) {
  // The checks run in order: options first, then the info record, then the handle. So a bad
  // options pointer is reported even when the handle is also bad.
  if (options != nullptr && options->struct_size < sizeof(QuibOptionsHeader)) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  if (options != nullptr && options->flags != 0) return QUIB_RESULT_UNIMPLEMENTED;
  if (info == nullptr || info->struct_size < sizeof(QuibSharedBufferInfo)) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (dispatcher == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  return dispatcher->GetBufferInfo(info);
}

// The record's size, the output pointer and closability are all checked before a dispatcher is
// made, so a refused record creates nothing.
QuibResult Core::WrapPlatformHandle(const QuibPlatformHandle* platform_handle, QuibHandle* handle) {
  if (platform_handle == nullptr || platform_handle->struct_size < sizeof(QuibPlatformHandle) ||
      handle == nullptr) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  // A value that is not open would stop the process when the wrapper closes
  // it.
  if (!NamesClosablePlatformHandle(*platform_handle)) return QUIB_RESULT_INVALID_ARGUMENT;
  PlatformHandle converted = PlatformHandle::FromQuibPlatformHandle(*platform_handle);
  // A record that names no handle would travel as an entry that names
  // nothing, and the receiving node would drop the link over it.
  if (!converted.is_valid()) return QUIB_RESULT_INVALID_ARGUMENT;
  return AddOrClose(PlatformHandleDispatcher::Create(std::move(converted)), handle);
}

// The type check and the removal happen under one lock, so no other thread can take the handle
// between them.
QuibResult Core::UnwrapPlatformHandle(QuibHandle handle, QuibPlatformHandle* platform_handle) {
  if (platform_handle == nullptr || platform_handle->struct_size < sizeof(QuibPlatformHandle)) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  base::RefPtr<Dispatcher> dispatcher;
  {
    base::AutoLock lock(handles_->GetLock());
    base::RefPtr<Dispatcher> found = handles_->GetDispatcher(handle);
    if (found == nullptr || found->GetType() != Dispatcher::Type::kPlatformHandle) {
      return QUIB_RESULT_INVALID_ARGUMENT;
    }
    const QuibResult removed = handles_->GetAndRemoveDispatcher(handle, &dispatcher);
    if (removed != QUIB_RESULT_OK) return removed;
  }
  auto* wrapper = static_cast<PlatformHandleDispatcher*>(dispatcher.get());
  // The handle is taken out before Close, so the wrapper is closed with nothing left in it, and
  // the caller receives the handle through platform_handle.
  PlatformHandle taken = wrapper->TakePlatformHandle();
  wrapper->Close();
  PlatformHandle::ToQuibPlatformHandle(std::move(taken), platform_handle);
  return QUIB_RESULT_OK;
}

QuibResult Core::WrapPlatformSharedMemoryRegion(const QuibPlatformHandle* platform_handles,
                                                uint32_t num_platform_handles, uint64_t num_bytes,
                                                const void* guid, uint32_t access_mode,
                                                QuibHandle* handle) {
  // Exactly one platform handle is accepted, and the access mode must be no greater than kUnsafe.
  if (platform_handles == nullptr || num_platform_handles != 1 || guid == nullptr ||
      handle == nullptr || access_mode > static_cast<uint32_t>(base::SharedMemoryMode::kUnsafe)) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  // The two failures are reported differently: a record that does not name a handle gives
  // INVALID_ARGUMENT, while a named handle that cannot be closed gives UNKNOWN.
  if (!NamesPlatformHandle(platform_handles[0])) return QUIB_RESULT_INVALID_ARGUMENT;
  // A value that is not open cannot be adopted, and closing it would stop
  // the process.
  if (!NamesClosablePlatformHandle(platform_handles[0])) return QUIB_RESULT_UNKNOWN;
  PlatformHandle section = PlatformHandle::FromQuibPlatformHandle(platform_handles[0]);
  uint64_t guid_halves[2];
  // The guid is copied as two 64-bit halves with memcpy, so the caller's buffer need not be 8-byte
  // aligned.
  std::memcpy(guid_halves, guid, sizeof(guid_halves));
  // The embedder may hand over a section from anywhere: one that does not
  // match the record is refused, never a reason to stop the process.
  base::SharedMemoryRegion region = base::SharedMemoryRegion::TakeFromPeer(
      base::OwnedHandle(section.Release()), static_cast<base::SharedMemoryMode>(access_mode),
      num_bytes > SIZE_MAX ? 0 : static_cast<size_t>(num_bytes),
      base::RandomToken(guid_halves[0], guid_halves[1]));
  if (!region.IsValid()) return QUIB_RESULT_UNKNOWN;
  return AddOrClose(SharedBufferDispatcher::Create(std::move(region)), handle);
}

QuibResult Core::UnwrapPlatformSharedMemoryRegion(QuibHandle handle,
                                                  QuibPlatformHandle* platform_handles,
                                                  uint32_t* num_platform_handles,
                                                  uint64_t* num_bytes, void* guid,
                                                  uint32_t* access_mode) {
  // A nonzero *num_platform_handles requires an output array, while a zero count may come with a
  // null array.
  if (num_platform_handles == nullptr || num_bytes == nullptr || guid == nullptr ||
      access_mode == nullptr || (*num_platform_handles != 0 && platform_handles == nullptr)) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  base::RefPtr<Dispatcher> dispatcher;
  {
    base::AutoLock lock(handles_->GetLock());
    // The handle is removed before its type is checked, so a handle of another type is closed and
    // removed even though the call fails.
    const QuibResult removed = handles_->GetAndRemoveDispatcher(handle, &dispatcher);
    if (removed != QUIB_RESULT_OK) return removed;
  }
  if (dispatcher->GetType() != Dispatcher::Type::kSharedBuffer) {
    dispatcher->Close();
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  base::SharedMemoryRegion region =
      static_cast<SharedBufferDispatcher*>(dispatcher.get())->PassRegion();
  *num_bytes = region.GetSize();
  // The guid is written back high half first, then low half, the same order that
  // WrapPlatformSharedMemoryRegion reads it in.
  const uint64_t guid_halves[2] = {region.GetGuid().high(), region.GetGuid().low()};
  std::memcpy(guid, guid_halves, sizeof(guid_halves));
  *access_mode = static_cast<uint32_t>(region.GetMode());
  if (*num_platform_handles == 0) return QUIB_RESULT_RESOURCE_EXHAUSTED;
  *num_platform_handles = 1;
  // Validity is read before PassHandle, because afterwards the region no longer holds the section.
  const bool has_section = region.IsValid();
  PlatformHandle::ToQuibPlatformHandle(PlatformHandle(region.PassHandle()), &platform_handles[0]);
  return has_section ? QUIB_RESULT_OK : QUIB_RESULT_INVALID_ARGUMENT;
}

// The local end is endpoint 0 of the invitation pipe id, and peer_port is returned for the caller
// to attach. If the table is full, both the local end and peer_port are closed and
// QUIB_HANDLE_INVALID is returned.
QuibHandle Core::CreatePartialMessagePipe(ports::PortRef* peer_port) {
  NodeController* node_controller = GetNodeController();
  ports::PortRef port;
  CHECK_EQ(node_controller->node()->CreatePortPair(&port, peer_port), ports::kPortsOk);
  base::RefPtr<MessagePipeDispatcher> end = MessagePipeDispatcher::Create(
      node_controller, port, MessagePipeDispatcher::kInvitationPipeId, 0);
  const QuibHandle handle = AddDispatcher(end);
  if (handle == QUIB_HANDLE_INVALID) {
    end->Close();
    node_controller->ClosePort(*peer_port);
  }
  return handle;
}

// This is the other half: endpoint 1 over an existing port. On failure only the dispatcher is
// closed; any peer port belongs to the caller to clean up, as
// ExtractMessagePipeFromInvitationByName does.
QuibHandle Core::CreatePartialMessagePipe(const ports::PortRef& port) {
  base::RefPtr<MessagePipeDispatcher> end = MessagePipeDispatcher::Create(
      GetNodeController(), port, MessagePipeDispatcher::kInvitationPipeId, 1);
  const QuibHandle handle = AddDispatcher(end);
  if (handle == QUIB_HANDLE_INVALID) end->Close();
  return handle;
}

// A fresh port pair is made. port0 becomes the local endpoint, and port1 is merged into the
// inviter under the given name.
QuibHandle Core::ExtractMessagePipeFromInvitationByName(std::string_view name) {
  NodeController* node_controller = GetNodeController();
  ports::PortRef port0;
  ports::PortRef port1;
  CHECK_EQ(node_controller->node()->CreatePortPair(&port0, &port1), ports::kPortsOk);
  const QuibHandle handle = CreatePartialMessagePipe(port0);
  if (handle == QUIB_HANDLE_INVALID) {
    node_controller->ClosePort(port1);
    return QUIB_HANDLE_INVALID;
  }
  node_controller->MergePortIntoInviter(std::string(name), port1);
  return handle;
}

QuibResult Core::CreateInvitation(QuibHandle* invitation) {
  // The invitation dispatcher is only created and added here; pipes are attached to it later
  // through AttachMessagePipeToInvitation.
  const QuibHandle handle = AddDispatcher(base::MakeRefCounted<InvitationDispatcher>());
  if (handle == QUIB_HANDLE_INVALID) return QUIB_RESULT_RESOURCE_EXHAUSTED;
  *invitation = handle;
  return QUIB_RESULT_OK;
}

// The pipe gets its handle before the invitation accepts its peer port. If AttachMessagePipe
// fails, that handle is closed and the attach error is returned.
QuibResult Core::AttachMessagePipeToInvitation(QuibHandle invitation, std::string_view name,
                                               QuibHandle* message_pipe) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(invitation);
  if (dispatcher == nullptr || dispatcher->GetType() != Dispatcher::Type::kInvitation) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  ports::PortRef peer_port;
  const QuibHandle pipe = CreatePartialMessagePipe(&peer_port);
  if (pipe == QUIB_HANDLE_INVALID) return QUIB_RESULT_RESOURCE_EXHAUSTED;
  const QuibResult result = dispatcher->AttachMessagePipe(name, std::move(peer_port));
  if (result != QUIB_RESULT_OK) {
    Close(pipe);
    return result;
  }
  *message_pipe = pipe;
  return QUIB_RESULT_OK;
}

QuibResult Core::ExtractMessagePipeFromInvitation(QuibHandle invitation, std::string_view name,
                                                  QuibHandle* message_pipe) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(invitation);
  if (dispatcher == nullptr || dispatcher->GetType() != Dispatcher::Type::kInvitation) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  const QuibResult result = dispatcher->ExtractMessagePipe(name, message_pipe);
  // Only a name this invitation does not hold is asked of the inviter.
  if (result != QUIB_RESULT_NOT_FOUND) return result;
  const QuibHandle pipe = ExtractMessagePipeFromInvitationByName(name);
  if (pipe == QUIB_HANDLE_INVALID) return QUIB_RESULT_RESOURCE_EXHAUSTED;
  *message_pipe = pipe;
  return QUIB_RESULT_OK;
}

// The invitation is checked, emptied and removed under one table lock, so the handle cannot be
// used again once the ports have been taken.
QuibResult Core::SendInvitation(QuibHandle invitation, base::OwnedProcess target_process,
                                HANDLE transport, QuibInvitationTransportType transport_type,
                                bool untrusted_process, bool isolated,
                                std::string_view isolated_connection_name,
                                NodeChannel::ProcessErrorCallback process_error_callback) {
  InvitationDispatcher::PortMap attached_ports;
  {
    base::AutoLock lock(handles_->GetLock());
    base::RefPtr<Dispatcher> dispatcher = handles_->GetDispatcher(invitation);
    if (dispatcher == nullptr || dispatcher->GetType() != Dispatcher::Type::kInvitation) {
      return QUIB_RESULT_INVALID_ARGUMENT;
    }
    // The ports are taken first and the decision made on what was taken:
    // another thread may extract the only pipe meanwhile. An isolated
    // connection joins exactly one pipe: without one the invitation stays
    // as it was.
    const QuibResult result =
        static_cast<InvitationDispatcher*>(dispatcher.get())
            ->TakeAttachedPortsAndClose(/*require_port=*/isolated, &attached_ports);
    if (result != QUIB_RESULT_OK) return result;
    // An invitation never travels, so its entry is never busy.
    CHECK_EQ(handles_->GetAndRemoveDispatcher(invitation, &dispatcher), QUIB_RESULT_OK);
  }

  // The transport is wrapped only after the invitation checks have passed.
  ConnectionParams connection_params = MakeConnectionParams(transport, transport_type);
  connection_params.set_is_untrusted_process(untrusted_process);
  NodeController* node_controller = GetNodeController();
  // On the isolated path, target_process and process_error_callback are not used, and only
  // attached_ports[0] is joined.
  if (isolated) {
    // Only the first pipe can cross an isolated connection.
    for (size_t i = 1; i < attached_ports.size(); ++i) {
      node_controller->ClosePort(attached_ports[i].second);
    }
    node_controller->ConnectIsolated(std::move(connection_params), attached_ports[0].second,
                                     isolated_connection_name);
    return QUIB_RESULT_OK;
  }
  // On the broker-client path, all attached ports travel together with the target process and the
  // error callback.
  node_controller->SendBrokerClientInvitation(
      std::move(target_process), std::move(connection_params), std::move(attached_ports),
      std::move(process_error_callback));
  return QUIB_RESULT_OK;
}

// The invitation handle is added before the transport is checked. If the transport is null or
// INVALID_HANDLE_VALUE, the handle is closed again and *invitation is reset.
QuibResult Core::AcceptInvitation(HANDLE transport, QuibInvitationTransportType transport_type,
                                  bool isolated, bool leak_transport, QuibHandle* invitation) {
  base::RefPtr<InvitationDispatcher> dispatcher = base::MakeRefCounted<InvitationDispatcher>();
  const QuibHandle handle = AddDispatcher(dispatcher);
  if (handle == QUIB_HANDLE_INVALID) return QUIB_RESULT_RESOURCE_EXHAUSTED;
  *invitation = handle;
  if (transport == nullptr || transport == INVALID_HANDLE_VALUE) {
    Close(handle);
    *invitation = QUIB_HANDLE_INVALID;
    return QUIB_RESULT_INVALID_ARGUMENT;
  }

  ConnectionParams connection_params = MakeConnectionParams(transport, transport_type);
  connection_params.set_leak_endpoint(leak_transport);
  NodeController* node_controller = GetNodeController();
  // In isolated mode, port1 joins the connection and port0 is attached under a fixed name, so
  // ExtractMessagePipeFromInvitation finds it in the invitation itself.
  if (isolated) {
    ports::PortRef port0;
    ports::PortRef port1;
    CHECK_EQ(node_controller->node()->CreatePortPair(&port0, &port1), ports::kPortsOk);
    node_controller->ConnectIsolated(std::move(connection_params), port1, std::string_view());
    dispatcher->AttachMessagePipe(
        std::string_view(kIsolatedInvitationPipeName, sizeof(kIsolatedInvitationPipeName)), port0);
    return QUIB_RESULT_OK;
  }
  // In non-isolated mode the invitation holds no pipes, so each extraction falls through to the
  // by-name request to the inviter.
  node_controller->AcceptBrokerClientInvitation(std::move(connection_params));
  return QUIB_RESULT_OK;
}

// A per-invitation handler takes precedence and is bound with its context. Otherwise the current
// default handler is captured at this moment, so a later change to the default does not reach this
// callback. With neither, an empty callback is returned.
NodeChannel::ProcessErrorCallback Core::MakeProcessErrorCallback(
    QuibInvitationProcessErrorHandler handler, uint64_t context) {
  if (handler != nullptr) return base::BindRepeating(&RunInvitationErrorHandler, handler, context);
  base::AutoLock lock(default_handler_lock_);
  if (default_process_error_handler_ == nullptr) return NodeChannel::ProcessErrorCallback();
  return base::BindRepeating(&RunDefaultErrorHandler, default_process_error_handler_);
}

QuibResult Core::NotifyBadMessage(const ports::NodeName& source_node, std::string_view error) {
  // The sending peer's own process-error callback comes first; nothing
  // goes to the other node.
  NodeController* const node_controller = GetNodeController();
  if (node_controller->HasBadMessageHandler(source_node)) {
    node_controller->NotifyBadMessageFrom(source_node, std::string(error));
    return QUIB_RESULT_OK;
  }
  // The default handler is copied under the lock and called only after the lock is released.
  // Having no handler still gives QUIB_RESULT_OK.
  QuibProcessErrorHandler handler;
  {
    base::AutoLock lock(default_handler_lock_);
    handler = default_process_error_handler_;
  }
  if (handler == nullptr) return QUIB_RESULT_OK;
  const std::string text(error);
  const QuibProcessErrorDetails details = {sizeof(QuibProcessErrorDetails),
                                           static_cast<uint32_t>(text.size()), text.c_str(), 0};
  handler(&details);
  return QUIB_RESULT_OK;
}

// A null handler always clears the default, but setting a non-null handler over an existing one
// gives ALREADY_EXISTS. Replacing one handler with another therefore takes a null call first.
QuibResult Core::SetDefaultProcessErrorHandler(QuibProcessErrorHandler handler) {
  base::AutoLock lock(default_handler_lock_);
  if (handler != nullptr && default_process_error_handler_ != nullptr) {
    return QUIB_RESULT_ALREADY_EXISTS;
  }
  default_process_error_handler_ = handler;
  return QUIB_RESULT_OK;
}

}  // namespace quib
