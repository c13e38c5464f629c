// The process-wide registry of thread names.
//
// Names are interned once and never freed, so a name is handed out as a
// `const char*` that stays valid for the life of the process. Threads started
// through `PlatformThread` are registered while their delegate runs; a thread
// started otherwise (the process's main thread, say) that names itself is
// remembered as the main thread.

#ifndef BASE_THREADING_THREAD_NAME_REGISTRY_H_
#define BASE_THREADING_THREAD_NAME_REGISTRY_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "base/strings/string_span.h"
#include "base/synchronization/lock.h"

namespace base {

class ThreadNameRegistry {
 public:
  // The registry, created on first use and never destroyed.
  static ThreadNameRegistry& Instance();

  ThreadNameRegistry(const ThreadNameRegistry&) = delete;
  ThreadNameRegistry& operator=(const ThreadNameRegistry&) = delete;

  // Enters a thread started through `PlatformThread` under its own (real)
  // `handle` and `id`, with the empty name; a stale entry of a recycled id is
  // replaced.
  void RegisterThread(HANDLE handle, uint32_t id);
  // Forgets the thread; the id's entry only while it still names `handle`.
  void RemoveThread(HANDLE handle, uint32_t id);

  // Names the calling thread (for `PlatformThread::SetName`).
  void SetName(StringSpan name);

  // The name of the thread with `id`; "" for a thread the registry does not
  // know.
  const char* GetName(uint32_t id);

  // The calling thread's name, read without the lock; "" when it has none.
  static const char* CurrentThreadName();
  // `GetName` of the calling thread's id.
  const char* NameForCurrentThreadId();

 private:
  ThreadNameRegistry();

  // The interned copy of `name`; called under the lock.
  const char* Intern(StringSpan name);

  Lock lock_;
  // Set elements never move, so their characters stay where they are.
  std::set<std::string, std::less<>> interned_names_;
  std::map<uint32_t, HANDLE> id_to_handle_;
  std::map<HANDLE, const char*> handle_to_name_;
  const char* main_thread_name_ = nullptr;
  uint32_t main_thread_id_ = 0;
  const char* empty_name_ = nullptr;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_NAME_REGISTRY_H_
