/*
 * Starts Windows threads and applies a name, type and sleep to the calling thread. Create and
 * CreateNonJoinable both hand a heap ThreadStartRecord to CreateThread. ThreadStartRoutine applies
 * the requested type, registers the thread with the name and stack-scan registries, frees the
 * record and runs the delegate, then unregisters in reverse order. A type is applied through
 * SetThreadTypeImpl, whose system calls come in as a table, and is remembered in a thread-local
 * slot for GetCurrentThreadType. A name goes to the registry, to SetThreadDescription where
 * Kernel32 exports it, and to an attached debugger through a raised exception.
 */
#include "base/threading/platform_thread.h"

#include <string>

#include "base/allocator/corvel/trawlen/scan_stack_registry.h"
#include "base/check.h"
#include "base/debug/activity_tracker.h"
#include "base/debug/crash_keys.h"
#include "base/debug/out_of_memory.h"
#include "base/location/code_location.h"
#include "base/memory/guarded_ptr.h"
#include "base/strings/number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/synchronization/wait_timeout.h"
#include "base/task/current_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread_local_slot.h"
#include "base/threading/thread_name_registry.h"
#include "base/win/owned_handle.h"
#include "base/win/windows_version.h"

namespace base {
namespace {

// These are the only pump values this file compares against, cast from the header's numbering.
constexpr MessagePumpType kDefaultPump = static_cast<MessagePumpType>(0);
constexpr MessagePumpType kWindowMessagePump = static_cast<MessagePumpType>(1);
constexpr MessagePumpType kIoCompletionPump = static_cast<MessagePumpType>(3);

// The debugger thread-naming protocol.
constexpr DWORD kThreadNameExceptionCode = 0x406D1388;
// RaiseThreadNameException passes this record as its arguments, so its size in ULONG_PTR units is
// the argument count.
struct ThreadNameInfo {
  DWORD type;  // Always 0x1000.
  const char* name;
  DWORD thread_id;
  DWORD flags;
};

// Allocated by the creator, freed by the new thread.
struct ThreadStartRecord {
  // ThreadStartRoutine copies this out before it deletes the record.
  GuardedPtr<PlatformThreadDelegate> delegate;
  ThreadType type;
  MessagePumpType pump_type_hint;
};

// Resolves an export of an already-loaded module by name and gives null when the export is
// missing. Going through void(*)() keeps GCC's cast-function-type warning quiet, since that type
// is exempt from it.
template <typename Function>
Function LookUpKernel32(const wchar_t* module_name, const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(module_name), name)));
}

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE thread, const wchar_t* description);
using SetThreadInformationFunction = decltype(internal::ThreadTypeCalls::set_thread_information);

// The lookup runs once, in a function-local static. The result is null where Kernel32 lacks the
// export, and SetName then skips that step.
SetThreadDescriptionFunction SetThreadDescriptionOrNull() {
  static const auto function =
      LookUpKernel32<SetThreadDescriptionFunction>(L"Kernel32.dll", "SetThreadDescription");
  return function;
}

// Type + 1 of the type last applied, so that an empty slot means none was.
ThreadLocalSlot& CurrentTypeSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

// The pump the calling thread's sequence manager runs, as far as the type
// needs to know.
MessagePumpType CurrentThreadPumpType() {
  // The I/O check comes first, so a thread that reports both counts as I/O. Only the
  // window-message kind changes what SetThreadTypeImpl does.
  if (CurrentThread::IsIOThread()) return kIoCompletionPump;
  if (CurrentThread::IsUIThread()) return kWindowMessagePump;
  return kDefaultPump;
}

// Gives the value handed to SetThreadPriority. kIdleBackground yields the background-mode switch
// rather than a level. Paired types share a priority and differ only in throttling or in the UI
// exemption.
int WindowsPriorityFor(ThreadType type) {
  switch (type) {
    case ThreadType::kIdleBackground:
      return THREAD_MODE_BACKGROUND_BEGIN;
    case ThreadType::kEfficiencyNormal:
    case ThreadType::kNormal:
      return THREAD_PRIORITY_NORMAL;
    case ThreadType::kAboveNormalExceptUi:
    case ThreadType::kAboveNormal:
      return THREAD_PRIORITY_ABOVE_NORMAL;
    case ThreadType::kTimeCritical:
      return THREAD_PRIORITY_TIME_CRITICAL;
  }
  // Reached only with a value outside the enum.
  NOTREACHED();
}

