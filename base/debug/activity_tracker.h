// Hook points for a process-wide activity tracker.
//
// A tracker keeps, per thread, a stack of what the thread is doing (running
// a task, taking a lock, waiting on an event), so that a crash or hang report
// shows it. This library never creates one: with no tracker installed the
// scopes below hold nothing and cost one pointer load. A host that wants the
// records installs its own tracker before other threads start.
//
//   LockAcquireActivityScope activity(lock);
//   lock->Acquire();

#ifndef BASE_DEBUG_ACTIVITY_TRACKER_H_
#define BASE_DEBUG_ACTIVITY_TRACKER_H_

#include <cstdint>

#include "base/location/code_location.h"
#include "base/strings/string_span.h"

namespace base {

class Lock;
class WaitableEvent;

// Types of recorded activities.
enum ActivityType : uint8_t {
  kActivityTaskRun = 0x10,
  kActivityLockAcquire = 0x20,
  kActivityEventWait = 0x30,
  kActivityThreadJoin = 0x41,
  // Or-ed with the caller's action (0 to 15).
  kActivityGeneric = 0xF0,
};

// One pushed activity.
struct ActivityRecord {
  int64_t time_us = 0;  // MonotonicTime, in microseconds.
  const void* program_counter = nullptr;
  const void* origin = nullptr;
  uint8_t type = 0;
  uint64_t data = 0;
};

// The activity stack of one thread, owned by the process's tracker.
class ThreadActivityTracker {
 public:
  virtual ~ThreadActivityTracker() = default;
  // Pushes `record` and returns its index in the stack.
  virtual uint32_t PushActivity(const ActivityRecord& record) = 0;
  // Pops the activity at `index`, the top of the stack.
  virtual void PopActivity(uint32_t index) = 0;
  // How many activities are on the stack, counting ones the stack had no
  // room to keep.
  virtual uint32_t StackDepth() const = 0;
};

// The process-wide tracker, supplied by a host.
class ActivityTracker {
 public:
  virtual ~ActivityTracker() = default;

  // The installed tracker, or null (always, in this library).
  static ActivityTracker* Get();
  // Installs a host's tracker, or removes it with null; call before other
  // threads start, and keep the tracker alive while it is installed.
  static void Set(ActivityTracker* tracker);

  // The calling thread's stack, created on demand; null when out of room.
  virtual ThreadActivityTracker* GetTrackerForCurrentThread() = 0;
  // Keeps the text of a FATAL log message for the crash report.
  virtual void RecordLogMessage(StringSpan text) = 0;
};

// Pushes one activity while it lives; does nothing without a tracker.
class ActivityScope {
 public:
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;
  ~ActivityScope();

  // Whether the activity is on a thread stack that had room for it.
  bool IsRecorded() const;

 protected:
  ActivityScope(const void* program_counter, const void* origin, uint8_t type, uint64_t data);

 private:
  ThreadActivityTracker* tracker_ = nullptr;
  uint32_t index_ = 0;
};

// Running a posted task: origin = where it was posted, data = its sequence
// number.
class TaskRunActivityScope : public ActivityScope {
 public:
  __attribute__((noinline))
  TaskRunActivityScope(const CodeLocation& posted_from, uint64_t sequence_number);
};

// Taking `lock`; data = its address.
class LockAcquireActivityScope : public ActivityScope {
 public:
  __attribute__((noinline)) explicit LockAcquireActivityScope(const Lock* lock);
};

// Waiting on `event`; data = its address.
class EventWaitActivityScope : public ActivityScope {
 public:
  __attribute__((noinline)) explicit EventWaitActivityScope(const WaitableEvent* event);
};

// Anything else: `action` (0 to 15) in the type, data = id in the high half
// and info in the low half.
class GenericActivityScope : public ActivityScope {
 public:
  __attribute__((noinline)) GenericActivityScope(uint8_t action, uint32_t id, int32_t info);
};

}  // namespace base

#endif  // BASE_DEBUG_ACTIVITY_TRACKER_H_
