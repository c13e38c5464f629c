// The elevated recovery in-process, with a caller context that impersonates
// the test's own token, a real caller child process, and real packages that
// hold a stand-in recovery program.

#include "solvane/lifthost/elevated_recovery_impl.h"

#include <aclapi.h>
#include <objbase.h>
#include <tlhelp32.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/base_paths.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/owned_temp_directory.h"
#include "base/files/path_service.h"
#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"
#include "solvane/lifthost/caller_context.h"
#include "solvane/lifthost/elevator.h"
#include "solvane/lifthost/elevator_test_support.h"

namespace lifthost {
namespace {

std::wstring NewGuidText() {
  GUID guid;
  ::CoCreateGuid(&guid);
  wchar_t text[40];
  ::StringFromGUID2(guid, text, 40);
  return text;
}

std::wstring FixturePath(const wchar_t* name) {
  return base::test::CurrentExecutableDirectory() + L"\\recovery_fixtures\\" + name + L".vnx";
}

// The entries of `directory`.
std::vector<std::wstring> EntriesOf(const base::FsPath& directory) {
  std::vector<std::wstring> entries;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((directory.value() + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") entries.push_back(name);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return entries;
}

std::wstring Quoted(const base::FsPath& path) { return L"\"" + path.value() + L"\""; }

base::FsPath TempPath(const std::wstring& name) {
  base::FsPath temp;
  base::GetTempDir(&temp);
  return temp.Append(name);
}

// Each test runs in its own recovery tree under the temporary folder.
class ElevatedRecoveryTest : public testing::Test {
 protected:
  static base::FsPath TreeRoot() {
    base::FsPath temp;
    base::GetTempDir(&temp);
    return temp.Append(L"recovery_test_" + std::to_wstring(::GetCurrentProcessId()));
  }

  void SetUp() override { ASSERT_TRUE(tree_.IsValid()); }

  // The entries of the recovery directory.
  std::vector<std::wstring> RecoveryEntries() const { return EntriesOf(recovery_directory_); }

  // A file of `size` bytes under the test tree.
  std::wstring MakeFile(const wchar_t* name, int64_t size) {
    const base::FsPath path = root_.Append(name);
    base::File file(path, base::File::kFileCreateAlways | base::File::kFileWrite);
    EXPECT_TRUE(file.SetLength(size));
    return path.value();
  }

  HRESULT Start(const std::wstring& package, const std::wstring& app_id,
                const std::wstring& version, const std::wstring& session, DWORD caller_id,
                ULONG_PTR* handle) {
    *handle = 0xBAD;
    return StartRecoveryVnx(caller_, package, app_id, version, session, caller_id, handle);
  }

  test::SelfCaller caller_;
  test::ScopedRecoveryTree tree_{TreeRoot()};
  const base::FsPath root_ = TreeRoot();
  const base::FsPath install_ = tree_.install();
  const base::FsPath recovery_directory_ = tree_.recovery_directory();
};

// The caller child: it inherits the read end of a pipe through which it
// gets the handle value.
class CallerChild {
 public:
  CallerChild() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) return;
    read_.Set(read);
    write_.Set(write);
    const HANDLE inherited[] = {read};
    process_ = base::test::StartChildProcess(
        L"\"" + base::test::CurrentExecutableDirectory() + L"\\recovery_test_caller.exe\"",
        inherited);
  }
  CallerChild(const CallerChild&) = delete;
  CallerChild& operator=(const CallerChild&) = delete;
  ~CallerChild() {
    if (process_.IsValid()) base::test::TerminateChildProcess(process_, 0);
  }

  DWORD id() const { return ::GetProcessId(process_.Handle()); }
  const base::OwnedProcess& process() const { return process_; }

  // Hands the child `handle` and returns its exit code.
  std::optional<uint32_t> CheckHandle(ULONG_PTR handle) {
    char text[32];
    const int length =
        std::snprintf(text, sizeof(text), "%llx\n", static_cast<unsigned long long>(handle));
    DWORD written = 0;
    ::WriteFile(write_.get(), text, static_cast<DWORD>(length), &written, nullptr);
    return base::test::WaitForChildExitWhileRunning(process_);
  }

 private:
  base::OwnedHandle read_;
  base::OwnedHandle write_;
  base::OwnedProcess process_;
};

// What the stand-in program wrote: its process id and command line.
struct ProgramReport {
  DWORD pid = 0;
  std::wstring command_line;
};

std::optional<ProgramReport> ReadReport(const std::wstring& session) {
  base::FsPath temp;
  base::GetTempDir(&temp);
  const base::FsPath path = temp.Append(session + L".txt");
  std::optional<ProgramReport> report;
  // The program, started by the test, writes it behind its own start.
  base::test::WaitWhileTestRuns(
      [&] {
        base::File file(path, base::File::kFileOpenExisting | base::File::kFileRead);
        if (!file.IsValid() || file.GetLength() == 0) return false;
        std::wstring text(static_cast<size_t>(file.GetLength()) / sizeof(wchar_t), L'\0');
        file.ReadAtCurrentPos(reinterpret_cast<char*>(text.data()),
                              static_cast<int32_t>(text.size() * sizeof(wchar_t)));
        const size_t newline = text.find(L'\n');
        report = ProgramReport{static_cast<DWORD>(std::stoul(text.substr(0, newline))),
                               text.substr(newline + 1)};
        return true;
      },
      base::test::kStandstill, nullptr, base::Duration::FromMilliseconds(100));
  base::DeleteFile(path);
  return report;
}

// How many processes run the recovery program's image.
int RunningRecoveryPrograms() {
  base::OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.IsValid()) return -1;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (_wcsicmp(entry.szExeFile, kRecoveryProgramName) == 0) ++count;
  }
  return count;
}

