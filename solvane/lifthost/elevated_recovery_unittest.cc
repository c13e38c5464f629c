// The elevated recovery in-process, with a caller context that impersonates
// the test's own token, a real caller child process, and real packages that
// hold a stand-in recovery program.

#include "solvane/lifthost/elevated_recovery_impl.h"

#include <objbase.h>
#include <tlhelp32.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files/base_paths.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/owned_temp_directory.h"
#include "base/files/path_service.h"
#include "base/test/child_process.h"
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
  std::vector<std::wstring> RecoveryEntries() const {
    std::vector<std::wstring> entries;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((recovery_directory_.value() + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return entries;
    do {
      const std::wstring name = data.cFileName;
      if (name != L"." && name != L"..") entries.push_back(name);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return entries;
  }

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
    return base::test::WaitForChildExit(process_, base::Duration::FromSeconds(60));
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
  for (int i = 0; i < 100 && !report; ++i) {
    base::File file(path, base::File::kFileOpenExisting | base::File::kFileRead);
    if (file.IsValid() && file.GetLength() > 0) {
      std::wstring text(static_cast<size_t>(file.GetLength()) / sizeof(wchar_t), L'\0');
      file.ReadAtCurrentPos(reinterpret_cast<char*>(text.data()),
                            static_cast<int32_t>(text.size() * sizeof(wchar_t)));
      const size_t newline = text.find(L'\n');
      report = ProgramReport{static_cast<DWORD>(std::stoul(text.substr(0, newline))),
                             text.substr(newline + 1)};
    } else {
      ::Sleep(100);
    }
  }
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
  // The copy is gone; the unpacked files stay until the next reboot.
  EXPECT_FALSE(base::PathExists(folder.Append(kRecoveryPackageCopyName)));
  EXPECT_TRUE(base::PathExists(program));
  const std::wstring pending = test::ReadPendingRenames();
  for (const base::FsPath& path :
       {folder, program, folder.Append(L"data"), folder.Append(L"data").Append(L"notes.txt")}) {
    EXPECT_NE(pending.find(L"\\??\\" + path.value() + L'\0'), std::wstring::npos) << path.value();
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
  elevator->primary()->Release();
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

  EXPECT_EQ(PurgeRecoveryDirectory(), S_OK);
  EXPECT_TRUE(RecoveryEntries().empty());
  EXPECT_TRUE(base::DirectoryExists(recovery_directory_));
  EXPECT_TRUE(base::PathExists(beside));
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

// The launch holder refusing the folder ends the call: the folder goes, and
// nothing is started without it (a bare program name would be looked up
// along the search path and run as SYSTEM).
TEST_F(ElevatedRecoveryTest, RefusedHandOverDeletesTheFolderAndFails) {
  base::OwnedTempDirectory verification;
  ASSERT_TRUE(verification.CreateUniqueTempDirUnderPath(recovery_directory_));
  const base::FsPath folder = verification.path();
  {
    base::File file(folder.Append(kRecoveryProgramName),
                    base::File::kFileCreateAlways | base::File::kFileWrite);
  }
  base::OwnedTempDirectory launch;
  const base::FsPath held = root_.Append(L"held");
  ASSERT_TRUE(launch.Set(held));

  const HRESULT hr = internal::HandOverFolder(verification, launch);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  EXPECT_FALSE(verification.IsValid());
  EXPECT_FALSE(base::PathExists(folder));
  EXPECT_EQ(launch.path(), held);
  EXPECT_TRUE(base::DirectoryExists(held));
}

TEST_F(ElevatedRecoveryTest, HandOverMovesTheFolder) {
  base::OwnedTempDirectory verification;
  ASSERT_TRUE(verification.CreateUniqueTempDirUnderPath(recovery_directory_));
  const base::FsPath folder = verification.path();
  base::OwnedTempDirectory launch;
  EXPECT_EQ(internal::HandOverFolder(verification, launch), S_OK);
  EXPECT_FALSE(verification.IsValid());
  EXPECT_EQ(launch.path(), folder);
  EXPECT_TRUE(base::DirectoryExists(folder));
}

}  // namespace
}  // namespace lifthost
