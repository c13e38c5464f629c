#include "base/test/wait_while_progressing.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>

#include "base/win/owned_handle.h"

namespace base::test {

bool WaitWhileProgressing(const std::function<uint64_t()>& progress,
                          const std::function<bool(uint64_t)>& done, Duration stall,
                          Duration poll) {
  const ULONGLONG stall_ms = static_cast<ULONGLONG>(std::max<int64_t>(stall.InMilliseconds(), 0));
  const DWORD poll_ms = static_cast<DWORD>(std::max<int64_t>(poll.InMilliseconds(), 1));
  uint64_t seen = progress();
  ULONGLONG moved = ::GetTickCount64();
  while (!done(seen)) {
    ::Sleep(poll_ms);
    const uint64_t now_seen = progress();
    if (now_seen != seen) {
      seen = now_seen;
      moved = ::GetTickCount64();
    } else if (::GetTickCount64() - moved >= stall_ms) {
      return false;
    }
  }
  return true;
}

uint64_t ThreadProcessorTime(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
  return ((uint64_t{kernel.dwHighDateTime} << 32) | kernel.dwLowDateTime) +
         ((uint64_t{user.dwHighDateTime} << 32) | user.dwLowDateTime);
}

uint64_t ProcessorTimeOf(std::span<const DWORD> process_ids) {
  OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot.IsValid()) return 0;
  uint64_t used = 0;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    if (std::find(process_ids.begin(), process_ids.end(), entry.th32OwnerProcessID) ==
        process_ids.end()) {
      continue;
    }
    OwnedHandle thread(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
    if (thread.IsValid()) used += ThreadProcessorTime(thread.get());
  }
  return used;
}

}  // namespace base::test
