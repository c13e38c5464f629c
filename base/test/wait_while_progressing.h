// Waits behind long work that load stretches without bound while each of
// its steps stays short: they last for as long as the work goes on, and a
// standstill is what fails them. With the measures of progress they watch
// when the work says nothing: the processor time the test's processes use,
// for a wait whose looks may work only while no wait of the test looks at
// its condition.

#ifndef BASE_TEST_WAIT_WHILE_PROGRESSING_H_
#define BASE_TEST_WAIT_WHILE_PROGRESSING_H_

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/time/time.h"

namespace base::test {

// How long the work a test waits on may stand still, using no processor
// time and showing no other progress, before the wait gives up: far beyond
// any pause of healthy work on a loaded machine, and well inside CTest's
// limit for a test.
inline constexpr Duration kStandstill = Duration::FromSeconds(60);

// While it lives, the calling thread counts as one that only waits: every
// measure of processor time here leaves it out, so that processes waiting
// on each other do not take each other's looks for work. Nests: an inner
// one on a thread already waiting changes nothing. Allocates nothing.
class ScopedWaitingThread {
 public:
  ScopedWaitingThread();
  ~ScopedWaitingThread();
  ScopedWaitingThread(const ScopedWaitingThread&) = delete;
  ScopedWaitingThread& operator=(const ScopedWaitingThread&) = delete;

 private:
  // Whether this one marked the thread, and its description before.
  bool marked_ = false;
  wchar_t saved_[64] = {};
};

namespace internal {

// Holds the calling thread for about `duration` without asking the wine
// server, for which every Sleep is a request. Allocates nothing.
void Pause(Duration duration);

// How long a wait that began `waited` ago pauses between two looks at its
// condition: `poll` when that is positive (for a look that costs much);
// otherwise briefly at first, where most conditions come true, then a few
// milliseconds, so that a long wait costs what its looks cost only a few
// hundred times a second.
Duration PollInterval(Duration waited, Duration poll);

// The wall clock, read directly: a test's fake clock does not move it.
Duration Now();

}  // namespace internal

// Looks at `done` with what `progress` read until it holds, for as long as
// that keeps changing; false once it has stood still for `stall`. Pauses
// between looks as PollInterval says. For a measure of progress that looks
// do not move. The waiting thread counts as waiting
// (ScopedWaitingThread). Allocates nothing of its own (a dying process's
// report waits with it).
template <typename Progress, typename Done>
bool WaitWhileProgressing(const Progress& progress, const Done& done, Duration stall,
                          Duration poll = Duration()) {
  const ScopedWaitingThread waiting;
  const Duration started = internal::Now();
  uint64_t seen = progress();
  Duration moved = started;
  while (!done(seen)) {
    internal::Pause(internal::PollInterval(internal::Now() - started, poll));
    const uint64_t now_seen = progress();
    if (now_seen != seen) {
      seen = now_seen;
      moved = internal::Now();
    } else if (internal::Now() - moved >= stall) {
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
// (ScopedWaitingThread). It falls when a thread ends.
uint64_t ProcessorTimeOf(std::span<const DWORD> process_ids);

// The processor time, counted as ProcessorTimeOf counts it, of the
// processes of the running test: the test program this process belongs to
// (its farthest ancestor that is no system program) and every process
// descended from it, this one, its children and its siblings included.
uint64_t TestProcessorTime();

// Waits until `done` holds for as long as the test's processes work or
// `more` moves; false once both stood still for `stall` (and a few of the
// windows below). Looks at `done` as often as PollInterval says with
// `poll`: a look may ask another thread, or do work of its own.
//
// What counts as the test's work is what its processes do, waiting threads
// left out, inside the look-free windows: a short span near the end of
// each second of the wall clock in which no wait of any process of the test
// looks at its condition, so that no look's work, on whatever thread it
// runs, ever counts. `more` is read between the windows too, and must be a
// measure no look moves.
bool WaitWhileTestRuns(const std::function<bool()>& done, Duration stall = kStandstill,
                       const std::function<uint64_t()>& more = nullptr,
                       Duration poll = Duration());

// As WaitWhileTestRuns, but first looks up to `spins` times with only the
// briefest pause between looks: for a reader that keeps up with a stream,
// whose next item comes soon.
bool SpinThenWaitWhileTestRuns(const std::function<bool()>& done, int spins,
                               Duration stall = kStandstill);

// As WaitWhileTestRuns, for a condition that `wait_for` looks at by waiting
// on handles up to the time it is given, doing no work: such looks go on
// through the windows, so the condition is seen at once, and the test's
// work counts whenever it is done, between the windows too (there another
// wait's looks may count: that wait, which does not see them, ends).
bool WaitOnHandlesWhileTestRuns(const std::function<bool(Duration)>& wait_for,
                                Duration stall = kStandstill);

// Waits for `object` to be signalled as WaitOnHandlesWhileTestRuns waits.
bool WaitForObjectWhileTestRuns(HANDLE object, Duration stall = kStandstill);

namespace internal {

// A process as the system lists it.
struct ListedProcess {
  DWORD id = 0;
  // The id its parent had: another process may have it now.
  DWORD parent = 0;
  // When it was started, in 100 ns units.
  uint64_t created = 0;
};

// `root` and every process of `processes` descended from it. A process
// counts as its listed parent's only when it started after it: the id of
// a parent that ended is soon given to another process, which must not
// adopt the orphans (Wine's own services are such orphans in every prefix).
std::vector<DWORD> Descendants(DWORD root, std::span<const ListedProcess> processes);

// Which processes' work a wait watches, chosen from those the system lists.
using ProcessChoice = std::function<std::vector<DWORD>(std::span<const ListedProcess>)>;

// WaitOnHandlesWhileTestRuns for the work of the processes `chosen` and
// the progress `more` (null: none).
bool WaitOnHandlesWhileWorking(const std::function<bool(Duration)>& wait_for,
                               const ProcessChoice& chosen, Duration stall,
                               const std::function<uint64_t()>& more);

// Whether `thread` waits in a ScopedWaitingThread.
bool IsWaitingThread(HANDLE thread);

}  // namespace internal

}  // namespace base::test

#endif  // BASE_TEST_WAIT_WHILE_PROGRESSING_H_
