/*
 * Runs an I/O thread around one completion port. The loop alternates task batches from the
 * delegate with taking packets from the port. A packet is either the pump's own wake-up or a
 * completion routed to the IOHandler whose pointer was registered as its key. ScheduleWork posts
 * the wake-up only when work_scheduled_ flips from false to true, and taking the wake-up clears it
 * again.
 */
#include "base/message_loop/message_pump_for_io.h"

#include "base/check.h"
#include "base/saved_error_state.h"

namespace base {

namespace {

HANDLE CreatePort() {
  // Keeps the caller's last-error value across port creation, as ConstructionKeepsTheLastError
  // checks.
  const SavedErrorState saved_error;
  // Given INVALID_HANDLE_VALUE and no existing port, the call creates a new port that allows one
  // concurrent thread.
  return ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
}

}  // namespace

MessagePumpForIO::MessagePumpForIO() : MessagePumpForIO(&CreatePort) {}

MessagePumpForIO::MessagePumpForIO(HANDLE (*create_port)()) : port_(create_port()) {
  // Without a port the thread could never wait, wake or complete I/O.
  CHECK(port_.IsValid());
}

MessagePumpForIO::~MessagePumpForIO() = default;

void MessagePumpForIO::ScheduleWork() {
  bool expected = false;
  // Only the call that flips false to true posts. For example, 8 threads making 200 calls each
  // still queue one packet.
  if (!work_scheduled_.compare_exchange_strong(expected, true)) return;
  if (::PostQueuedCompletionStatus(port_.get(), 0, WakeUpKey(),
                                   reinterpret_cast<OVERLAPPED*>(this))) {
    return;
  }
  // Let a later call retry.
  work_scheduled_.exchange(false);
  internal::RecordMessageLoopProblem(MessageLoopProblem::kCompletionPostError);
}

void MessagePumpForIO::ScheduleWakeAt(const NextWorkDue& /*next_work*/) {}

HRESULT MessagePumpForIO::RegisterIOHandler(HANDLE file, IOHandler* handler) {
  const HANDLE port =
      ::CreateIoCompletionPort(file, port_.get(), reinterpret_cast<ULONG_PTR>(handler), 1);
  if (port == nullptr) return HRESULT_FROM_WIN32(::GetLastError());
  return S_OK;
}

void MessagePumpForIO::DoRunLoop() {
  for (;;) {
    const NextWorkDue next = run_state_->delegate->DoWork();
    if (run_state_->should_quit) return;
    // A zero-timeout probe after every batch lets a busy port and a busy task
    // queue take turns.
    run_state_->delegate->WillWaitForWork();
    const bool took_completion = AwaitCompletion(0);
    if (run_state_->should_quit) return;
    // A null delayed time means ready tasks, and a taken packet may have produced some. Either way
    // the loop skips idle work and waiting and goes back to DoWork.
    if (next.delayed_run_time.is_null() || took_completion) continue;
    const bool more = run_state_->delegate->DoIdleWork();
    if (run_state_->should_quit) return;
    if (more) continue;
    run_state_->delegate->WillWaitForWork();
    WaitForWork(next);
  }
}

void MessagePumpForIO::WaitForWork(const NextWorkDue& next_work) {
  AwaitCompletion(internal::GetSleepTimeoutMs(next_work.delayed_run_time, next_work.recent_now));
}

bool MessagePumpForIO::AwaitCompletion(uint32_t timeout_ms) {
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  DWORD error = 0;
  // On failure, a null overlapped means nothing was dequeued. A non-null one is a failed
  // operation, passed on with its error and a zero byte count.
  if (!::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, timeout_ms)) {
    // No packet at all: a timeout.
    if (overlapped == nullptr) return false;
    error = ::GetLastError();
    bytes = 0;
  }
  // Both key and overlapped must equal this pump. A handler's packet that carries the pump's
  // address as its overlapped still goes to the handler.
  if (key == WakeUpKey() && reinterpret_cast<ULONG_PTR>(overlapped) == WakeUpKey()) {
    // Clears the flag so that the next ScheduleWork posts again.
    work_scheduled_.exchange(false);
    return true;
  }
  Delegate* const delegate = run_state_->delegate.get();
  // The key is the handler pointer given to RegisterIOHandler, so the handler must outlive every
  // pending operation on its handle.
  IOHandler* const handler = reinterpret_cast<IOHandler*>(key);
  delegate->NativeWorkBegins();
  {
    internal::PumpTraceScope scope(internal::BaseToplevelCategory(), "IOHandler::OnIOCompleted",
                                   handler->io_handler_location());
    handler->OnIOCompleted(static_cast<IOContext*>(overlapped), bytes, error);
  }
  delegate->NativeWorkEnds();
  return true;
}

}  // namespace base
