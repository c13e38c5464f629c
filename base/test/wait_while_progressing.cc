#include "base/test/wait_while_progressing.h"

#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

#include "base/win/owned_handle.h"

namespace base::test {
namespace {

// What a waiting thread's description reads while it waits.
constexpr wchar_t kWaitingMark[] = L"waits on a test's progress";

// NtQueryInformationThread's class for a thread's description.
constexpr THREADINFOCLASS kThreadNameInformation = static_cast<THREADINFOCLASS>(38);

// The look-free windows: the last kWindow of every kWindowPeriod of the
// wall clock, which every process reads alike, so that the waits of all
// the test's processes keep the same windows.
constexpr Duration kWindowPeriod = Duration::FromMilliseconds(1024);
// The start of a window, in which the work the last looks asked for ends:
// it is not measured.
constexpr Duration kSettle = Duration::FromMilliseconds(32);
// The rest of a window, whose work is measured.
constexpr Duration kMeasured = Duration::FromMilliseconds(96);
constexpr Duration kWindow = kSettle + kMeasured;
// The least of a window that must be measured after the work of a look
// that ran into it has settled; a look that ran further in costs the wait
// that window, and it looks no more until it has kept the next one.
constexpr Duration kLeastMeasured = kMeasured / 2;

// A wait keeps no window that begins sooner after its start: most waits
// have ended by then, and pay neither a window's pause in looking nor its
// measures.
constexpr Duration kFirstWindowAfter = Duration::FromMilliseconds(64);

// How many windows in a row a wait must see no work in before it gives up,
// however short its stall: a few short windows may all fall where a loaded
// machine gave working processes no processor.
constexpr int kStillWindows = 6;

// What NtQuerySystemInformation answers when the buffer is too small (from
// ntstatus.h, which clashes with windows.h).
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);

// The pauses between looks when the caller gives none.
constexpr Duration kShortestPoll = Duration::FromMicroseconds(50);
constexpr Duration kLongestPoll = Duration::FromMilliseconds(4);

// The layout of the entries that follow a process's own in the system's
// list of processes, one for each of its threads.
struct ListedThread {
  LARGE_INTEGER kernel_time;
  LARGE_INTEGER user_time;
  LARGE_INTEGER create_time;
  ULONG wait_time;
  PVOID start_address;
  CLIENT_ID client_id;
  LONG priority;
  LONG base_priority;
  ULONG context_switches;
  ULONG state;
  ULONG wait_reason;
};

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE thread, const wchar_t* description);
using WaitOnAddressFunction = NTSTATUS(NTAPI*)(const void* address, const void* compare,
                                               SIZE_T size, const LARGE_INTEGER* timeout);

// Functions the system may lack, looked up as the program loads: a dying
// process's wait must not take the loader's lock.
template <typename Function>
Function LookUp(const wchar_t* module, const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(module), name)));
}
const SetThreadDescriptionFunction g_set_thread_description =
    LookUp<SetThreadDescriptionFunction>(L"kernel32.dll", "SetThreadDescription");
// Waits on a futex under Wine, where Sleep asks the wine server.
const WaitOnAddressFunction g_wait_on_address =
    LookUp<WaitOnAddressFunction>(L"ntdll.dll", "RtlWaitOnAddress");

int64_t ReadCounterFrequency() {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}
const int64_t g_counter_frequency = ReadCounterFrequency();

// `duration` in whole milliseconds, rounded up, as waits take them.
DWORD ToMilliseconds(Duration duration) {
  if (!duration.is_positive()) return 0;
  return static_cast<DWORD>(std::min<int64_t>(duration.InMillisecondsRoundedUp(), INFINITE - 1));
}

void PauseUntil(Duration until) {
  for (Duration now = internal::Now(); now < until; now = internal::Now()) {
    internal::Pause(until - now);
  }
}

// Copies the description of `thread` into `out` (of `count` characters,
// the end mark included); false, with `out` empty, when it cannot be read
// or does not fit. Allocates nothing.
bool ReadThreadDescription(HANDLE thread, wchar_t* out, size_t count) {
  out[0] = L'\0';
  alignas(UNICODE_STRING) unsigned char buffer[sizeof(UNICODE_STRING) + 256];
  ULONG length = 0;
  if (::NtQueryInformationThread(thread, kThreadNameInformation, buffer, sizeof(buffer),
                                 &length) != 0) {
    return false;
  }
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  const size_t chars = name->Length / sizeof(wchar_t);
  if (chars >= count) return false;
  if (chars > 0) std::memcpy(out, name->Buffer, chars * sizeof(wchar_t));
  out[chars] = L'\0';
  return true;
}

