#include "base/test/child_process.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <vector>

#include "base/test/wait_while_progressing.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"

namespace base::test {
namespace {

// How often a wait for a child looks for the code it posted on its way out.
constexpr DWORD kVerdictPollMs = 250;

// How long a child that posted its code may take to end before it is ended.
constexpr ULONGLONG kStalledEndMs = 5000;

// What an ending process posts: its code, then the mark that it is there.
struct PostedExitCode {
  uint32_t code;
  LONG posted;
};

// The attribute list that limits inheritance to the given handles.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  ~HandleListAttribute() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// How long an ended child may take to be gone.
constexpr DWORD kTerminationWaitMs = 30000;

// A pipe for a child's output whose read end reads overlapped, so that a
// reader can stop waiting; the write end is inheritable.
struct OutputPipe {
  OwnedHandle read;
  OwnedHandle write;
};

bool CreateOutputPipe(OutputPipe* pipe) {
  static volatile LONG counter = 0;
  wchar_t name[80];
  std::swprintf(name, 80, L"\\\\.\\pipe\\child-output-%lu-%ld", ::GetCurrentProcessId(),
                ::InterlockedIncrement(&counter));
  const HANDLE read = ::CreateNamedPipeW(
      name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr);
  if (read == INVALID_HANDLE_VALUE) return false;
  pipe->read.Set(read);
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  const HANDLE write =
      ::CreateFileW(name, GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr);
  if (write == INVALID_HANDLE_VALUE) return false;
  pipe->write.Set(write);
  return true;
}

// How often a wait on a child that looks at a condition of its own also
// looks whether the child has ended.
constexpr Duration kEndedLookInterval = Duration::FromMilliseconds(64);

// The processes in `job`.
std::vector<DWORD> ProcessesOfJob(HANDLE job) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more_ids[63];
  } ids = {};
  std::vector<DWORD> process_ids;
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof(ids), nullptr)) {
    return process_ids;
  }
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
    process_ids.push_back(static_cast<DWORD>(ids.list.ProcessIdList[i]));
  }
  return process_ids;
}

// Reads a child's output as it comes, waiting for it no longer than asked.
class OutputReader {
 public:
  OutputReader(HANDLE pipe, std::string* output)
      : pipe_(pipe), output_(output), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    closed_ = !event_.IsValid();
  }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() { Stop(); }

  // Whether every writer has closed the pipe (or reading it failed).
  bool closed() const { return closed_; }

  // Reads what comes within `wait`; true once the pipe is closed.
  bool WaitForClosed(Duration wait) {
    const Duration until = internal::Now() + wait;
    for (;;) {
      if (!pending_ && !Start()) return true;
      const Duration now = internal::Now();
      const DWORD wait_ms =
          now < until ? static_cast<DWORD>((until - now).InMillisecondsRoundedUp()) : 0;
      if (::WaitForSingleObject(event_.get(), wait_ms) != WAIT_OBJECT_0) return false;
      pending_ = false;
      DWORD read = 0;
      if (!::GetOverlappedResult(pipe_, &overlapped_, &read, FALSE)) {
        closed_ = true;
        return true;
      }
      output_->append(buffer_, read);
    }
  }

  // Gives up a pending read, keeping what it may have read meanwhile.
  void Stop() {
    if (!pending_) return;
    pending_ = false;
    ::CancelIoEx(pipe_, &overlapped_);
    DWORD read = 0;
    if (::GetOverlappedResult(pipe_, &overlapped_, &read, TRUE)) output_->append(buffer_, read);
  }

 private:
  // Reads until a read is left pending; false once the pipe is closed.
  bool Start() {
    while (!closed_) {
      overlapped_ = {};
      overlapped_.hEvent = event_.get();
      DWORD read = 0;
      if (::ReadFile(pipe_, buffer_, sizeof(buffer_), &read, &overlapped_)) {
        output_->append(buffer_, read);
        continue;
      }
      if (::GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
        return true;
      }
      closed_ = true;
    }
    return false;
  }

  const HANDLE pipe_;
  std::string* const output_;
  OwnedHandle event_;
  OVERLAPPED overlapped_ = {};
  char buffer_[4096];
  bool pending_ = false;
  bool closed_ = false;
};