void StoreCurrentThreadType(ThreadType type) {
  // The +1 keeps kIdleBackground, whose value is 0, apart from an empty slot. For example, kNormal
  // (2) is stored as 3.
  CurrentTypeSlot().Set(reinterpret_cast<void*>(static_cast<intptr_t>(type) + 1));
}

// The crash key is allocated on the first failure only.
void RecordCreateThreadError(DWORD error) {
  // Each failure overwrites the previous value, so the key holds only the latest error code.
  static CrashKeyString* const key = AllocateCrashKeyString("create_thread_last_error", 32);
  SetCrashKeyString(key, UintToString(error));
}

// Joining a thread, on the joiner's activity stack; data = the joined
// thread's id.
class ThreadJoinActivityScope : public ActivityScope {
 public:
  // noinline gives the constructor its own frame, so __builtin_return_address(0) is the point in
  // the caller that built the scope.
  __attribute__((noinline)) explicit ThreadJoinActivityScope(HANDLE thread)
      : ActivityScope(__builtin_return_address(0), nullptr, kActivityThreadJoin,
                      JoinedThreadId(thread)) {}

 private:
  // Asked of the kernel only when someone records it.
  static uint64_t JoinedThreadId(HANDLE thread) {
    // When no tracker is installed, the GetThreadId call is skipped and 0 is recorded.
    return ActivityTracker::Get() != nullptr ? ::GetThreadId(thread) : 0;
  }
};

// Where a thread started through `PlatformThread` begins.
DWORD WINAPI ThreadStartRoutine(void* parameter) {
  auto* const record = static_cast<ThreadStartRecord*>(parameter);
  // Threads start at normal priority, so kNormal needs no calls. Other types are applied before
  // the delegate runs, using the creator's hint rather than asking CurrentThread.
  if (record->type != ThreadType::kNormal) {
    SetCurrentThreadTypeWithHint(record->type, record->pump_type_hint);
  }

  // A real handle, where GetCurrentThread gives only a pseudo handle: the
  // name registry keys its names by it.
  HANDLE duplicate = nullptr;
  // If duplication fails, the handle stays null and the thread still runs, only unregistered by
  // name.
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                         &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    duplicate = nullptr;
  }
  OwnedHandle thread_handle(duplicate);
  const uint32_t id = ::GetCurrentThreadId();
  // Everything the thread keeps on its stack lies below this frame.
  corvel::ScanStackRegistry::NotifyThreadCreated(__builtin_frame_address(0));
  if (thread_handle.IsValid()) {
    ThreadNameRegistry::Instance().RegisterThread(thread_handle.get(), id);
  }

  // The record's single delete: CreateThreadWithRecord frees it itself only when CreateThread
  // fails. The delegate is copied out first because the record dies here.
  PlatformThreadDelegate* const delegate = record->delegate;
  delete record;
  delegate->ThreadMain();

  // Removal uses the same handle and id as registration, only if registration happened, and in
  // reverse order to the stack-scan calls.
  if (thread_handle.IsValid()) {
    ThreadNameRegistry::Instance().RemoveThread(thread_handle.get(), id);
  }
  corvel::ScanStackRegistry::NotifyThreadDestroyed();

  // The thread's slot destructors run at normal priority.
  if (::GetThreadPriority(::GetCurrentThread()) < 0) {
    // Only a negative, below-normal priority left by the delegate triggers the reset.
    PlatformThread::SetCurrentThreadType(ThreadType::kNormal);
  }
  return 0;
}

// Shared body of Create and CreateNonJoinable. Ownership of the record passes to the new thread
// once CreateThread succeeds and stays here on failure.
bool CreateThreadWithRecord(uint64_t stack_size, PlatformThreadDelegate* delegate,
                            HANDLE* thread_handle, ThreadType type,
                            MessagePumpType pump_type_hint) {
  auto* const record = new ThreadStartRecord{delegate, type, pump_type_hint};
  // A nonzero size only reserves stack address space instead of committing it. With 0 the image
  // default applies.
  const DWORD flags = stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  HANDLE const handle =
      ::CreateThread(nullptr, stack_size, &ThreadStartRoutine, record, flags, nullptr);
  if (handle != nullptr) {
    if (thread_handle != nullptr) {
      *thread_handle = handle;
    } else {
      // Nobody will wait on a non-joinable thread, so its handle is closed at once while the
      // thread keeps running.
      CloseHandleViaVerifier(handle);
    }
    return true;
  }
  const DWORD error = ::GetLastError();
  // These three codes mean memory ran out and end the process with the requested stack size. Any
  // other error is recorded in the crash key and returned as false.
  if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
      error == ERROR_COMMITMENT_LIMIT) {
    TerminateOnOutOfMemory(stack_size);
  }
  RecordCreateThreadError(error);
  delete record;
  return false;
}