bool IsWaitingThreadId(DWORD id) {
  const OwnedHandle thread(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id));
  return thread.IsValid() && internal::IsWaitingThread(thread.get());
}

// A thread as the system lists it.
struct ListedThreadTime {
  DWORD process;
  DWORD id;
  // When it was started, which tells it from a later thread given its id.
  uint64_t created;
  // The processor time it has used, in 100 ns units.
  uint64_t used;
};

// The processes and threads the system lists at one moment.
struct SystemSample {
  std::vector<internal::ListedProcess> processes;
  std::vector<ListedThreadTime> threads;
};

// Lists the system's processes and threads, with the processor time of
// each thread, in one request to the wine server.
class SystemLister {
 public:
  // False when the list cannot be had.
  bool Take(SystemSample* sample) {
    for (int tries = 0; tries < 8; ++tries) {
      ULONG needed = 0;
      const ULONG bytes = static_cast<ULONG>(buffer_.size() * sizeof(buffer_[0]));
      const NTSTATUS status =
          ::NtQuerySystemInformation(SystemProcessInformation, buffer_.data(), bytes, &needed);
      if (status == kInfoLengthMismatch) {
        // It may have grown again by the next try.
        buffer_.resize((std::max<size_t>(needed, bytes) * 2) / sizeof(buffer_[0]));
        continue;
      }
      if (status != 0) return false;
      Parse(bytes, sample);
      return true;
    }
    return false;
  }

 private:
  void Parse(size_t bytes, SystemSample* sample) const {
    sample->processes.clear();
    sample->threads.clear();
    const auto* base = reinterpret_cast<const unsigned char*>(buffer_.data());
    for (size_t offset = 0; offset + sizeof(SYSTEM_PROCESS_INFORMATION) <= bytes;) {
      const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(base + offset);
      const DWORD id = HandleToULong(process->UniqueProcessId);
      sample->processes.push_back({id, HandleToULong(process->InheritedFromUniqueProcessId),
                                   static_cast<uint64_t>(process->CreateTime.QuadPart)});
      const auto* threads = reinterpret_cast<const ListedThread*>(process + 1);
      const size_t fit = (bytes - offset - sizeof(*process)) / sizeof(ListedThread);
      for (size_t i = 0; i < std::min<size_t>(process->NumberOfThreads, fit); ++i) {
        const ListedThread& thread = threads[i];
        sample->threads.push_back(
            {id, HandleToULong(thread.client_id.UniqueThread),
             static_cast<uint64_t>(thread.create_time.QuadPart),
             static_cast<uint64_t>(thread.kernel_time.QuadPart + thread.user_time.QuadPart)});
      }
      if (process->NextEntryOffset == 0) break;
      offset += process->NextEntryOffset;
    }
  }

  std::vector<uint64_t> buffer_ = std::vector<uint64_t>(64 * 1024 / sizeof(uint64_t));
};

const internal::ListedProcess* FindProcess(std::span<const internal::ListedProcess> processes,
                                           DWORD id) {
  const auto found = std::find_if(processes.begin(), processes.end(),
                                  [id](const internal::ListedProcess& p) { return p.id == id; });
  return found == processes.end() ? nullptr : &*found;
}

bool Contains(std::span<const DWORD> ids, DWORD id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The processor time of the threads in `sample` that belong to the
// processes `process_ids` and do not wait.
uint64_t WorkingThreadsTime(const SystemSample& sample, std::span<const DWORD> process_ids) {
  uint64_t used = 0;
  for (const ListedThreadTime& thread : sample.threads) {
    if (Contains(process_ids, thread.process) && !IsWaitingThreadId(thread.id)) {
      used += thread.used;
    }
  }
  return used;
}

// Whether `process` runs a program of the system's (the service manager,
// the COM launcher...), which starts the processes of many tests.
bool IsSystemProgram(HANDLE process) {
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!::QueryFullProcessImageNameW(process, 0, image, &size)) return true;
  wchar_t windows[MAX_PATH];
  const UINT length = ::GetWindowsDirectoryW(windows, MAX_PATH);
  return length > 0 && length < size && ::_wcsnicmp(image, windows, length) == 0 &&
         image[length] == L'\\';
}