// The job of every child StartChildProcess starts, made on first use and
// never closed: when this process ends, however it ends, the system closes
// it and ends every process in it. This process is not in it itself: Wine
// kills a process that is still ending when it closes its own
// kill-on-close job, and the test would fail on that. Null when it could
// not be made.
HANDLE ChildrenJob() {
  static const HANDLE job = [] {
    const HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    // Breaking away stays allowed: code under test may ask for it.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits))) {
      ::CloseHandle(created);
      return HANDLE{nullptr};
    }
    return created;
  }();
  return job;
}

// Says on standard error which step of a child's start failed, and why: a
// test that then misses the child can only show what it did not get.
void ReportFailedStart(const char* step, DWORD error, const std::wstring& command_line) {
  std::fprintf(stderr, "StartChildProcess: %s failed with error %lu for %ls\n", step, error,
               command_line.c_str());
}

std::wstring HandleValues(std::span<const HANDLE> handles) {
  std::wstring values;
  for (HANDLE handle : handles) {
    wchar_t text[24];
    std::swprintf(text, 24, L"%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
    if (!values.empty()) values += L',';
    values += text;
  }
  return values;
}

}  // namespace

OwnedProcess StartChildProcess(const std::wstring& command_line,
                               std::span<const HANDLE> inherited_handles) {
  std::wstring line = command_line;
  std::vector<HANDLE> handles(inherited_handles.begin(), inherited_handles.end());
  for (HANDLE handle : handles) {
    if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      ReportFailedStart("SetHandleInformation", ::GetLastError(), command_line);
      return {};
    }
  }
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  std::unique_ptr<HandleListAttribute> attribute;
  if (!handles.empty()) {
    line += L" --";
    line += kInheritedHandlesSwitch;
    line += L'=';
    line += HandleValues(handles);
    attribute = std::make_unique<HandleListAttribute>(handles);
    if (attribute->get() == nullptr) {
      ReportFailedStart("the handle list", ::GetLastError(), command_line);
      return {};
    }
    startup.lpAttributeList = attribute->get();
  }
  // CreateProcessW may write into the command line.
  std::vector<wchar_t> mutable_line(line.begin(), line.end());
  mutable_line.push_back(L'\0');
  PROCESS_INFORMATION process = {};
  const BOOL created =
      ::CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, !handles.empty(),
                       EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr,
                       &startup.StartupInfo, &process);
  if (!created) {
    ReportFailedStart("CreateProcessW", ::GetLastError(), command_line);
    return {};
  }
  OwnedHandle thread(process.hThread);
  OwnedProcess child(process.hProcess);
  const HANDLE job = ChildrenJob();
  if (job == nullptr || !::AssignProcessToJobObject(job, child.Handle())) {
    const DWORD error = ::GetLastError();
    DWORD exit_code = 0;
    ::GetExitCodeProcess(child.Handle(), &exit_code);
    ReportFailedStart("AssignProcessToJobObject", error, command_line);
    // 0x103 (still active) unless the child ended while it started.
    std::fprintf(stderr, "StartChildProcess: the child's exit code: 0x%lx\n", exit_code);
    ::TerminateProcess(child.Handle(), kChildTimedOutExitCode);
    return {};
  }
  ::ResumeThread(thread.get());
  return child;
}

std::optional<uint32_t> WaitForChildExit(const OwnedProcess& process, Duration timeout) {
  if (!process.IsValid() || process.is_current()) return std::nullopt;
  const ULONGLONG start = ::GetTickCount64();
  const ULONGLONG limit_ms = timeout.is_max() ? ~ULONGLONG{0}
                             : timeout.InMilliseconds() <= 0
                                 ? 0
                                 : static_cast<ULONGLONG>(timeout.InMilliseconds());
  std::optional<ULONGLONG> posted_at;
  // A thread that comes round again only waits: its looks are no work.
  std::optional<ScopedWaitingThread> waiting;
  for (;;) {
    const ULONGLONG waited = ::GetTickCount64() - start;
    const ULONGLONG left = waited >= limit_ms ? 0 : limit_ms - waited;
    // Past the timeout only a child that posted its code is waited for.
    const DWORD slice =
        posted_at.has_value() || left >= kVerdictPollMs ? kVerdictPollMs : static_cast<DWORD>(left);
    if (::WaitForSingleObject(process.Handle(), slice) == WAIT_OBJECT_0) {
      DWORD exit_code = 0;
      if (!::GetExitCodeProcess(process.Handle(), &exit_code)) return std::nullopt;
      return exit_code;
    }
    const std::optional<uint32_t> verdict =
        internal::ReadPostedExitCode(::GetProcessId(process.Handle()));
    if (verdict.has_value()) {
      const ULONGLONG now = ::GetTickCount64();
      if (!posted_at.has_value()) posted_at = now;
      // The child chose its code and is ending; under Wine its last thread
      // can wait for ever on a lock that a thread killed by that very ending
      // held. Its code stands; the process is ended for it.
      if (now - *posted_at >= kStalledEndMs) {
        TerminateChildProcess(process, *verdict);
        return verdict;
      }
    }
    if (left == 0 && !posted_at.has_value()) return std::nullopt;
    if (!waiting.has_value()) waiting.emplace();
  }
}