// Resumes after the naming exception and passes every other exception on to the next handler.
LONG CALLBACK ContinueAfterThreadNameException(EXCEPTION_POINTERS* exception) {
  return exception->ExceptionRecord->ExceptionCode == kThreadNameExceptionCode
             ? EXCEPTION_CONTINUE_EXECUTION
             : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool PlatformThread::Create(uint64_t stack_size, PlatformThreadDelegate* delegate,
                            HANDLE* thread_handle, ThreadType type,
                            MessagePumpType pump_type_hint) {
  // A joinable thread needs somewhere to put its handle. Only CreateNonJoinable passes null, which
  // makes the handle close at once.
  CHECK(thread_handle != nullptr);
  return CreateThreadWithRecord(stack_size, delegate, thread_handle, type, pump_type_hint);
}

bool PlatformThread::CreateNonJoinable(uint64_t stack_size, PlatformThreadDelegate* delegate,
                                       ThreadType type, MessagePumpType pump_type_hint) {
  return CreateThreadWithRecord(stack_size, delegate, nullptr, type, pump_type_hint);
}

void PlatformThread::Join(HANDLE thread_handle) {
  // Both scopes span the whole wait, so the join is recorded as an activity and as a possibly
  // blocking call for its full length.
  ThreadJoinActivityScope activity(thread_handle);
  ScopedBlockingCallWithBaseSyncPrimitives blocking(FROM_HERE, BlockingKind::kMayBlock);
  // Any result other than the thread having ended crashes, and the handle is closed only after a
  // successful wait.
  CHECK_EQ(::WaitForSingleObject(thread_handle, INFINITE), WAIT_OBJECT_0);
  CloseHandleViaVerifier(thread_handle);
}

void PlatformThread::SetName(StringSpan name) {
  // The registry takes its copy first because `name` is a span that need not end in NUL, and the
  // debugger is handed that copy.
  ThreadNameRegistry::Instance().SetName(name);
  if (SetThreadDescriptionFunction set_description = SetThreadDescriptionOrNull()) {
    set_description(::GetCurrentThread(), Utf8ToWide(name).c_str());
  }
  // The debugger needs a NUL-terminated name: the registry's copy is one.
  if (::IsDebuggerPresent())
    internal::RaiseThreadNameException(ThreadNameRegistry::CurrentThreadName());
}

void PlatformThread::SetCurrentThreadType(ThreadType type) {
  SetCurrentThreadTypeWithHint(type, CurrentThreadPumpType());
}

ThreadType PlatformThread::GetCurrentThreadType() {
  // Reverses StoreCurrentThreadType's +1. A stored 1 reads as kIdleBackground, and 0 means no type
  // was ever set.
  const auto stored = reinterpret_cast<intptr_t>(CurrentTypeSlot().Get());
  return stored == 0 ? ThreadType::kNormal : static_cast<ThreadType>(stored - 1);
}

ObservedThreadPriority PlatformThread::CurrentThreadPriorityLevel() {
  return internal::ObservedPriorityFromWindows(::GetThreadPriority(::GetCurrentThread()));
}

uint32_t PlatformThread::CurrentId() { return ::GetCurrentThreadId(); }

void PlatformThread::CurrentThreadId(uint32_t* id) { *id = ::GetCurrentThreadId(); }

HANDLE PlatformThread::CurrentHandle() { return ::GetCurrentThread(); }

void PlatformThread::Sleep(Duration duration) {
  // The system sleep and clock are passed in, so SleepImpl itself fixes no source of time.
  internal::SleepImpl(duration, &::Sleep, &MonotonicTime::Now);
}

void SetCurrentThreadTypeWithHint(ThreadType type, MessagePumpType pump_type_hint) {
  internal::SetThreadTypeImpl(type, pump_type_hint, internal::SystemThreadTypeCalls());
  // Stored even though SetThreadTypeImpl checks no results, so GetCurrentThreadType reports the
  // type asked for.
  StoreCurrentThreadType(type);
}

// Sleep(0) yields only to a ready thread of equal priority and returns at once when there is none.
void YieldThread() { ::Sleep(0); }

namespace internal {

void SleepImpl(Duration duration, void(WINAPI* sleep)(DWORD), MonotonicTime (*now)()) {
  MonotonicTime current = now();
  // A zero or negative duration puts end at or before current, so no sleep happens. If a 5 ms
  // sleep wakes after 4.9 ms, the loop sleeps again for the remaining 0.1 ms as
  // FiniteWaitMilliseconds converts it.
  const MonotonicTime end = current + duration;
  // Sleep(INFINITE) never returns, so every piece of a finite sleep stays
  // below it; an infinite sleep just never reaches its end.
  for (; current < end; current = now()) sleep(FiniteWaitMilliseconds(end - current));
}

const ThreadTypeCalls& SystemThreadTypeCalls() {
  // Built once. SetThreadInformation is looked up only from Windows 10 RS3 on and is left null
  // before that, which makes SetThreadTypeImpl skip throttling.
  static const ThreadTypeCalls calls = {
      &::SetThreadPriority,
      &::GetThreadPriority,
      GetWindowsVersion() >= WindowsVersion::kWin10Rs3
          ? LookUpKernel32<SetThreadInformationFunction>(L"kernel32.dll", "SetThreadInformation")
          : nullptr,
  };
  return calls;
}

void SetThreadTypeImpl(ThreadType type, MessagePumpType pump_type_hint,
                       const ThreadTypeCalls& calls) {
  HANDLE const thread = ::GetCurrentThread();
  // A kAboveNormalExceptUi thread that runs window messages keeps its current priority. Throttling
  // below is still applied to it.
  const bool keep_priority =
      type == ThreadType::kAboveNormalExceptUi && pump_type_hint == kWindowMessagePump;
  if (!keep_priority) {
    // Leaving background mode first means a thread moving out of kIdleBackground is not left in
    // it. Whatever the call returns is ignored.
    if (type != ThreadType::kIdleBackground) {
      calls.set_thread_priority(thread, THREAD_MODE_BACKGROUND_END);
    }
    calls.set_thread_priority(thread, WindowsPriorityFor(type));
    // Some systems refuse background mode; the lowest priority is the next
    // best thing.
    if (type == ThreadType::kIdleBackground &&
        ObservedPriorityFromWindows(calls.get_thread_priority(thread)) !=
            ObservedThreadPriority::kObservedLow) {
      calls.set_thread_priority(thread, THREAD_PRIORITY_LOWEST);
    }
  }
  if (calls.set_thread_information != nullptr) {
    // Throttled types ask for execution-speed throttling with the bit set in both masks. Other
    // types pass 0 for both, so a thread leaving a throttled type stops asking for it.
    const bool throttled =
        type == ThreadType::kIdleBackground || type == ThreadType::kEfficiencyNormal;
    const uint32_t mask = throttled ? kThreadPowerThrottlingExecutionSpeed : 0;
    ThreadPowerThrottlingState state = {kThreadPowerThrottlingCurrentVersion, mask, mask};
    calls.set_thread_information(thread, ThreadPowerThrottling, &state, sizeof(state));
  }
}

ObservedThreadPriority ObservedPriorityFromWindows(int priority) {
  // Any negative value, background and lowest levels included, reads as low.
  if (priority < 0) return ObservedThreadPriority::kObservedLow;
  switch (priority) {
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
      return ObservedThreadPriority::kObservedHigh;
    case 4:
      return ObservedThreadPriority::kObservedLow;
    case THREAD_PRIORITY_TIME_CRITICAL:
      return ObservedThreadPriority::kObservedTimeCritical;
    default:
      // Normal priority and any value not listed above read as normal.
      return ObservedThreadPriority::kObservedNormal;
  }
}

void RaiseThreadNameException(const char* name) {
  const ThreadNameInfo info = {0x1000, name, ::GetCurrentThreadId(), 0};
  // GCC has no __try: a vectored handler lets the exception pass when no
  // debugger took it.
  void* const handler = ::AddVectoredExceptionHandler(1, &ContinueAfterThreadNameException);
  if (handler == nullptr) return;
  ::RaiseException(kThreadNameExceptionCode, 0, sizeof(info) / sizeof(ULONG_PTR),
                   reinterpret_cast<const ULONG_PTR*>(&info));
  ::RemoveVectoredExceptionHandler(handler);
}

}  // namespace internal

}  // namespace base
