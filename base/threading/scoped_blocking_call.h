// Marks code that is about to wait.
//
// A blocking scope tells the calling thread's `BlockingObserver` (only the
// thread pool's workers have one) that the thread is blocked, so the pool can
// account for blocked workers; it records the wait on the thread's activity
// stack when a host installed an activity tracker. Scopes nest per thread and
// only the outermost one reports, except that an inner will-block scope
// upgrades an outer may-block one.
//
//   ScopedBlockingCallWithBaseSyncPrimitives blocking(FROM_HERE, BlockingKind::kMayBlock);
//   ::WaitForSingleObject(handle, INFINITE);

#ifndef BASE_THREADING_SCOPED_BLOCKING_CALL_H_
#define BASE_THREADING_SCOPED_BLOCKING_CALL_H_

#include <cstdint>

#include "base/debug/activity_tracker.h"
#include "base/location/code_location.h"
#include "base/memory/guarded_ptr.h"
#include "base/trace_event/trace_category.h"

namespace base {

// How sure the caller is that it will block.
enum class BlockingKind : int32_t {
  kMayBlock = 0,
  kWillBlock = 1,
};

// Learns when its thread blocks. Its methods run on the blocked thread.
class BlockingObserver {
 public:
  virtual ~BlockingObserver() = default;

  // The outermost scope of the thread opened.
  virtual void BlockingStarted(BlockingKind kind) = 0;
  // A will-block scope opened inside scopes that were all may-block.
  virtual void BlockingTypeUpgraded() = 0;
  // The outermost scope of the thread closed.
  virtual void BlockingEnded() = 0;
};

// Makes `observer` (or none, with null) the calling thread's observer for the
// scopes opened from now on. The observer must outlive those scopes.
void SetBlockingObserverForCurrentThread(BlockingObserver* observer);

namespace internal {

// A begin event at construction and its end event at destruction, in the
// "base" category, carrying a code location. Costs one byte test while the
// category is off.
class LocationTraceScope {
 public:
  LocationTraceScope(const char* name, const CodeLocation& location);
  ~LocationTraceScope();

  LocationTraceScope(const LocationTraceScope&) = delete;
  LocationTraceScope& operator=(const LocationTraceScope&) = delete;

 private:
  const char* const name_;
};

// The activity a blocking scope pushes: generic action 0, id 0x11BE9915,
// at the program counter of the scope's location.
class BlockingCallActivityScope : public ActivityScope {
 public:
  explicit BlockingCallActivityScope(const CodeLocation& location);
};

// The part every blocking scope shares: the observer calls, the per-thread
// chain of open scopes and the activity. Scopes of one thread must end in
// reverse order of construction.
class BlockingCallScope {
 public:
  BlockingCallScope(const CodeLocation& location, BlockingKind kind);
  // Leaves the thread's last error as it was just before.
  ~BlockingCallScope();

  BlockingCallScope(const BlockingCallScope&) = delete;
  BlockingCallScope& operator=(const BlockingCallScope&) = delete;

 private:
  GuardedPtr<BlockingObserver> blocking_observer_;
  GuardedPtr<BlockingCallScope> previous_scope_;
  // This scope or an enclosing one is will-block.
  bool is_will_block_;
  BlockingCallActivityScope activity_;
};

}  // namespace internal

// The scope opened around every wait of the foundation (thread joins, event
// and condition-variable waits).
class ScopedBlockingCallWithBaseSyncPrimitives {
 public:
  ScopedBlockingCallWithBaseSyncPrimitives(const CodeLocation& location, BlockingKind kind);
  ~ScopedBlockingCallWithBaseSyncPrimitives();

  ScopedBlockingCallWithBaseSyncPrimitives(const ScopedBlockingCallWithBaseSyncPrimitives&) =
      delete;
  ScopedBlockingCallWithBaseSyncPrimitives& operator=(
      const ScopedBlockingCallWithBaseSyncPrimitives&) = delete;

 private:
  // Declared in this order so that the trace event ends before the core
  // reports the end of blocking.
  internal::BlockingCallScope core_;
  internal::LocationTraceScope trace_;
};

// The scope opened around file-system and process calls that may block.
class ScopedBlockingCall {
 public:
  ScopedBlockingCall(const CodeLocation& location, BlockingKind kind);
  ~ScopedBlockingCall();

  ScopedBlockingCall(const ScopedBlockingCall&) = delete;
  ScopedBlockingCall& operator=(const ScopedBlockingCall&) = delete;

 private:
  // Same order as above: the trace event ends first.
  internal::BlockingCallScope core_;
  internal::LocationTraceScope trace_;
};

// Marks a wait on a base primitive that deliberately happens outside any
// blocking scope (a task queue draining its posters). Only traces it and
// clears the thread's hang deadline; it neither imposes nor lifts anything.
class ScopedAllowBaseSyncPrimitivesOutsideBlockingScope {
 public:
  explicit ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(const CodeLocation& location);
  ~ScopedAllowBaseSyncPrimitivesOutsideBlockingScope() = default;

  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(
      const ScopedAllowBaseSyncPrimitivesOutsideBlockingScope&) = delete;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope& operator=(
      const ScopedAllowBaseSyncPrimitivesOutsideBlockingScope&) = delete;

 private:
  internal::LocationTraceScope trace_;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_BLOCKING_CALL_H_