bool TerminateChildProcess(const OwnedProcess& process, uint32_t exit_code) {
  if (!process.IsValid() || process.is_current()) return false;
  if (!::TerminateProcess(process.Handle(), exit_code)) return false;
  return ::WaitForSingleObject(process.Handle(), INFINITE) == WAIT_OBJECT_0;
}

std::optional<uint32_t> WaitForChildExitWhileRunning(const OwnedProcess& process, Duration stall) {
  if (!process.IsValid() || process.is_current()) return std::nullopt;
  std::optional<uint32_t> code;
  WaitOnHandlesWhileTestRuns(
      [&](Duration wait) {
        code = WaitForChildExit(process, wait);
        return code.has_value();
      },
      stall);
  return code;
}

bool WaitWhileChildRuns(const OwnedProcess& process, const std::function<bool()>& done,
                        Duration stall) {
  if (!process.IsValid() || process.is_current()) return false;
  bool ended = false;
  // Whether it ended is looked at less often: it costs the wine server.
  Duration ended_looked;
  const DWORD child[] = {::GetProcessId(process.Handle())};
  const bool held = WaitWhileTestRuns(
      [&] {
        if (done()) return true;
        const Duration now = internal::Now();
        if (now - ended_looked < kEndedLookInterval) return false;
        ended_looked = now;
        if (::WaitForSingleObject(process.Handle(), 0) != WAIT_OBJECT_0) return false;
        // It may have got ready just before it ended, after the look above.
        ended = !done();
        return true;
      },
      stall,
      // The child's own work counts whenever it is done: no look asks it.
      [&] { return ProcessorTimeOf(child); });
  return held && !ended;
}

void EndThisProcessNow(uint32_t exit_code) {
  std::fflush(nullptr);
  internal::PostExitCode(exit_code);
  ::TerminateProcess(::GetCurrentProcess(), exit_code);
  // Only a process that may not end itself gets here.
  ::ExitProcess(exit_code);
}

namespace internal {

namespace {

// The name under which process `id` posts the code it is ending with.
std::wstring PostedExitCodeName(DWORD id) {
  return L"Local\\solvane-test-exit-code-" + std::to_wstring(id);
}

}  // namespace

void PostExitCode(uint32_t exit_code) {
  // Left open on purpose: the code must stay readable for as long as the
  // process lives, and the mapping goes with the process.
  HANDLE mapping =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(PostedExitCode),
                           PostedExitCodeName(::GetCurrentProcessId()).c_str());
  if (mapping == nullptr) return;
  auto* posted = static_cast<PostedExitCode*>(
      ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(PostedExitCode)));
  if (posted == nullptr) return;
  posted->code = exit_code;
  __atomic_store_n(&posted->posted, 1, __ATOMIC_RELEASE);
}

std::optional<uint32_t> ReadPostedExitCode(DWORD process_id) {
  if (process_id == 0) return std::nullopt;
  base::OwnedHandle mapping(
      ::OpenFileMappingW(FILE_MAP_READ, FALSE, PostedExitCodeName(process_id).c_str()));
  if (!mapping.IsValid()) return std::nullopt;
  auto* posted = static_cast<PostedExitCode*>(
      ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, sizeof(PostedExitCode)));
  if (posted == nullptr) return std::nullopt;
  std::optional<uint32_t> code;
  // The view is read-only: an interlocked read would write.
  if (__atomic_load_n(&posted->posted, __ATOMIC_ACQUIRE) == 1) code = posted->code;
  ::UnmapViewOfFile(posted);
  return code;
}

}  // namespace internal

