// The core.

#include "quib/core/core.h"

#include <atomic>
#include <utility>

#include "base/functional/bind.h"
#include "base/random/random.h"
#include "base/trace_event/memory_dump_manager.h"
#include "quib/core/message_pipe_dispatcher.h"
#include "quib/core/user_message_impl.h"
#include "quib/core/watcher_dispatcher.h"

namespace quib {
namespace {

std::atomic<Core*> g_core{nullptr};

}  // namespace

Core::Core() : handles_(std::make_unique<HandleTable>()) {
  base::MemoryDumpManager::GetInstance()->RegisterDumpProvider(handles_.get(), "QuibHandleTable",
                                                               nullptr);
}

Core::~Core() {
  if (node_controller_ != nullptr && node_controller_->io_task_runner() != nullptr) {
    base::RefPtr<base::SingleThreadTaskRunner> io_task_runner = node_controller_->io_task_runner();
    // The controller ends on its I/O thread; a task that never runs
    // destroys it with the task.
    io_task_runner->PostTask(FROM_HERE, base::BindOnce([](std::unique_ptr<NodeController>) {},
                                                       std::move(node_controller_)));
  }
  base::MemoryDumpManager::GetInstance()->UnregisterAndDeleteDumpProviderSoon(std::move(handles_));
  node_controller_.reset();
}

// static
Core* Core::Get() { return g_core.load(std::memory_order_acquire); }

// static
void Core::Set(Core* core) { g_core.store(core, std::memory_order_release); }

NodeController* Core::GetNodeController() {
  base::AutoLock lock(node_controller_lock_);
  if (node_controller_ == nullptr) node_controller_ = std::make_unique<NodeController>();
  return node_controller_.get();
}

void Core::SetIOTaskRunner(base::RefPtr<base::SingleThreadTaskRunner> io_task_runner) {
  GetNodeController()->SetIOTaskRunner(std::move(io_task_runner));
}

void Core::RequestShutdown(base::OnceClosure callback) {
  GetNodeController()->RequestShutdown(std::move(callback));
}

QuibHandle Core::AddDispatcher(base::RefPtr<Dispatcher> dispatcher) {
  base::AutoLock lock(handles_->GetLock());
  return handles_->AddDispatcher(std::move(dispatcher));
}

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

void Core::ReleaseDispatchersForTransit(const std::vector<DispatcherInTransit>& dispatchers,
                                        bool in_transit) {
  base::AutoLock lock(handles_->GetLock());
  if (in_transit) {
    handles_->CompleteTransitAndClose(dispatchers);
  } else {
    handles_->CancelTransit(dispatchers);
  }
}

base::RefPtr<Dispatcher> Core::GetDispatcher(QuibHandle handle) {
  base::AutoLock lock(handles_->GetLock());
  return handles_->GetDispatcher(handle);
}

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
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (dispatcher == nullptr || signals_state == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  *signals_state = dispatcher->GetHandleSignalsState();
  return QUIB_RESULT_OK;
}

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
  const QuibHandle first = AddDispatcher(end0);
  if (first == QUIB_HANDLE_INVALID) {
    end0->Close();
    end1->Close();
    return QUIB_RESULT_RESOURCE_EXHAUSTED;
  }
  const QuibHandle second = AddDispatcher(end1);
  if (second == QUIB_HANDLE_INVALID) {
    Close(first);
    end1->Close();
    return QUIB_RESULT_RESOURCE_EXHAUSTED;
  }
  *handle0 = first;
  *handle1 = second;
  return QUIB_RESULT_OK;
}

QuibResult Core::WriteMessage(QuibHandle pipe, QuibMessageHandle message) {
  if (message == 0) return QUIB_RESULT_INVALID_ARGUMENT;
  std::unique_ptr<ports::UserMessageEvent> event(
      reinterpret_cast<ports::UserMessageEvent*>(message));
  const UserMessageImpl* impl = event->GetMessageAs<UserMessageImpl>();
  if (impl == nullptr || (!impl->HasContext() && impl->IsSerialized() && !impl->IsCommitted())) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(pipe);
  if (dispatcher == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  return dispatcher->WriteMessage(std::move(event));
}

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
  if (!valid) {
    if (dispatcher0 != nullptr) dispatcher0->Close();
    if (dispatcher1 != nullptr) dispatcher1->Close();
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  auto* end0 = static_cast<MessagePipeDispatcher*>(dispatcher0.get());
  auto* end1 = static_cast<MessagePipeDispatcher*>(dispatcher1.get());
  return end0->Fuse(end1) ? QUIB_RESULT_OK : QUIB_RESULT_FAILED_PRECONDITION;
}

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

QuibResult Core::ArmTrap(QuibHandle trap, uint32_t* num_blocking_events,
                         QuibTrapEvent* blocking_events) {
  base::RefPtr<Dispatcher> watcher = GetDispatcher(trap);
  if (watcher == nullptr || watcher->GetType() != Dispatcher::Type::kWatcher) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  return watcher->Arm(num_blocking_events, blocking_events);
}

QuibResult Core::SetQuota(QuibHandle handle, QuibQuotaType type, uint64_t limit) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (dispatcher == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
  return dispatcher->SetQuota(type, limit);
}

QuibResult Core::QueryQuota(QuibHandle handle, QuibQuotaType type, uint64_t* limit,
                            uint64_t* usage) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (dispatcher == nullptr || limit == nullptr || usage == nullptr) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  return dispatcher->QueryQuota(type, limit, usage);
}

QuibResult Core::NotifyBadMessage(const ports::NodeName& /*source_node*/, std::string_view error) {
  // A peer's own process-error callback comes first once peers exist; a
  // node on its own only has the default handler.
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

QuibResult Core::SetDefaultProcessErrorHandler(QuibProcessErrorHandler handler) {
  base::AutoLock lock(default_handler_lock_);
  if (handler != nullptr && default_process_error_handler_ != nullptr) {
    return QUIB_RESULT_ALREADY_EXISTS;
  }
  default_process_error_handler_ = handler;
  return QUIB_RESULT_OK;
}

}  // namespace quib
