/*
 * Implements blocking scopes on Windows. Two thread-local slots hold per-thread state: the
 * installed observer and the innermost open BlockingCallScope. Each scope links to its
 * predecessor, so the open scopes form a stack. A scope reads both slots when it is built and
 * pushes itself. It reports to the observer only at the outermost level or on a may-to-will
 * upgrade, and pops itself when destroyed. The public scopes pair this core with begin and end
 * trace events that carry the code location.
 */
#include "base/threading/scoped_blocking_call.h"

#include <windows.h>

#include <optional>

#include "base/threading/hang_monitor.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_local_slot.h"
#include "base/time/time.h"
#include "base/trace_event/trace_event.h"

namespace base {
namespace {

// The activity id of blocking calls.
constexpr uint64_t kBlockingCallActivityId = 0x11BE9915;

// Function-local static, built on first use; each thread sees its own value through it.
ThreadLocalSlot& ObserverSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

// The thread's innermost open scope.
ThreadLocalSlot& ScopeSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

const TraceCategory* BaseCategory() {
  // Looked up once; state() is read again on every use, so a category switched on later is
  // noticed.
  static const TraceCategory* const category = GetTraceCategory("base");
  return category;
}

// Only begin events pass a location, adding src_func then src_file; end events pass null and carry
// no arguments.
void AddLocationEvent(char phase, const char* name, const CodeLocation* location) {
  TraceEventArguments arguments;
  if (location != nullptr) {
    arguments.AddText("src_func", location->function_name());
    arguments.AddText("src_file", location->file_name());
  }
  TraceLog::AddTraceEvent(phase, BaseCategory(), name, nullptr, 0, 0, PlatformThread::CurrentId(),
                          MonotonicTime::Now(), &arguments, 0);
}

}  // namespace

void SetBlockingObserverForCurrentThread(BlockingObserver* observer) {
  ObserverSlot().Set(observer);
}

namespace internal {

LocationTraceScope::LocationTraceScope(const char* name, const CodeLocation& location)
    : name_(name) {
  // State 0 means the category is off, so nothing is recorded and no arguments are built.
  if (BaseCategory()->state() == 0) return;
  AddLocationEvent(TraceLog::kPhaseBegin, name_, &location);
}

LocationTraceScope::~LocationTraceScope() {
  if (BaseCategory()->state() == 0) return;
  AddLocationEvent(TraceLog::kPhaseEnd, name_, nullptr);
}

// The id is placed in the upper 32 bits of the activity data, and the lower 32 bits stay zero.
BlockingCallActivityScope::BlockingCallActivityScope(const CodeLocation& location)
    : ActivityScope(location.program_counter(), nullptr, kActivityGeneric,
                    kBlockingCallActivityId << 32) {}

// Members initialize in declaration order, so previous_scope_ is set before is_will_block_ reads
// it. Once a will-block scope is open, no inner scope can upgrade.
BlockingCallScope::BlockingCallScope(const CodeLocation& location, BlockingKind kind)
    : blocking_observer_(static_cast<BlockingObserver*>(ObserverSlot().Get())),
      previous_scope_(static_cast<BlockingCallScope*>(ScopeSlot().Get())),
      is_will_block_(kind == BlockingKind::kWillBlock ||
                     (previous_scope_ != nullptr && previous_scope_->is_will_block_)),
      activity_(location) {
  ScopeSlot().Set(this);
  // The observer is captured here, so the destructor reports to the same observer.
  if (blocking_observer_ == nullptr) return;
  // Trace for may, may, will: the first starts as may; the second has a may predecessor and a may
  // kind, so it stays silent; the third upgrades.
  if (previous_scope_ == nullptr) {
    blocking_observer_->BlockingStarted(kind);
  } else if (!previous_scope_->is_will_block_ && kind == BlockingKind::kWillBlock) {
    blocking_observer_->BlockingTypeUpgraded();
  }
}

BlockingCallScope::~BlockingCallScope() {
  // The wait inside the scope set the last error for its caller to read.
  const DWORD last_error = ::GetLastError();
  // Pops this scope. The activity record is popped later, when the members are destroyed.
  ScopeSlot().Set(previous_scope_.get());
  if (blocking_observer_ != nullptr && previous_scope_ == nullptr) {
    blocking_observer_->BlockingEnded();
  }
  ::SetLastError(last_error);
}

}  // namespace internal

ScopedBlockingCallWithBaseSyncPrimitives::ScopedBlockingCallWithBaseSyncPrimitives(
    const CodeLocation& location, BlockingKind kind)
    : core_(location, kind), trace_("ScopedBlockingCallWithBaseSyncPrimitives", location) {}

ScopedBlockingCallWithBaseSyncPrimitives::~ScopedBlockingCallWithBaseSyncPrimitives() = default;

ScopedBlockingCall::ScopedBlockingCall(const CodeLocation& location, BlockingKind kind)
    : core_(location, kind), trace_("ScopedBlockingCall", location) {}

ScopedBlockingCall::~ScopedBlockingCall() = default;

ScopedAllowBaseSyncPrimitivesOutsideBlockingScope::
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(const CodeLocation& location)
    : trace_("ScopedAllowBaseSyncPrimitivesOutsideBlockingScope", location) {
  // No BlockingCallScope is opened here, so the observer hears nothing.
  HangMonitor::ClearThreadDeadline();
}

}  // namespace base