std::vector<HANDLE> InheritedHandlesFromCommandLine() {
  std::vector<HANDLE> handles;
  const std::wstring prefix = std::wstring(L"--") + kInheritedHandlesSwitch + L"=";
  const wchar_t* found = std::wcsstr(::GetCommandLineW(), prefix.c_str());
  if (found == nullptr) return handles;
  const wchar_t* cursor = found + prefix.size();
  for (;;) {
    wchar_t* end = nullptr;
    const unsigned long long value = std::wcstoull(cursor, &end, 16);
    if (end == cursor) break;
    handles.push_back(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
    if (*end != L',') break;
    cursor = end + 1;
  }
  return handles;
}

int ReportChildFailure(int exit_code, std::string_view got, std::source_location where) {
  std::string_view file = where.file_name();
  file = file.substr(file.find_last_of("/\\") + 1);
  std::fprintf(stderr, "test child %lu failed in %s (%.*s:%u): %.*s\n", ::GetCurrentProcessId(),
               where.function_name(), static_cast<int>(file.size()), file.data(), where.line(),
               static_cast<int>(got.size()), got.empty() ? "" : got.data());
  std::fflush(stderr);
  return exit_code;
}

ChildProcessResult RunChildProcess(const std::wstring& command_line, Duration stall) {
  ChildProcessResult result;
  OutputPipe pipe;
  if (!CreateOutputPipe(&pipe)) return result;
  // The child and whatever it starts, so that an overrun ends them all.
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.IsValid()) return result;

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = pipe.write.get();
  startup.hStdError = pipe.write.get();

  // CreateProcessW may write into the command line.
  std::vector<wchar_t> mutable_line(command_line.begin(), command_line.end());
  mutable_line.push_back(L'\0');
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                        nullptr, nullptr, &startup, &process)) {
    return result;
  }
  OwnedHandle process_handle(process.hProcess);
  OwnedHandle thread_handle(process.hThread);
  if (!::AssignProcessToJobObject(job.get(), process_handle.get())) {
    ::TerminateProcess(process_handle.get(), kChildTimedOutExitCode);
    return result;
  }
  ::ResumeThread(thread_handle.get());
  // Our copy of the write end must go, or the read below never sees the end.
  pipe.write.Close();

  OutputReader reader(pipe.read.get(), &result.output);
  const HANDLE child = process_handle.get();
  const HANDLE job_handle = job.get();
  const bool ended = internal::WaitOnHandlesWhileWorking(
      [&](Duration wait) {
        if (!reader.closed()) {
          return reader.WaitForClosed(wait) && ::WaitForSingleObject(child, 0) == WAIT_OBJECT_0;
        }
        return ::WaitForSingleObject(child, static_cast<DWORD>(wait.InMillisecondsRoundedUp())) ==
               WAIT_OBJECT_0;
      },
      [job_handle](std::span<const internal::ListedProcess>) { return ProcessesOfJob(job_handle); },
      stall, [&] { return static_cast<uint64_t>(result.output.size()); });
  reader.Stop();
  if (!ended) {
    ::TerminateJobObject(job.get(), kChildTimedOutExitCode);
    ::WaitForSingleObject(process_handle.get(), kTerminationWaitMs);
    ADD_FAILURE() << "a child stood still for " << stall.InSeconds()
                  << " s (printed nothing and used no processor time) before it ended, or left "
                     "a process holding its output; ended it and its descendants. Its output:\n"
                  << result.output;
  }
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process_handle.get(), &exit_code);
  result.started = true;
  result.exit_code = exit_code;
  return result;
}

std::string OutputWithUnixLineEnds(const ChildProcessResult& result) {
  std::string output;
  output.reserve(result.output.size());
  for (char c : result.output) {
    if (c != '\r') output += c;
  }
  return output;
}

std::string LeftProcessLine(HANDLE process) {
  FILETIME created = {}, exited = {}, kernel = {}, user = {};
  ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  const uint64_t ticks = (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  return "left=" + std::to_string(::GetProcessId(process)) + " created=" + std::to_string(ticks);
}

std::wstring CurrentExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring CurrentExecutableDirectory() {
  std::wstring path = CurrentExecutablePath();
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring(L".") : path.substr(0, separator);
}

}  // namespace base::test
