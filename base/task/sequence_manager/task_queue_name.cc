/*
 * Maps each TaskQueueName value to a constant text by using the value as an index into a fixed
 * table, with one fallback text for any value outside it.
 */
#include "base/task/sequence_manager/task_queue_name.h"

#include <array>
#include <cstddef>

namespace base::sequence_manager {

namespace {

// Entry i is the text of enum value i, so the order must match the enum exactly: 52 entries for
// values 0 through 51, and a new enum value needs its text at the same position.
constexpr std::array<const char*, 52> kQueueNameTexts = {
    "UNKNOWN_TQ",
    "DEFAULT_TQ",
    "TASK_ENVIRONMENT_DEFAULT_TQ",
    "TEST2_TQ",
    "TEST_TQ",
    "CONTROL_TQ",
    "SUBTHREAD_CONTROL_TQ",
    "SUBTHREAD_DEFAULT_TQ",
    "SUBTHREAD_INPUT_TQ",
    "UI_BEST_EFFORT_TQ",
    "UI_BOOTSTRAP_TQ",
    "UI_CONTROL_TQ",
    "UI_DEFAULT_TQ",
    "UI_NAVIGATION_NETWORK_RESPONSE_TQ",
    "UI_RUN_ALL_PENDING_TQ",
    "UI_SERVICE_WORKER_STORAGE_CONTROL_RESPONSE_TQ",
    "UI_THREAD_TQ",
    "UI_USER_BLOCKING_TQ",
    "UI_USER_INPUT_TQ",
    "UI_USER_VISIBLE_TQ",
    "IO_BEST_EFFORT_TQ",
    "IO_BOOTSTRAP_TQ",
    "IO_CONTROL_TQ",
    "IO_DEFAULT_TQ",
    "IO_NAVIGATION_NETWORK_RESPONSE_TQ",
    "IO_RUN_ALL_PENDING_TQ",
    "IO_SERVICE_WORKER_STORAGE_CONTROL_RESPONSE_TQ",
    "IO_THREAD_TQ",
    "IO_USER_BLOCKING_TQ",
    "IO_USER_INPUT_TQ",
    "IO_USER_VISIBLE_TQ",
    "COMPOSITOR_TQ",
    "DETACHED_TQ",
    "FRAME_DEFERRABLE_TQ",
    "FRAME_LOADING_CONTROL_TQ",
    "FRAME_LOADING_TQ",
    "FRAME_PAUSABLE_TQ",
    "FRAME_THROTTLEABLE_TQ",
    "FRAME_UNPAUSABLE_TQ",
    "IDLE_TQ",
    "INPUT_TQ",
    "IPC_TRACKING_FOR_CACHED_PAGES_TQ",
    "NON_WAKING_TQ",
    "OTHER_TQ",
    "Kelvo_TQ",
    "WEB_SCHEDULING_TQ",
    "WORKER_IDLE_TQ",
    "WORKER_PAUSABLE_TQ",
    "WORKER_THREAD_INTERNAL_TQ",
    "WORKER_THROTTLEABLE_TQ",
    "WORKER_UNPAUSABLE_TQ",
    "WORKER_WEB_SCHEDULING_TQ",
};

}  // namespace

const char* GetQueueNameText(TaskQueueName name) {
  const auto index = static_cast<int32_t>(name);
  // Values such as -1 or 52 get the fallback text; the sign test comes first, so the size_t cast
  // only ever sees a non-negative index.
  if (index < 0 || static_cast<size_t>(index) >= kQueueNameTexts.size()) {
    return "PBZERO_UNKNOWN_ENUM_VALUE";
  }
  // For example, kUiDefaultTq is 12 and yields "UI_DEFAULT_TQ".
  return kQueueNameTexts[static_cast<size_t>(index)];
}

}  // namespace base::sequence_manager
