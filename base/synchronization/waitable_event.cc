/*
 * Wraps a Windows event object whose handle the constructor creates and every operation uses.
 * Positive timed waits run through the shared deadline loop and are reported as blocking calls and
 * activities unless the event is marked idle-only. With the wakeup.flow category on, `Signal`
 * starts a trace flow and a wait that ends signalled closes it, both keyed by an id taken from the
 * event's address.
 */
#include "base/synchronization/waitable_event.h"

#include <optional>

#include "base/check.h"
#include "base/debug/activity_tracker.h"
#include "base/location/code_location.h"
#include "base/synchronization/wait_timeout.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

const TraceCategory* WakeupFlowCategory() {
  // Looked up once and kept for every later call.
  static const TraceCategory* const category = GetTraceCategory("wakeup.flow");
  return category;
}

}  // namespace

WaitableEvent::WaitableEvent(ResetPolicy reset_policy, InitialState initial_state)
    : handle_(::CreateEventW(nullptr, reset_policy == ResetPolicy::kManual,
                             initial_state == InitialState::kSignaled, nullptr)) {
  CHECK(handle_.IsValid());
}

WaitableEvent::~WaitableEvent() = default;

// The unit test derives the id the same way, so Signal and Wait Complete records match by it.
uint64_t WaitableEvent::FlowId() const { return reinterpret_cast<uintptr_t>(this) ^ TraceIdMask(); }

void WaitableEvent::Signal() {
  const TraceCategory* category = WakeupFlowCategory();
  if (category->state() != 0) {
    const uint64_t flow_id = FlowId();
    EmitInstantTraceEvent(category, "WaitableEvent::Signal", [flow_id](TraceEventRecord& record) {
      record.AppendFixed64(TraceEventRecord::kFlowIdsField, flow_id);
    });
  }
  ::SetEvent(handle_.get());
}

void WaitableEvent::Reset() { ::ResetEvent(handle_.get()); }

bool WaitableEvent::IsSignaled() {
  return ::WaitForSingleObject(handle_.get(), 0) == WAIT_OBJECT_0;
}

void WaitableEvent::Wait() { TimedWait(Duration::Max()); }

bool WaitableEvent::TimedWait(Duration wait_delta) {
  // A poll skips the activity, the blocking scope and the trace event.
  if (!wait_delta.is_positive()) return IsSignaled();
  // Closed in reverse order: the blocking scope, then the activity.
  std::optional<EventWaitActivityScope> activity;
  std::optional<ScopedBlockingCallWithBaseSyncPrimitives> blocking;
  if (waiting_is_blocking_) {
    activity.emplace(this);
    blocking.emplace(FROM_HERE, BlockingKind::kMayBlock);
  }
  const bool signaled = WaitUntilDeadline(wait_delta);
  const TraceCategory* category = WakeupFlowCategory();
  // A wait that timed out closes no flow.
  if (signaled && category->state() != 0) {
    const uint64_t flow_id = FlowId();
    EmitInstantTraceEvent(
        category, "WaitableEvent::Wait Complete", [flow_id](TraceEventRecord& record) {
          record.AppendFixed64(TraceEventRecord::kTerminatingFlowIdsField, flow_id);
        });
  }
  return signaled;
}

bool WaitableEvent::WaitUntilDeadline(Duration wait_delta) {
  return internal::WaitWithDeadline(
      wait_delta,
      [this](uint32_t timeout_ms) {
        // Returns false on WAIT_TIMEOUT, which makes the deadline loop resume for the time that is
        // left.
        const DWORD result = ::WaitForSingleObject(handle_.get(), timeout_ms);
        // The event's own handle is always valid; a failed wait would spin.
        CHECK(result != WAIT_FAILED);
        return result == WAIT_OBJECT_0;
      },
      &MonotonicTime::NowFromClock);
}

}  // namespace base
