/*
 * Publishes a process-wide tracker pointer and turns each scope's life into a push and a pop on
 * the calling thread's activity stack. The typed scopes fill in the fields and hand them to the
 * shared base constructor, which gives up quietly when no tracker or thread stack exists.
 */
#include "base/debug/activity_tracker.h"

#include <atomic>

#include "base/time/time.h"

namespace base {
namespace {

// A release store pairs with an acquire load, so a thread that sees the pointer also sees the
// tracker's setup.
std::atomic<ActivityTracker*> g_activity_tracker{nullptr};

}  // namespace

ActivityTracker* ActivityTracker::Get() {
  return g_activity_tracker.load(std::memory_order_acquire);
}

void ActivityTracker::Set(ActivityTracker* tracker) {
  g_activity_tracker.store(tracker, std::memory_order_release);
}

ActivityScope::ActivityScope(const void* program_counter, const void* origin, uint8_t type,
                             uint64_t data) {
  ActivityTracker* const tracker = ActivityTracker::Get();
  if (tracker == nullptr) return;
  tracker_ = tracker->GetTrackerForCurrentThread();
  // With tracker_ left null, the destructor pops nothing and IsRecorded is false.
  if (tracker_ == nullptr) return;
  ActivityRecord record;
  record.time_us = MonotonicTime::Now().ToInternalValue();
  record.program_counter = program_counter;
  record.origin = origin;
  record.type = type;
  record.data = data;
  index_ = tracker_->PushActivity(record);
}

ActivityScope::~ActivityScope() {
  if (tracker_ != nullptr) tracker_->PopActivity(index_);
}

bool ActivityScope::IsRecorded() const {
  return tracker_ != nullptr && index_ < tracker_->StackDepth();
}

// The constructor is noinline, so its return address lies in the code that built the scope.
TaskRunActivityScope::TaskRunActivityScope(const CodeLocation& posted_from,
                                           uint64_t sequence_number)
    : ActivityScope(__builtin_return_address(0), posted_from.program_counter(), kActivityTaskRun,
                    sequence_number) {}

LockAcquireActivityScope::LockAcquireActivityScope(const Lock* lock)
    : ActivityScope(__builtin_return_address(0), nullptr, kActivityLockAcquire,
                    reinterpret_cast<uintptr_t>(lock)) {}

EventWaitActivityScope::EventWaitActivityScope(const WaitableEvent* event)
    : ActivityScope(__builtin_return_address(0), nullptr, kActivityEventWait,
                    reinterpret_cast<uintptr_t>(event)) {}

// Only the low four bits of action are kept: action 0x13, id 7 and info -1 give type 0xF3 and data
// 0x00000007FFFFFFFF.
GenericActivityScope::GenericActivityScope(uint8_t action, uint32_t id, int32_t info)
    : ActivityScope(__builtin_return_address(0), nullptr,
                    static_cast<uint8_t>(kActivityGeneric | (action & 0x0F)),
                    (uint64_t{id} << 32) | static_cast<uint32_t>(info)) {}

}  // namespace base
