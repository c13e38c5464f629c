// The calling thread's sequence manager, as other code sees it.
//
// A sequence manager publishes itself here when it binds to its thread with
// a message pump and withdraws when it is destroyed; code asks whether the
// thread runs tasks at all, and whether its pump serves window messages or
// an I/O completion port.

#ifndef BASE_TASK_CURRENT_THREAD_H_
#define BASE_TASK_CURRENT_THREAD_H_

#include <windows.h>

#include "base/memory/guarded_ptr.h"
#include "base/threading/platform_thread.h"

namespace base {

class IOHandler;

namespace sequence_manager::internal {
class SequenceManagerImpl;
}  // namespace sequence_manager::internal

class CurrentThread {
 public:
  using SequenceManagerImpl = sequence_manager::internal::SequenceManagerImpl;

  // Told when the thread's sequence manager is destroyed.
  class DestructionObserver {
   public:
    virtual void WillDestroyCurrentMessageLoop() = 0;

   protected:
    virtual ~DestructionObserver() = default;
  };

  CurrentThread() = delete;

  // The thread's sequence manager, or null.
  static GuardedPtr<SequenceManagerImpl> Get();
  // The same, for users of the I/O thread.
  static GuardedPtr<SequenceManagerImpl> GetForIO();
  static bool IsSet();

  // Whether the thread's sequence manager runs a window-message pump; false
  // without one.
  static bool IsUIThread();
  // Whether it runs an I/O completion-port pump; false without one.
  static bool IsIOThread();

  // Associates `handle` with the calling I/O thread's completion port, so
  // that completions of overlapped operations on it reach `handler` on this
  // thread. 0, or the Windows error as an HRESULT. Traps on a thread
  // without an I/O pump.
  static HRESULT RegisterIOHandler(HANDLE handle, IOHandler* handler);

  // Adds `observer` to, or removes it from, the observers of the thread's
  // sequence manager, which must exist. Adding one twice keeps one entry.
  static void AddDestructionObserver(DestructionObserver* observer);
  static void RemoveDestructionObserver(DestructionObserver* observer);
};

namespace internal {

// Publishes `manager`, whose message pump has type `message_pump_type`, as
// the calling thread's sequence manager; null withdraws it.
void SetCurrentSequenceManager(CurrentThread::SequenceManagerImpl* manager,
                               MessagePumpType message_pump_type);

}  // namespace internal

}  // namespace base

#endif  // BASE_TASK_CURRENT_THREAD_H_
