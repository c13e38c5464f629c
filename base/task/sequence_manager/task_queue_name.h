// The names of task queues, as numbers and as the texts that traces and
// descriptions show.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_NAME_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_NAME_H_

#include <cstdint>

namespace base::sequence_manager {

// Values outside the list are allowed and have the text
// "PBZERO_UNKNOWN_ENUM_VALUE".
enum class TaskQueueName : int32_t {
  kUnknownTq = 0,
  kDefaultTq = 1,
  kTaskEnvironmentDefaultTq = 2,
  kTest2Tq = 3,
  kTestTq = 4,
  kControlTq = 5,
  kSubthreadControlTq = 6,
  kSubthreadDefaultTq = 7,
  kSubthreadInputTq = 8,
  kUiBestEffortTq = 9,
  kUiBootstrapTq = 10,
  kUiControlTq = 11,
  kUiDefaultTq = 12,
  kUiNavigationNetworkResponseTq = 13,
  kUiRunAllPendingTq = 14,
  kUiServiceWorkerStorageControlResponseTq = 15,
  kUiThreadTq = 16,
  kUiUserBlockingTq = 17,
  kUiUserInputTq = 18,
  kUiUserVisibleTq = 19,
  kIoBestEffortTq = 20,
  kIoBootstrapTq = 21,
  kIoControlTq = 22,
  kIoDefaultTq = 23,
  kIoNavigationNetworkResponseTq = 24,
  kIoRunAllPendingTq = 25,
  kIoServiceWorkerStorageControlResponseTq = 26,
  kIoThreadTq = 27,
  kIoUserBlockingTq = 28,
  kIoUserInputTq = 29,
  kIoUserVisibleTq = 30,
  kCompositorTq = 31,
  kDetachedTq = 32,
  kFrameDeferrableTq = 33,
  kFrameLoadingControlTq = 34,
  kFrameLoadingTq = 35,
  kFramePausableTq = 36,
  kFrameThrottleableTq = 37,
  kFrameUnpausableTq = 38,
  kIdleTq = 39,
  kInputTq = 40,
  kIpcTrackingForCachedPagesTq = 41,
  kNonWakingTq = 42,
  kOtherTq = 43,
  kKelvoTq = 44,
  kWebSchedulingTq = 45,
  kWorkerIdleTq = 46,
  kWorkerPausableTq = 47,
  kWorkerThreadInternalTq = 48,
  kWorkerThrottleableTq = 49,
  kWorkerUnpausableTq = 50,
  kWorkerWebSchedulingTq = 51,
};

// The constant text of `name`, e.g. "DEFAULT_TQ"; never allocates.
const char* GetQueueNameText(TaskQueueName name);

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_NAME_H_
