// Static operations over Windows threads: start a thread that runs a
// delegate, join it, name the calling thread, choose its priority and power
// throttling through a `ThreadType`, and sleep.
//
//   class Worker : public PlatformThreadDelegate {
//     void ThreadMain() override { ... }
//   };
//   HANDLE handle;
//   if (PlatformThread::Create(0, &worker, &handle, ThreadType::kNormal)) {
//     PlatformThread::Join(handle);
//   }

#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

#include <windows.h>

#include <cstdint>

#include "base/strings/string_span.h"
#include "base/time/time.h"

namespace base {

// The kind of message pump a thread runs: 0 default, 1 window messages,
// 2 custom, 3 I/O completion port. Defined with the message pumps.
enum class MessagePumpType : int32_t;

// Chooses a thread's priority and power throttling; threads start with
// `kNormal`.
enum class ThreadType : int32_t {
  // Background mode (or the lowest priority where the system refuses it),
  // throttled.
  kIdleBackground = 0,
  // Normal priority, throttled.
  kEfficiencyNormal = 1,
  kNormal = 2,
  // Above normal, except on a thread with a window-message pump, whose
  // priority is left alone.
  kAboveNormalExceptUi = 3,
  kAboveNormal = 4,
  kTimeCritical = 5,
};

// A thread's priority as read back from Windows.
enum class ObservedThreadPriority : int32_t {
  kObservedLow = 0,
  kObservedNormal = 1,
  kObservedHigh = 2,
  kObservedTimeCritical = 3,
};

// What a started thread runs.
class PlatformThreadDelegate {
 public:
  // The thread's whole body; the thread ends when it returns.
  virtual void ThreadMain() = 0;

 protected:
  virtual ~PlatformThreadDelegate() = default;
};

class PlatformThread {
 public:
  PlatformThread() = delete;

  // Starts a joinable thread that runs `delegate`, which must outlive it,
  // with a stack reservation of `stack_size` bytes (0: the image default).
  // The thread takes `type` before anything else; `pump_type_hint` is the
  // pump it is going to run. On success the caller owns `*thread_handle` and
  // must `Join` it. Running out of memory ends the process; other failures
  // return false.
  static bool Create(uint64_t stack_size, PlatformThreadDelegate* delegate, HANDLE* thread_handle,
                     ThreadType type = ThreadType::kNormal,
                     MessagePumpType pump_type_hint = MessagePumpType{});
  // The same for a thread nobody joins.
  static bool CreateNonJoinable(uint64_t stack_size, PlatformThreadDelegate* delegate,
                                ThreadType type = ThreadType::kNormal,
                                MessagePumpType pump_type_hint = MessagePumpType{});

  // Waits until the thread has ended and closes its handle.
  static void Join(HANDLE thread_handle);

  // Names the calling thread: in the thread-name registry, for the system
  // (SetThreadDescription, where it exists) and for an attached debugger.
  static void SetName(StringSpan name);

  // Applies `type` to the calling thread, for the pump the thread runs.
  static void SetCurrentThreadType(ThreadType type);
  // The type last applied to the calling thread, `kNormal` when none was.
  static ThreadType GetCurrentThreadType();
  // The calling thread's priority as Windows reports it.
  static ObservedThreadPriority CurrentThreadPriorityLevel();

  // GetCurrentThreadId.
  static uint32_t CurrentId();
  // The same, stored into `id`.
  static void CurrentThreadId(uint32_t* id);
  // The current-thread pseudo handle (GetCurrentThread).
  static HANDLE CurrentHandle();

  // Sleeps at least `duration`, waking early only to sleep again: zero or a
  // negative duration returns at once, an infinite one never returns.
  static void Sleep(Duration duration);
};

// `PlatformThread::SetCurrentThreadType` for a thread that is going to run a
// pump of `pump_type_hint`.
void SetCurrentThreadTypeWithHint(ThreadType type, MessagePumpType pump_type_hint);

// Gives up the rest of the calling thread's time slice.
void YieldThread();

namespace internal {

// THREAD_POWER_THROTTLING_STATE, which mingw's headers lack.
struct ThreadPowerThrottlingState {
  uint32_t version;
  uint32_t control_mask;
  uint32_t state_mask;
};
inline constexpr uint32_t kThreadPowerThrottlingCurrentVersion = 1;
inline constexpr uint32_t kThreadPowerThrottlingExecutionSpeed = 1;

// The system calls that applying a thread type makes.
struct ThreadTypeCalls {
  BOOL(WINAPI* set_thread_priority)(HANDLE thread, int priority);
  int(WINAPI* get_thread_priority)(HANDLE thread);
  // Null where Windows has no thread power throttling (before Windows 10
  // build 16299).
  BOOL(WINAPI* set_thread_information)
  (HANDLE thread, THREAD_INFORMATION_CLASS information_class, void* information, DWORD size);
};

// The running system's calls.
const ThreadTypeCalls& SystemThreadTypeCalls();

// Sets the calling thread's priority and power throttling for `type` through
// `calls`; the results of the calls are not checked.
void SetThreadTypeImpl(ThreadType type, MessagePumpType pump_type_hint,
                       const ThreadTypeCalls& calls);

// Sleeps through `sleep` (milliseconds) until `now` reaches the time it read
// first plus `duration`; the sleep of PlatformThread::Sleep.
void SleepImpl(Duration duration, void(WINAPI* sleep)(DWORD milliseconds), MonotonicTime (*now)());

// The observed level of a GetThreadPriority result.
ObservedThreadPriority ObservedPriorityFromWindows(int priority);

// Raises the debugger's thread-naming exception for `name` on the calling
// thread; without a debugger that takes it, execution just continues.
void RaiseThreadNameException(const char* name);

}  // namespace internal

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