TEST_F(ElevatedRecoveryTest, StartsTheProgramAndHandsTheCallerAWaitOnlyHandle) {
  CallerChild child;
  ASSERT_TRUE(child.process().IsValid());
  const std::wstring app_id = NewGuidText();
  const std::wstring session = NewGuidText();
  ULONG_PTR handle = 0;
  ASSERT_EQ(Start(FixturePath(L"recovery"), app_id, L"1.2.3.4", session, child.id(), &handle),
            S_OK);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(child.CheckHandle(handle), 0u);

  const std::optional<ProgramReport> report = ReadReport(session);
  ASSERT_TRUE(report.has_value());
  const std::vector<std::wstring> entries = RecoveryEntries();
  ASSERT_EQ(entries.size(), 1u);
  const base::FsPath folder = recovery_directory_.Append(entries[0]);
  EXPECT_EQ(entries[0].rfind(L"scoped_dir" + std::to_wstring(::GetCurrentProcessId()) + L"_", 0),
            0u);
  const base::FsPath program = folder.Append(kRecoveryProgramName);
  EXPECT_EQ(report->command_line, L"\"" + program.value() + L"\" --appguid=" + app_id +
                                      L" --browser-version=1.2.3.4 --sessionid=" + session +
                                      L" --system");
  // The copy is gone; the unpacked files stay until the purge at the next
  // server start. Nothing is recorded for the reboot, where a link planted
  // meanwhile could lead the deletion anywhere.
  EXPECT_FALSE(base::PathExists(folder.Append(kRecoveryPackageCopyName)));
  EXPECT_TRUE(base::PathExists(program));
  EXPECT_TRUE(base::PathExists(folder.Append(L"data").Append(L"notes.txt")));
  const std::wstring pending = test::ReadPendingRenames();
  EXPECT_EQ(pending.find(recovery_directory_.value()), std::wstring::npos) << pending;
  EXPECT_EQ(PurgeRecoveryDirectory(), S_OK);
  EXPECT_TRUE(RecoveryEntries().empty());
}

// An entry without a valid date keeps its file's own time, and its program
// is still started.
TEST_F(ElevatedRecoveryTest, ProgramWithoutADateIsStarted) {
  CallerChild child;
  const std::wstring session = NewGuidText();
  ULONG_PTR handle = 0;
  ASSERT_EQ(Start(FixturePath(L"recovery_undated"), L"", L"1.2.3.4", session, child.id(), &handle),
            S_OK);
  EXPECT_EQ(child.CheckHandle(handle), 0u);
  EXPECT_TRUE(ReadReport(session).has_value());
}

// Packages whose archives come from standard writers: Python's zipfile and
// Info-ZIP's zip, with zip64 end records or the longest archive comment.
// Each unpacks whole and starts its program.
TEST_F(ElevatedRecoveryTest, PackagesFromStandardWritersUnpackWhole) {
  for (const wchar_t* fixture : {L"recovery", L"recovery_python_comment", L"recovery_info_zip",
                                 L"recovery_info_zip64", L"recovery_info_zip_comment"}) {
    SCOPED_TRACE(std::string(fixture, fixture + wcslen(fixture)));
    CallerChild child;
    const std::wstring session = NewGuidText();
    ULONG_PTR handle = 0;
    const HRESULT hr = Start(FixturePath(fixture), L"", L"1.2.3.4", session, child.id(), &handle);
    EXPECT_EQ(hr, S_OK) << std::hex << hr;
    if (FAILED(hr)) continue;
    EXPECT_EQ(child.CheckHandle(handle), 0u);
    EXPECT_TRUE(ReadReport(session).has_value());
    const std::vector<std::wstring> entries = RecoveryEntries();
    ASSERT_EQ(entries.size(), 1u);
    const base::FsPath folder = recovery_directory_.Append(entries[0]);
    base::File notes(folder.Append(L"data").Append(L"notes.txt"),
                     base::File::kFileOpenExisting | base::File::kFileRead);
    char bytes[64] = {};
    EXPECT_EQ(std::string(bytes, std::max(0, notes.ReadAtCurrentPos(bytes, sizeof(bytes)))),
              "recovery data\r\n");
    notes.Close();
    EXPECT_EQ(PurgeRecoveryDirectory(), S_OK);
  }
}

TEST_F(ElevatedRecoveryTest, EmptyAppIdLeavesTheSwitchOff) {
  CallerChild child;
  const std::wstring session = NewGuidText();
  ULONG_PTR handle = 0;
  ASSERT_EQ(Start(FixturePath(L"recovery"), L"", L"1.2.3.4", session, child.id(), &handle), S_OK);
  EXPECT_EQ(child.CheckHandle(handle), 0u);
  const std::optional<ProgramReport> report = ReadReport(session);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->command_line.find(L"--appguid"), std::wstring::npos);
  EXPECT_NE(report->command_line.find(L"\" --browser-version=1.2.3.4 --sessionid=" + session +
                                      L" --system"),
            std::wstring::npos)
      << report->command_line;
}