// The test program this process belongs to: its farthest ancestor that
// still runs, is no system program, and started before its child.
DWORD FindTestProgram() {
  DWORD id = ::GetCurrentProcessId();
  SystemSample sample;
  if (!SystemLister().Take(&sample)) return id;
  // Bounded, should the list ever make a loop.
  for (size_t steps = 0; steps < sample.processes.size(); ++steps) {
    const internal::ListedProcess* listed = FindProcess(sample.processes, id);
    if (listed == nullptr || listed->parent == 0 || listed->parent == id) return id;
    const internal::ListedProcess* parent = FindProcess(sample.processes, listed->parent);
    if (parent == nullptr || parent->created > listed->created) return id;
    const OwnedHandle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent->id));
    if (!handle.IsValid() || IsSystemProgram(handle.get())) return id;
    id = parent->id;
  }
  return id;
}

DWORD TestProgram() {
  static const DWORD program = FindTestProgram();
  return program;
}

std::vector<DWORD> TestProcesses(std::span<const internal::ListedProcess> processes) {
  return internal::Descendants(TestProgram(), processes);
}

// The first window that begins at `time` or later.
Duration WindowFrom(Duration time) {
  Duration start = time - time % kWindowPeriod + (kWindowPeriod - kWindow);
  if (start < time) start += kWindowPeriod;
  return start;
}

// Tells whether the processes a wait watches work, from what they do in
// the look-free windows, and when they have stood still for long enough.
class WorkWatch {
 public:
  enum class Verdict { kWorking, kStill, kStalled, kDone };

  WorkWatch(Duration stall, const internal::ProcessChoice& chosen,
            const std::function<uint64_t()>& more)
      : chosen_(chosen),
        more_(more),
        stall_(stall),
        moved_(internal::Now()),
        next_window_(WindowFrom(moved_ + kFirstWindowAfter)) {}

  // When the next window this wait keeps begins.
  Duration next_window() const { return next_window_; }

  // Keeps the next window: passes it with `pass`, which holds the thread up
  // to the time it is given without any look that may work and says
  // whether the wait's condition came true meanwhile, and measures the
  // work done in it after that of the last look, which ended at
  // `last_look`, has settled.
  Verdict KeepWindow(const std::function<bool(Duration until)>& pass, Duration last_look) {
    Duration start = next_window_;
    Duration settled = std::max(start, last_look) + kSettle;
    if (settled + kLeastMeasured > start + kWindow) {
      start = WindowFrom(internal::Now());
      settled = start + kSettle;
    }
    if (pass(settled)) return Verdict::kDone;
    const bool listed_before = lister_.Take(&before_);
    const bool more_moved_before = MoreMoved();
    if (pass(start + kWindow)) return Verdict::kDone;
    const bool worked = listed_before && lister_.Take(&after_) && Worked();
    const bool more_moved = MoreMoved() || more_moved_before;
    return Judge(worked || more_moved);
  }

  // For a wait that does not look: measures the work done since the last
  // such measure, at the end of the next window, once `pass` has held the
  // thread until then. The first measure only starts the count.
  Verdict KeepSpan(const std::function<bool(Duration until)>& pass) {
    if (pass(next_window_ + kWindow)) return Verdict::kDone;
    const bool listed = lister_.Take(&after_);
    const bool counted = listed_before_;
    const bool worked = listed && listed_before_ && Worked();
    const bool more_moved = MoreMoved();
    std::swap(before_, after_);
    listed_before_ = listed;
    if (!counted) {
      next_window_ = WindowFrom(internal::Now());
      return Verdict::kStill;
    }
    return Judge(worked || more_moved);
  }

