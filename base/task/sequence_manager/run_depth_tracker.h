// Which run levels a thread controller has open, and whether each is idle.
//
// One level per running `RunLoop`, plus implicit levels for native work that
// starts while an application task runs. Transitions between idle and active
// become the trace slice "ThreadController active", so a trace shows when
// the thread was busy. Used on the controller's thread only.

#ifndef BASE_TASK_SEQUENCE_MANAGER_RUN_DEPTH_TRACKER_H_
#define BASE_TASK_SEQUENCE_MANAGER_RUN_DEPTH_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/task/sequence_manager/cached_now.h"
#include "base/time/time.h"

namespace base::sequence_manager {

class ThreadController;

enum class RunDepthState : int32_t {
  kIdle = 0,
  kBetweenWorkItems = 1,
  kInWorkItem = 2,
};

class RunDepthTracker {
 public:
  explicit RunDepthTracker(ThreadController* outer);
  RunDepthTracker(const RunDepthTracker&) = delete;
  RunDepthTracker& operator=(const RunDepthTracker&) = delete;
  // Ends every open level, innermost first.
  ~RunDepthTracker();

  void LoopStarted(RunDepthState initial_state, CachedNow& cached_now);
  void LoopEnded();
  // Before each task selection and each unit of native work.
  void WorkItemStarted(CachedNow& cached_now);
  // After each selection; changes nothing.
  void ApplicationTaskChosen(MonotonicTime queue_time, CachedNow& cached_now);
  // After each task (or failed selection) and each unit of native work.
  void WorkItemEnded(CachedNow& cached_now);
  void OnGoingIdle(CachedNow& cached_now);

  size_t depth() const { return levels_.size(); }
  // The state of level `index` (0 is the outermost).
  RunDepthState state_at(size_t index) const { return levels_[index].state; }
  // How many "ThreadController active" slices began and ended.
  uint64_t active_slices_begun() const { return slices_begun_; }
  uint64_t active_slices_ended() const { return slices_ended_; }

 private:
  struct Level {
    RunDepthState state = RunDepthState::kIdle;
    bool nested = false;
  };

  void Push(RunDepthState initial_state);
  // Idles the innermost level (ending its slice) and removes it.
  void Pop();
  void UpdateState(Level& level, RunDepthState state);

  ThreadController* outer_;
  std::vector<Level> levels_;
  uint64_t slices_begun_ = 0;
  uint64_t slices_ended_ = 0;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_RUN_DEPTH_TRACKER_H_