TEST_F(ElevatedRecoveryTest, FailuresLeaveNoHandleAndNothingBehind) {
  CallerChild child;
  const DWORD caller = child.id();
  IID iid;
  const HRESULT bad_app_id = ::IIDFromString(L"x", &iid);
  const HRESULT empty_session = ::IIDFromString(L"", &iid);
  ASSERT_TRUE(FAILED(bad_app_id));
  ASSERT_TRUE(FAILED(empty_session));

  // A pipe that the package path names instead of a file.
  const std::wstring pipe_name = L"\\\\.\\pipe\\recovery_test_" + std::to_wstring(caller);
  base::OwnedHandle pipe(::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                            4, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(pipe.IsValid());
  const std::wstring empty_file = MakeFile(L"empty.vnx", 0);
  const std::wstring large_file = MakeFile(L"large.vnx", 10'000'000);
  const std::wstring limit_file = MakeFile(L"limit.vnx", kMaxRecoveryPackageSize);
  const std::wstring app = NewGuidText();
  const std::wstring session = NewGuidText();
  const std::wstring good = FixturePath(L"recovery");
  struct Case {
    const wchar_t* name;
    std::wstring package;
    std::wstring app_id;
    std::wstring version;
    std::wstring session;
    DWORD caller;
    HRESULT result;
  };
  const Case kCases[] = {
      {L"empty path", L"", app, L"1.2.3.4", session, caller, E_INVALIDARG},
      // Relative paths would be resolved against the service's own folder.
      {L"relative path", L"recovery_fixtures\\recovery.vnx", app, L"1.2.3.4", session, caller,
       E_INVALIDARG},
      {L"dot path", L".\\recovery_fixtures\\recovery.vnx", app, L"1.2.3.4", session, caller,
       E_INVALIDARG},
      {L"rooted path", good.substr(2), app, L"1.2.3.4", session, caller, E_INVALIDARG},
      {L"drive-relative path", good.substr(0, 2) + good.substr(3), app, L"1.2.3.4", session, caller,
       E_INVALIDARG},
      {L"caller 0", good, app, L"1.2.3.4", session, 0, E_INVALIDARG},
      {L"version 1..2", good, app, L"1..2", session, caller, E_INVALIDARG},
      {L"version empty", good, app, L"", session, caller, E_INVALIDARG},
      {L"dotless i version", good, app, L"\u0131.2.3.4", session, caller, E_INVALIDARG},
      {L"app id x", good, L"x", L"1.2.3.4", session, caller, bad_app_id},
      {L"empty session", good, app, L"1.2.3.4", L"", caller, empty_session},
      {L"missing package", root_.Append(L"missing.vnx").value(), app, L"1.2.3.4", session, caller,
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {L"pipe", pipe_name, app, L"1.2.3.4", session, caller, E_INVALIDARG},
      {L"empty file", empty_file, app, L"1.2.3.4", session, caller, E_INVALIDARG},
      {L"10,000,000 bytes", large_file, app, L"1.2.3.4", session, caller, E_INVALIDARG},
      {L"9,999,999 zero bytes", limit_file, app, L"1.2.3.4", session, caller,
       kRecoveryVerificationFailed},
      {L"publisher key only", FixturePath(L"publisher_only"), app, L"1.2.3.4", session, caller,
       kRecoveryVerificationFailed},
      {L"delta", FixturePath(L"recovery_delta"), app, L"1.2.3.4", session, caller,
       kRecoveryVerificationFailed},
      {L"no publisher proof", FixturePath(L"recovery_without_publisher"), app, L"1.2.3.4", session,
       caller, kRecoveryVerificationFailed},
      {L"not a zip", FixturePath(L"not_a_zip"), app, L"1.2.3.4", session, caller, E_UNEXPECTED},
      {L"no program inside", FixturePath(L"no_program"), app, L"1.2.3.4", session, caller,
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {L"untrusted program", FixturePath(L"untrusted_decoy"), app, L"1.2.3.4", session, caller,
       kRecoveryVerificationFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
    ULONG_PTR handle = 0;
    EXPECT_EQ(Start(c.package, c.app_id, c.version, c.session, c.caller, &handle), c.result);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(RecoveryEntries().empty());
  }
}

TEST_F(ElevatedRecoveryTest, CallerGoneBeforeTheHandOverEndsTheProgram) {
  CallerChild child;
  const DWORD caller = child.id();
  // The process object lives on while the test holds its handle, so the
  // service can open it, but nothing can be duplicated into it any more.
  ASSERT_TRUE(base::test::TerminateChildProcess(child.process(), 0));
  const std::wstring session = NewGuidText();
  base::FsPath temp;
  ASSERT_TRUE(base::GetTempDir(&temp));
  const base::FsPath marker = temp.Append(session + L".wait");
  { base::File file(marker, base::File::kFileCreateAlways | base::File::kFileWrite); }

  ULONG_PTR handle = 0;
  const HRESULT hr = Start(FixturePath(L"recovery"), L"", L"1.2.3.4", session, caller, &handle);
  base::DeleteFile(marker);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(RecoveryEntries().empty());

  // The program had started (the duplication comes after the launch); it
  // would wait for the marker, but it is gone.
  EXPECT_EQ(RunningRecoveryPrograms(), 0);
  base::DeleteFile(temp.Append(session + L".txt"));
}

TEST_F(ElevatedRecoveryTest, RunRecoveryVnxElevatedPassesTheHandleOut) {
  CallerChild child;
  Elevator* elevator = new Elevator(&caller_);
  std::wstring package = FixturePath(L"recovery");
  std::wstring app_id = NewGuidText();
  std::wstring version = L"1.2.3.4";
  std::wstring session = NewGuidText();
  ULONG_PTR handle = 0xBAD;
  EXPECT_EQ(elevator->RunRecoveryVNXElevated(package.data(), app_id.data(), version.data(),
                                             session.data(), child.id(), &handle),
            S_OK);
  EXPECT_EQ(child.CheckHandle(handle), 0u);
  ReadReport(session);

  std::wstring bad_version = L"1..2";
  handle = 0xBAD;
  EXPECT_EQ(elevator->RunRecoveryVNXElevated(package.data(), app_id.data(), bad_version.data(),
                                             session.data(), 1, &handle),
            E_INVALIDARG);
  EXPECT_EQ(handle, 0u);

  // Only an in-process caller can pass null; it is refused like a bad text.
  const struct {
    const char* name;
    LPWSTR package;
    LPWSTR app_id;
    LPWSTR version;
    LPWSTR session;
  } kNullCases[] = {
      {"package", nullptr, app_id.data(), version.data(), session.data()},
      {"app id", package.data(), nullptr, version.data(), session.data()},
      {"version", package.data(), app_id.data(), nullptr, session.data()},
      {"session", package.data(), app_id.data(), version.data(), nullptr},
  };
  for (const auto& c : kNullCases) {
    SCOPED_TRACE(c.name);
    handle = 0xBAD;
    EXPECT_EQ(elevator->RunRecoveryVNXElevated(c.package, c.app_id, c.version, c.session,
                                               child.id(), &handle),
              E_INVALIDARG);
    EXPECT_EQ(handle, 0u);
  }
  EXPECT_EQ(elevator->RunRecoveryVNXElevated(package.data(), app_id.data(), version.data(),
                                             session.data(), child.id(), nullptr),
            E_INVALIDARG);
  elevator->primary()->Release();
}

// Whether the access list of `path`, as the system reports it, lets in
// everyone, the users or the authenticated users. (Wine stores no access
// list but reports one made from the Unix mode that the request led to.)
bool LetsInOrdinaryUsers(const base::FsPath& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(path.value().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  bool lets_in = dacl == nullptr;
  for (DWORD i = 0; !lets_in && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    lets_in = ::IsWellKnownSid(sid, WinWorldSid) || ::IsWellKnownSid(sid, WinBuiltinUsersSid) ||
              ::IsWellKnownSid(sid, WinAuthenticatedUserSid);
  }
  ::LocalFree(descriptor);
  return lets_in;
}

// A caller that lets `probe` look at the call each time it is impersonated:
// at fixed points of the call, so without any timing. The copy of the
// package begins with an impersonation, once the work folder exists and
// before anything is open in it.
class ProbingCaller : public test::SelfCaller {
 public:
  explicit ProbingCaller(std::function<void()> probe) : probe_(std::move(probe)) {}

  HRESULT Impersonate() override {
    probe_();
    return SelfCaller::Impersonate();
  }

 private:
  const std::function<void()> probe_;
};

// The work folder is the service's own from the moment it exists, not only
// while a file in it is open: before the copy begins, its access list lets
// no ordinary user in (it is not inherited from the recovery directory),
// and, held, nobody can rename it, remove it or open it to delete it.
TEST_F(ElevatedRecoveryTest, WorkFolderIsHeldFromItsCreation) {
  CallerChild child;
  int probed = 0;
  ProbingCaller caller([&] {
    const std::vector<std::wstring> entries = RecoveryEntries();
    if (entries.size() != 1) return;
    ++probed;
    const base::FsPath folder = recovery_directory_.Append(entries[0]);
    EXPECT_TRUE(EntriesOf(folder).empty());
    EXPECT_FALSE(LetsInOrdinaryUsers(folder));
    const base::FsPath moved(folder.value() + L".moved");
    EXPECT_FALSE(::MoveFileW(folder.value().c_str(), moved.value().c_str()));
    EXPECT_FALSE(::RemoveDirectoryW(folder.value().c_str()));
    const base::OwnedHandle for_deleting(::CreateFileW(
        folder.value().c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    EXPECT_FALSE(for_deleting.IsValid());
    // Put back for the rest of the call when it could be moved.
    if (base::PathExists(moved)) ::MoveFileW(moved.value().c_str(), folder.value().c_str());
  });
  const std::wstring session = NewGuidText();
  ULONG_PTR handle = 0;
  EXPECT_EQ(StartRecoveryVnx(caller, FixturePath(L"recovery"), L"", L"1.2.3.4", session, child.id(),
                             &handle),
            S_OK);
  EXPECT_EQ(probed, 1);
  EXPECT_EQ(child.CheckHandle(handle), 0u);
  EXPECT_TRUE(ReadReport(session).has_value());
}

TEST_F(ElevatedRecoveryTest, RecoveryDirectoryIsBesideTheApplicationFolder) {
  base::FsPath directory;
  ASSERT_EQ(ResolveRecoveryDirectory(&directory), S_OK);
  EXPECT_EQ(directory, recovery_directory_);
}

TEST_F(ElevatedRecoveryTest, PurgeEmptiesTheRecoveryDirectoryOnly) {
  // Nothing to purge is no failure.
  EXPECT_EQ(PurgeRecoveryDirectory(), S_OK);
  const base::FsPath nested = recovery_directory_.Append(L"scoped_dir1_2").Append(L"inner");
  ASSERT_TRUE(base::CreateDirectory(nested));
  {
    base::File file(nested.Append(L"f.txt"),
                    base::File::kFileCreateAlways | base::File::kFileWrite);
  }
  {
    base::File file(recovery_directory_.Append(L"stray.txt"),
                    base::File::kFileCreateAlways | base::File::kFileWrite);
  }
  const base::FsPath beside = install_.Append(L"keep.txt");
  { base::File file(beside, base::File::kFileCreateAlways | base::File::kFileWrite); }
  // A second name for a read-only file outside, which anyone who can read
  // it may make: the purge, run as SYSTEM, takes the name and leaves the
  // file as it was.
  ASSERT_TRUE(::SetFileAttributesW(beside.value().c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(::CreateHardLinkW(recovery_directory_.Append(L"linked.txt").value().c_str(),
                                beside.value().c_str(), nullptr));

  EXPECT_EQ(PurgeRecoveryDirectory(), S_OK);
  EXPECT_TRUE(RecoveryEntries().empty());
  EXPECT_TRUE(base::DirectoryExists(recovery_directory_));
  EXPECT_TRUE(base::PathExists(beside));
  EXPECT_TRUE(::GetFileAttributesW(beside.value().c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(base::DirectoryExists(tree_.exe_directory()));
}

TEST_F(ElevatedRecoveryTest, ScheduleMarksFilesFoldersAndTheFolderItself) {
  const base::FsPath folder = root_.Append(L"scheduled");
  ASSERT_TRUE(base::CreateDirectory(folder.Append(L"a").Append(L"b")));
  const base::FsPath files[] = {folder.Append(L"top.txt"), folder.Append(L"a").Append(L"mid.txt"),
                                folder.Append(L"a").Append(L"b").Append(L"low.txt")};
  for (const base::FsPath& file : files) {
    base::File created(file, base::File::kFileCreateAlways | base::File::kFileWrite);
  }
  ScheduleDirectoryDeletionAtReboot(folder);
  const std::wstring pending = test::ReadPendingRenames();
  auto position = [&](const base::FsPath& path) {
    return pending.find(L"\\??\\" + path.value() + L'\0');
  };
  for (const base::FsPath& file : files) EXPECT_NE(position(file), std::wstring::npos);
  // Contents before their folders, so the folders are empty when their turn
  // comes.
  EXPECT_LT(position(files[2]), position(folder.Append(L"a").Append(L"b")));
  EXPECT_LT(position(folder.Append(L"a").Append(L"b")), position(folder.Append(L"a")));
  EXPECT_LT(position(folder.Append(L"a")), position(folder));
  EXPECT_LT(position(files[0]), position(folder));
}

// Links are marked themselves and never walked: the deletion runs as
// SYSTEM, and a link may point anywhere. The fixture, beside the test
// program, is made once and kept (Wine cannot remove the link).
TEST_F(ElevatedRecoveryTest, ScheduleMarksLinksWithoutWalkingThrough) {
  const base::FsPath root =
      base::FsPath(base::test::CurrentExecutableDirectory()).Append(L"schedule_link_fixture");
  const base::FsPath folder = root.Append(L"scheduled");
  const base::FsPath outside = root.Append(L"outside");
  ASSERT_TRUE(base::CreateDirectory(folder.Append(L"inner")));
  ASSERT_TRUE(base::CreateDirectory(outside.Append(L"deep")));
  const base::FsPath own = folder.Append(L"inner").Append(L"own.txt");
  const base::FsPath behind[] = {outside.Append(L"keep.txt"),
                                 outside.Append(L"deep").Append(L"keep.txt")};
  for (const base::FsPath& file : {own, behind[0], behind[1]}) {
    base::File created(file, base::File::kFileCreateAlways | base::File::kFileWrite);
  }
  ASSERT_TRUE(test::MakeDirectoryLink(folder, L"link", L"../outside"));
  ASSERT_TRUE(base::PathExists(folder.Append(L"link").Append(L"keep.txt")));

  ScheduleDirectoryDeletionAtReboot(folder);
  const std::wstring pending = test::ReadPendingRenames();
  auto marked = [&](const base::FsPath& path) {
    return pending.find(L"\\??\\" + path.value() + L'\0') != std::wstring::npos;
  };
  EXPECT_TRUE(marked(folder.Append(L"link")));
  EXPECT_TRUE(marked(own));
  EXPECT_TRUE(marked(folder));
  for (const base::FsPath& file : behind) EXPECT_FALSE(marked(file)) << file.value();
  EXPECT_EQ(pending.find(folder.Append(L"link").value() + L"\\"), std::wstring::npos) << pending;
  EXPECT_EQ(pending.find(outside.value()), std::wstring::npos) << pending;
}

// The race tests' second process, started before a call and stopped after
// it.
class Racer {
 public:
  explicit Racer(const std::wstring& arguments) {
    base::DeleteFile(stop_);
    base::DeleteFile(ready_);
    process_ = base::test::StartChildProcess(L"\"" + base::test::CurrentExecutableDirectory() +
                                             L"\\recovery_test_racer.exe\" " + arguments);
    // It gets ready behind work of its own (links the host makes, a watcher
    // started), which load stretches without bound.
    base::test::WaitWhileChildRuns(process_, [&] { return base::PathExists(ready_); });
  }

  // The racer watches.
  bool IsReady() const { return base::PathExists(ready_); }
  Racer(const Racer&) = delete;
  Racer& operator=(const Racer&) = delete;
  ~Racer() {
    if (process_.IsValid()) base::test::TerminateChildProcess(process_, 0);
    base::DeleteFile(stop_);
  }

  // The file whose appearance stops the racer.
  static base::FsPath StopFile() {
    return TempPath(L"recovery_racer_" + std::to_wstring(::GetCurrentProcessId()) + L".stop");
  }

  // Stops the racer: 0 it saw no target, 1 all its attempts failed, 2 one
  // succeeded; none when it did not end.
  std::optional<uint32_t> Stop() {
    { base::File file(stop_, base::File::kFileCreateAlways | base::File::kFileWrite); }
    return base::test::WaitForChildExitWhileRunning(process_);
  }

 private:
  const base::FsPath stop_ = StopFile();
  const base::FsPath ready_ = base::FsPath(stop_.value() + L".ready");
  base::OwnedProcess process_;
};

class ElevatedRecoveryRaceTest : public ElevatedRecoveryTest {
 protected:
  static constexpr int kRounds = 4;

  // Runs the recovery of the genuine package kRounds times, each while a
  // racer started with `arguments` acts on it, and checks each outcome: the
  // call failed and left no handle, or it started the package's own
  // program; the decoy never ran; and a folder the racer put in place of a
  // work folder got nothing. True when the racer saw its target at least
  // once.
  bool RaceRounds(const std::wstring& arguments) {
    bool seen = false;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      CallerChild child;
      const std::wstring session = NewGuidText();
      Racer racer(arguments);
      EXPECT_TRUE(racer.IsReady());
      ULONG_PTR handle = 0;
      const HRESULT hr =
          Start(FixturePath(L"recovery"), L"", L"1.2.3.4", session, child.id(), &handle);
      const std::optional<uint32_t> raced = racer.Stop();
      EXPECT_TRUE(raced.has_value());
      seen = seen || raced.value_or(0) != 0;
      if (SUCCEEDED(hr)) {
        EXPECT_EQ(child.CheckHandle(handle), 0u);
        EXPECT_TRUE(ReadReport(session).has_value()) << "not the package's program";
      } else {
        EXPECT_EQ(handle, 0u) << std::hex << hr;
      }
      const base::FsPath decoy = TempPath(session + L".decoy");
      EXPECT_FALSE(base::PathExists(decoy)) << "the decoy ran";
      base::DeleteFile(decoy);
      for (const std::wstring& entry : RecoveryEntries()) {
        if (entry.size() < 7 || entry.substr(entry.size() - 7) != L".stolen") continue;
        const std::wstring planted = entry.substr(0, entry.size() - 7);
        EXPECT_TRUE(EntriesOf(recovery_directory_.Append(planted)).empty())
            << "written into the racer's folder " << std::string(planted.begin(), planted.end());
      }
      EXPECT_EQ(PurgeRecoveryDirectory(), S_OK);
    }
    return seen;
  }

  std::wstring RacerTarget() const {
    return Quoted(recovery_directory_) + L" " + Quoted(Racer::StopFile());
  }
};

// A suite of its own, so that it shares no other's time limit: it makes and
// deletes tens of thousands of files, which a loaded machine stretches to
// minutes.
using ElevatedRecoveryLinkRaceTest = ElevatedRecoveryRaceTest;

// A work folder renamed away the moment it appears, and a folder of the
// racer's own put in its place: the service works on in the folder it made
// (held open without delete sharing, the rename fails) and writes nothing
// into the racer's.
TEST_F(ElevatedRecoveryRaceTest, WorkFolderCannotBeSwappedForAnother) {
  EXPECT_TRUE(RaceRounds(L"folder " + RacerTarget()));
}

// The package copy replaced by an untrusted package as soon as it appears:
// verified and unpacked from one handle that shares no writing or
// deleting, the copy cannot be replaced, and the untrusted program never
// runs.
TEST_F(ElevatedRecoveryRaceTest, PackageCopyCannotBeSwappedAfterItsCheck) {
  EXPECT_TRUE(RaceRounds(L"file " + RacerTarget() + L" " + kRecoveryPackageCopyName + L" " +
                         Quoted(base::FsPath(FixturePath(L"untrusted_decoy")))));
}

// The unpacked program replaced by the decoy again and again from the
// moment it appears: a replacement before the service holds it fails the
// call (its bytes are not the package's), and once held it cannot be
// replaced until it has started.
TEST_F(ElevatedRecoveryRaceTest, ProgramSwappedAfterTheUnpackNeverRuns) {
  const base::FsPath decoy =
      base::FsPath(base::test::CurrentExecutableDirectory()).Append(L"recovery_test_racer.exe");
  EXPECT_TRUE(
      RaceRounds(L"file " + RacerTarget() + L" " + kRecoveryProgramName + L" " + Quoted(decoy)));
}

// The work folder gone from its path between the unpack and the launch (the
// recovery directory renamed away and a file put in its place, which Wine
// allows while the folder is held and Windows refuses) fails the call: the
// path no longer leads to the held folder. Nothing is started by its bare
// name, which would find the byte-identical copy waiting in the service's
// current folder.
TEST_F(ElevatedRecoveryRaceTest, RefusedHandOverStartsNothingByItsBareName) {
  const base::FsPath bait_folder = root_.Append(L"current");
  ASSERT_TRUE(base::CreateDirectory(bait_folder));
  const std::wstring stand_in =
      base::test::CurrentExecutableDirectory() + L"\\recovery_stand_in.exe";
  ASSERT_TRUE(::CopyFileW(stand_in.c_str(),
                          bait_folder.Append(kRecoveryProgramName).value().c_str(), FALSE));
  base::FsPath previous;
  ASSERT_TRUE(base::GetCurrentDirectoryPath(&previous));
  ASSERT_TRUE(::SetCurrentDirectoryW(bait_folder.value().c_str()));
  const base::FsPath moved(recovery_directory_.value() + L".moved");
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    CallerChild child;
    const std::wstring session = NewGuidText();
    Racer racer(L"parent " + RacerTarget() + L" data\\notes.txt");
    EXPECT_TRUE(racer.IsReady());
    ULONG_PTR handle = 0;
    const HRESULT hr =
        Start(FixturePath(L"recovery"), L"", L"1.2.3.4", session, child.id(), &handle);
    EXPECT_TRUE(racer.Stop().has_value());
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(child.CheckHandle(handle), 0u);
      const std::optional<ProgramReport> report = ReadReport(session);
      EXPECT_TRUE(report.has_value());
      if (report.has_value()) {
        EXPECT_EQ(
            report->command_line.rfind(L"\"" + recovery_directory_.value() + L"\\scoped_dir", 0),
            0u)
            << std::string(report->command_line.begin(), report->command_line.end());
      }
    } else {
      EXPECT_EQ(handle, 0u);
      ++refused;
    }
    if (base::PathExists(moved)) {
      EXPECT_TRUE(base::DeleteFile(recovery_directory_));
      EXPECT_TRUE(::MoveFileW(moved.value().c_str(), recovery_directory_.value().c_str()));
    }
    EXPECT_EQ(PurgeRecoveryDirectory(), S_OK);
  }
  ::SetCurrentDirectoryW(previous.value().c_str());
  std::printf("calls refused after the move: %d of %d\n", refused, kRounds);
}

// How many entries the tree under `directory` holds; links are counted,
// not followed.
uint64_t TreeEntryCount(const base::FsPath& directory) {
  uint64_t count = 0;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((directory.value() + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return count;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    ++count;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      count += TreeEntryCount(directory.Append(name));
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return count;
}

// Removes the host links under the recovery directory, which no Wine program
// can, with the host's find; true once the purge leaves it empty (awaited
// while the tree shrinks: Wine does not wait for a host program, and load
// stretches both without bound).
bool RemoveHostLinksAndPurge(const base::FsPath& recovery_directory) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  std::wstring command = L"/usr/bin/find . -type l -delete";
  if (::CreateProcessW(L"Z:\\usr\\bin\\find", command.data(), nullptr, nullptr, FALSE,
                       CREATE_NO_WINDOW, nullptr, recovery_directory.value().c_str(), &startup,
                       &process)) {
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, test::kWaitMilliseconds);
    ::CloseHandle(process.hProcess);
  }
  return base::test::WaitWhileProgressing([&] { return TreeEntryCount(recovery_directory); },
                                          [&](uint64_t) {
                                            PurgeRecoveryDirectory();
                                            return EntriesOf(recovery_directory).empty();
                                          },
                                          base::Duration::FromMilliseconds(test::kWaitMilliseconds),
                                          base::Duration::FromMilliseconds(100));
}

// The purge, which runs as SYSTEM, against someone who can write the
// recovery directory: a folder of 3,000 files and 200 folders, whose
// folders, once the deletion has removed its first entry, are moved away and
// replaced by links to a victim folder outside. Each folder is held and
// checked on its handle before it is entered, and each entry is reached
// through its folder's handle: nothing behind a link goes, and the purge
// answers S_OK. The same for a recursive delete of such a folder by path
// (as an owner of a temporary folder runs it), whose walk is the same.
TEST_F(ElevatedRecoveryLinkRaceTest, DeletionRemovesNothingALinkPutInPlaceLeadsTo) {
  constexpr int kRoundsPerDeleter = 2;
  constexpr int kFiles = 3000;
  constexpr int kFolders = 200;
  constexpr int kVictims = 20;
  const base::FsPath victim = install_.Append(L"victim");
  const base::FsPath planted = recovery_directory_.Append(L"planted");
  auto make_file = [](const base::FsPath& path) {
    base::File file(path, base::File::kFileCreateAlways | base::File::kFileWrite);
    return file.IsValid();
  };
  struct Deleter {
    const char* name;
    std::function<void()> run;
  };
  const Deleter kDeleters[] = {
      {"the purge", [] { EXPECT_EQ(PurgeRecoveryDirectory(), S_OK); }},
      // Fails where a link is left; only what it deletes matters here.
      {"a recursive delete", [&] { base::DeletePathRecursively(planted); }},
  };
  for (const Deleter& deleter : kDeleters) {
    SCOPED_TRACE(deleter.name);
    bool linked = false;
    for (int round = 0; round < kRoundsPerDeleter; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(base::CreateDirectory(victim));
      for (int i = 0; i < kVictims; ++i) {
        ASSERT_TRUE(make_file(victim.Append(L"victim" + std::to_wstring(i) + L".txt")));
      }
      ASSERT_TRUE(base::CreateDirectory(planted));
      for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(make_file(planted.Append(L"f" + std::to_wstring(i) + L".txt")));
      }
      for (int i = 0; i < kFolders; ++i) {
        // Listed (in name order) before the files.
        const base::FsPath folder = planted.Append(L"a" + std::to_wstring(i));
        ASSERT_TRUE(base::CreateDirectory(folder));
        ASSERT_TRUE(make_file(folder.Append(L"inner.txt")));
      }

      Racer racer(L"links " + RacerTarget() + L" planted ../../victim");
      EXPECT_TRUE(racer.IsReady());
      deleter.run();
      const std::optional<uint32_t> raced = racer.Stop();
      EXPECT_TRUE(raced.has_value());
      linked = linked || raced == 2u;

      EXPECT_EQ(EntriesOf(victim).size(), static_cast<size_t>(kVictims)) << "deleted behind a link";
      EXPECT_TRUE(RemoveHostLinksAndPurge(recovery_directory_));
    }
    EXPECT_TRUE(linked) << "the racer never put a link in place";
  }
}

// A recovery directory that is a link is not purged: the purge runs as
// SYSTEM and the link may lead anywhere. The tree sits beside the test
// program and is kept (Wine cannot remove the link).
TEST(ElevatedRecoveryPurgeTest, LinkedRecoveryDirectoryIsLeftAlone) {
  const base::FsPath root =
      base::FsPath(base::test::CurrentExecutableDirectory()).Append(L"purge_link_fixture");
  test::ScopedRecoveryTree tree(root);
  ASSERT_TRUE(tree.IsValid());
  const base::FsPath outside = root.Append(L"outside");
  ASSERT_TRUE(base::CreateDirectory(outside));
  const base::FsPath kept = outside.Append(L"keep.txt");
  { base::File file(kept, base::File::kFileCreateAlways | base::File::kFileWrite); }
  ASSERT_TRUE(test::MakeDirectoryLink(tree.install(), L"OrvaneRecovery", L"../outside"));
  ASSERT_TRUE(base::PathExists(tree.recovery_directory().Append(L"keep.txt")));

  EXPECT_EQ(PurgeRecoveryDirectory(), S_OK);
  EXPECT_TRUE(base::PathExists(kept));
}

// Deep installs: the recovery directory leaves the program's path too
// little room, so every call is refused before anything is copied. The
// refused call's work folder goes even where its own path reaches MAX_PATH
// units (it is deleted through its handle, not by path), and the purge
// removes folders at such paths.
TEST(ElevatedRecoveryDeepInstallTest, LongProgramPathFailsEarlyAndLeavesNoFolder) {
  constexpr int kCallsPerCase = 3;
  // The recovery directory is root\X\OrvaneRecovery, 17 units more than
  // the root. A work folder's path is that plus 13 to 24 units: at 220
  // below MAX_PATH, at 236 mostly and at 251 always past it.
  for (const size_t recovery_units : {220u, 236u, 251u}) {
    SCOPED_TRACE(recovery_units);
    const size_t root_units = recovery_units - 17;
    base::FsPath base_folder =
        TempPath(L"recovery_deep_" + std::to_wstring(::GetCurrentProcessId()));
    ASSERT_LT(base_folder.value().size() + 2, root_units);
    const base::FsPath root =
        base_folder.Append(std::wstring(root_units - base_folder.value().size() - 1, L'd'));
    ASSERT_EQ(root.value().size(), root_units);
    {
      test::ScopedRecoveryTree tree(root);
      ASSERT_TRUE(tree.IsValid());
      const base::FsPath recovery_directory = tree.recovery_directory();
      ASSERT_EQ(recovery_directory.value().size(), recovery_units);

      CallerChild child;
      test::SelfCaller caller;
      for (int call = 0; call < kCallsPerCase; ++call) {
        ULONG_PTR handle = 0xBAD;
        EXPECT_EQ(StartRecoveryVnx(caller, FixturePath(L"recovery"), L"", L"1.2.3.4", NewGuidText(),
                                   child.id(), &handle),
                  HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
        EXPECT_EQ(handle, 0u);
      }
      EXPECT_EQ(EntriesOf(base::FsPath(L"\\\\?\\" + recovery_directory.value())).size(), 0u)
          << "work folders left";

      // A folder whose own path is past MAX_PATH, with a file in it.
      const std::wstring long_folder =
          L"\\\\?\\" + recovery_directory.Append(L"scoped_dir1_" + std::wstring(40, L'x')).value();
      ASSERT_GE(long_folder.size() - 4, static_cast<size_t>(MAX_PATH));
      ASSERT_TRUE(::CreateDirectoryW(long_folder.c_str(), nullptr));
      base::OwnedHandle file(::CreateFileW((long_folder + L"\\f.txt").c_str(), GENERIC_WRITE, 0,
                                           nullptr, CREATE_NEW, 0, nullptr));
      ASSERT_TRUE(file.IsValid());
      file.Close();
      EXPECT_EQ(PurgeRecoveryDirectory(), S_OK);
      EXPECT_TRUE(EntriesOf(recovery_directory).empty());
    }
    base::DeletePathRecursively(base_folder);
  }
}

}  // namespace
}  // namespace lifthost