 private:
  // Whether a thread of the chosen processes that does not wait used the
  // processor between the two lists.
  bool Worked() {
    const std::vector<DWORD> processes = chosen_(after_.processes);
    const auto by_id = [](const ListedThreadTime& a, const ListedThreadTime& b) {
      return a.id < b.id;
    };
    std::sort(before_.threads.begin(), before_.threads.end(), by_id);
    for (const ListedThreadTime& thread : after_.threads) {
      if (!Contains(processes, thread.process)) continue;
      const auto found =
          std::lower_bound(before_.threads.begin(), before_.threads.end(), thread, by_id);
      const bool listed = found != before_.threads.end() && found->id == thread.id &&
                          found->created == thread.created;
      const uint64_t used_before = listed ? found->used : 0;
      if (thread.used > used_before && !IsWaitingThreadId(thread.id)) return true;
    }
    return false;
  }

  // Counts a window that showed work or none, and says what follows.
  Verdict Judge(bool worked) {
    const Duration now = internal::Now();
    next_window_ = WindowFrom(now);
    if (worked) {
      moved_ = now;
      still_windows_ = 0;
      return Verdict::kWorking;
    }
    ++still_windows_;
    return now - moved_ >= stall_ && still_windows_ >= kStillWindows ? Verdict::kStalled
                                                                      : Verdict::kStill;
  }

  // Whether `more` moved since it was last read; false at the first read.
  bool MoreMoved() {
    if (!more_) return false;
    const uint64_t seen = more_();
    const bool moved = more_read_ && seen != more_seen_;
    more_seen_ = seen;
    more_read_ = true;
    return moved;
  }

  const internal::ProcessChoice& chosen_;
  const std::function<uint64_t()>& more_;
  const Duration stall_;
  Duration moved_;
  Duration next_window_;
  int still_windows_ = 0;
  bool listed_before_ = false;
  bool more_read_ = false;
  uint64_t more_seen_ = 0;
  SystemLister lister_;
  SystemSample before_;
  SystemSample after_;
};

// WaitWhileTestRuns, whose first `quick_looks` looks come with only the
// shortest pause between them.
bool WaitLookingWhileTestRuns(const std::function<bool()>& done, Duration stall,
                              const std::function<uint64_t()>& more, Duration poll,
                              int quick_looks) {
  // Most waits find `done` at once, and then ask the wine server nothing.
  if (done()) return true;
  const ScopedWaitingThread waiting;
  const internal::ProcessChoice chosen = &TestProcesses;
  WorkWatch watch(stall, chosen, more);
  const Duration started = internal::Now();
  Duration looked = started;
  int looks = 1;
  const auto pause_in_window = [](Duration until) {
    PauseUntil(until);
    return false;
  };
  for (;;) {
    for (Duration now = internal::Now(); now < watch.next_window(); now = internal::Now()) {
      const Duration pause =
          looks < quick_looks ? kShortestPoll : internal::PollInterval(now - started, poll);
      internal::Pause(std::min(pause, watch.next_window() - now));
      if (done()) return true;
      looked = internal::Now();
      ++looks;
    }
    // Nothing is looked at in a window; the next look comes right after it.
    const WorkWatch::Verdict verdict = watch.KeepWindow(pause_in_window, looked);
    if (done()) return true;
    if (verdict == WorkWatch::Verdict::kStalled) return false;
  }
}

}  // namespace

