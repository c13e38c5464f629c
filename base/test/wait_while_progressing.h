// Waits behind long work that load stretches without bound while each of
// its steps stays short: they last for as long as the work goes on, and a
// standstill is what fails them. With the measures of progress they watch
// when the work says nothing: the processor time it uses.

#ifndef BASE_TEST_WAIT_WHILE_PROGRESSING_H_
#define BASE_TEST_WAIT_WHILE_PROGRESSING_H_

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/time/time.h"

namespace base::test {

// Polls `done` every `poll` with what `progress` read until it holds, for as
// long as that keeps changing; false once it has stood still for `stall`.
// The wall clock is read directly: a test's fake clock does not move it.
// Allocates nothing of its own (a dying process's report waits with it).
template <typename Progress, typename Done>
bool WaitWhileProgressing(const Progress& progress, const Done& done, Duration stall,
                          Duration poll = Duration::FromMilliseconds(1)) {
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

// The processor time, in 100 ns units, that `thread` has used so far; 0
// when it cannot be read. Allocates nothing.
uint64_t ThreadProcessorTime(HANDLE thread);

// The processor time, in 100 ns units, that the live threads of the
// processes `process_ids` have used so far: how a wait sees another
// process work while it says nothing (Wine reports no other process's own
// times, only its threads'). It falls when a thread ends.
uint64_t ProcessorTimeOf(std::span<const DWORD> process_ids);

}  // namespace base::test

#endif  // BASE_TEST_WAIT_WHILE_PROGRESSING_H_
