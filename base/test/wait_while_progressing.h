// Waits behind long work that load stretches without bound while each of
// its steps stays short: they last for as long as the work goes on, and a
// standstill is what fails them. With the measures of progress they watch
// when the work says nothing: the processor time it uses.

#ifndef BASE_TEST_WAIT_WHILE_PROGRESSING_H_
#define BASE_TEST_WAIT_WHILE_PROGRESSING_H_

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>

#include "base/time/time.h"

namespace base::test {

// How long the work a test waits on may stand still, using no processor
// time and showing no other progress, before the wait gives up: far beyond
// any pause of healthy work on a loaded machine, and well inside CTest's
// limit for a test.
inline constexpr Duration kStandstill = Duration::FromSeconds(60);

// While it lives, the calling thread counts as one that only waits: every
// measure of processor time here leaves it out, so that processes waiting
// on each other do not take each other's looks for work. Allocates nothing.
class ScopedWaitingThread {
 public:
  ScopedWaitingThread();
  ~ScopedWaitingThread();
  ScopedWaitingThread(const ScopedWaitingThread&) = delete;
  ScopedWaitingThread& operator=(const ScopedWaitingThread&) = delete;

 private:
  // The thread's description before, restored at the end.
  wchar_t saved_[64] = {};
};

// Polls `done` every `poll` with what `progress` read until it holds, for as
// long as that keeps changing; false once it has stood still for `stall`.
// The wall clock is read directly: a test's fake clock does not move it.
// The waiting thread counts as waiting (ScopedWaitingThread). Allocates
// nothing of its own (a dying process's report waits with it).
template <typename Progress, typename Done>
bool WaitWhileProgressing(const Progress& progress, const Done& done, Duration stall,
                          Duration poll = Duration::FromMilliseconds(1)) {
  const ScopedWaitingThread waiting;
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
// processes `process_ids` have used so far, less that of waiting threads
// (ScopedWaitingThread): how a wait sees another process work while it
// says nothing (Wine reports no other process's own times, only its
// threads'). It falls when a thread ends.
uint64_t ProcessorTimeOf(std::span<const DWORD> process_ids);

// The processor time, counted as ProcessorTimeOf counts it, of the
// processes of the running test: the test program this process belongs to
// (its farthest ancestor that is no system program) and every process
// descended from it, this one, its children and its siblings included.
uint64_t TestProcessorTime();

// Waits until `done` holds for as long as the test's processes work
// (TestProcessorTime) or `more` moves; false once both stood still for
// `stall`. Looks at `done` every `poll`, at the work (and `more`) a few
// times a second: each look asks the wine server about many threads.
bool WaitWhileTestRuns(const std::function<bool()>& done, Duration stall = kStandstill,
                       const std::function<uint64_t()>& more = nullptr,
                       Duration poll = Duration::FromMilliseconds(1));

// As WaitWhileTestRuns, but gives up its time slice up to `spins` times
// before it sleeps between looks: for a reader that keeps up with a
// stream, whose next item comes soon.
bool SpinThenWaitWhileTestRuns(const std::function<bool()>& done, int spins);

// Waits for `object` to be signalled as WaitWhileTestRuns waits.
bool WaitForObjectWhileTestRuns(HANDLE object, Duration stall = kStandstill);

}  // namespace base::test

#endif  // BASE_TEST_WAIT_WHILE_PROGRESSING_H_