namespace internal {

void Pause(Duration duration) {
  if (!duration.is_positive()) return;
  if (g_wait_on_address == nullptr) {
    ::Sleep(ToMilliseconds(duration));
    return;
  }
  // Nothing ever wakes it: it waits for the whole time.
  const LONG never_changes = 0;
  const LONG unchanged = 0;
  LARGE_INTEGER timeout;
  timeout.QuadPart = -duration.InMicroseconds() * 10;
  g_wait_on_address(&never_changes, &unchanged, sizeof(never_changes), &timeout);
}

Duration PollInterval(Duration waited, Duration poll) {
  if (poll.is_positive()) return poll;
  return std::clamp(waited / 8, kShortestPoll, kLongestPoll);
}

Duration Now() {
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  const int64_t ticks = counter.QuadPart;
  return Duration::FromMicroseconds(ticks / g_counter_frequency * 1'000'000 +
                                    ticks % g_counter_frequency * 1'000'000 / g_counter_frequency);
}

std::vector<DWORD> Descendants(DWORD root, std::span<const ListedProcess> processes) {
  std::vector<DWORD> family = {root};
  const ListedProcess* listed_root = FindProcess(processes, root);
  // A child of a process that is not listed cannot be told from an orphan.
  if (listed_root == nullptr) return family;
  std::vector<const ListedProcess*> members = {listed_root};
  for (size_t grown = 1; grown > 0;) {
    grown = 0;
    for (const ListedProcess& process : processes) {
      if (Contains(family, process.id)) continue;
      const auto parent =
          std::find_if(members.begin(), members.end(),
                       [&](const ListedProcess* member) { return member->id == process.parent; });
      if (parent == members.end() || process.created < (*parent)->created) continue;
      family.push_back(process.id);
      members.push_back(&process);
      ++grown;
    }
  }
  return family;
}

bool IsWaitingThread(HANDLE thread) {
  wchar_t description[std::size(kWaitingMark)];
  return ReadThreadDescription(thread, description, std::size(description)) &&
         std::wcscmp(description, kWaitingMark) == 0;
}

bool WaitOnHandlesWhileWorking(const std::function<bool(Duration)>& wait_for,
                               const ProcessChoice& chosen, Duration stall,
                               const std::function<uint64_t()>& more) {
  if (wait_for(Duration())) return true;
  const ScopedWaitingThread waiting;
  WorkWatch watch(stall, chosen, more);
  // Such looks do no work: all the time between measures counts.
  const auto pass = [&](Duration until) {
    for (;;) {
      const Duration now = Now();
      if (wait_for(until > now ? until - now : Duration())) return true;
      if (Now() >= until) return false;
    }
  };
  for (;;) {
    switch (watch.KeepSpan(pass)) {
      case WorkWatch::Verdict::kDone:
        return true;
      case WorkWatch::Verdict::kStalled:
        return wait_for(Duration());
      case WorkWatch::Verdict::kWorking:
      case WorkWatch::Verdict::kStill:
        break;
    }
  }
}

}  // namespace internal

ScopedWaitingThread::ScopedWaitingThread() {
  if (g_set_thread_description == nullptr) return;
  ReadThreadDescription(::GetCurrentThread(), saved_, std::size(saved_));
  if (std::wcscmp(saved_, kWaitingMark) == 0) return;
  marked_ = true;
  g_set_thread_description(::GetCurrentThread(), kWaitingMark);
}

ScopedWaitingThread::~ScopedWaitingThread() {
  if (marked_) g_set_thread_description(::GetCurrentThread(), saved_);
}

uint64_t ThreadProcessorTime(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
  return ((uint64_t{kernel.dwHighDateTime} << 32) | kernel.dwLowDateTime) +
         ((uint64_t{user.dwHighDateTime} << 32) | user.dwLowDateTime);
}

uint64_t ProcessorTimeOf(std::span<const DWORD> process_ids) {
  SystemSample sample;
  return SystemLister().Take(&sample) ? WorkingThreadsTime(sample, process_ids) : 0;
}

uint64_t TestProcessorTime() {
  SystemSample sample;
  if (!SystemLister().Take(&sample)) return 0;
  return WorkingThreadsTime(sample, TestProcesses(sample.processes));
}

bool WaitWhileTestRuns(const std::function<bool()>& done, Duration stall,
                       const std::function<uint64_t()>& more, Duration poll) {
  return WaitLookingWhileTestRuns(done, stall, more, poll, 0);
}

bool SpinThenWaitWhileTestRuns(const std::function<bool()>& done, int spins, Duration stall) {
  return WaitLookingWhileTestRuns(done, stall, nullptr, Duration(), spins);
}

bool WaitOnHandlesWhileTestRuns(const std::function<bool(Duration)>& wait_for, Duration stall) {
  return internal::WaitOnHandlesWhileWorking(wait_for, &TestProcesses, stall, nullptr);
}

bool WaitForObjectWhileTestRuns(HANDLE object, Duration stall) {
  DWORD waited = WAIT_TIMEOUT;
  WaitOnHandlesWhileTestRuns(
      [&](Duration wait) {
        waited = ::WaitForSingleObject(object, ToMilliseconds(wait));
        return waited != WAIT_TIMEOUT;
      },
      stall);
  return waited == WAIT_OBJECT_0;
}

}  // namespace base::test
