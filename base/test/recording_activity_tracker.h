// An activity tracker for tests that keeps every pushed activity of every
// thread, so that a test can see which waits were recorded.

#ifndef BASE_TEST_RECORDING_ACTIVITY_TRACKER_H_
#define BASE_TEST_RECORDING_ACTIVITY_TRACKER_H_

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/debug/activity_tracker.h"

namespace base::test {

// Installs itself while it lives; all threads share one history, which
// keeps popped activities too.
class RecordingActivityTracker : public ActivityTracker, private ThreadActivityTracker {
 public:
  RecordingActivityTracker() { ActivityTracker::Set(this); }
  ~RecordingActivityTracker() override { ActivityTracker::Set(nullptr); }

  // How many recorded activities had `type` and `data`.
  int CountOf(uint8_t type, const void* data) {
    std::lock_guard<std::mutex> hold(mutex_);
    int count = 0;
    for (const ActivityRecord& record : history_) {
      if (record.type == type && record.data == reinterpret_cast<uintptr_t>(data)) ++count;
    }
    return count;
  }

 private:
  ThreadActivityTracker* GetTrackerForCurrentThread() override { return this; }
  void RecordLogMessage(StringSpan) override {}

  uint32_t PushActivity(const ActivityRecord& record) override {
    std::lock_guard<std::mutex> hold(mutex_);
    history_.push_back(record);
    return 0;
  }
  void PopActivity(uint32_t) override {}
  uint32_t StackDepth() const override { return 0; }

  std::mutex mutex_;
  std::vector<ActivityRecord> history_;
};

}  // namespace base::test

#endif  // BASE_TEST_RECORDING_ACTIVITY_TRACKER_H_
