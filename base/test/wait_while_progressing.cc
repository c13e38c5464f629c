#include "base/test/wait_while_progressing.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>

#include "base/win/owned_handle.h"

namespace base::test {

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
