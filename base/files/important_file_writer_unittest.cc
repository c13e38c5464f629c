/*
 * Tests the atomic writer on real folders, checking the content and the folder listing after
 * success and after failure. The retry and duration histograms are read as deltas from counts
 * taken just before each write, so earlier tests in the same process do not skew them. A helper
 * child process holds a target open without sharing, which makes replaces fail. One test patches
 * ReplaceFileW so the holder lets go right after the first failed attempt. The deletion retries
 * are driven by hand through a task runner that only records what is posted.
 */
#include "base/files/important_file_writer.h"

#include <windows.h>

#include <cwctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/important_file_writer_cleaner.h"
#include "base/files/test_folder.h"
#include "base/functional/callback.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/statistics_recorder.h"
#include "base/process/process_creation_time.h"
#include "base/strings/string_printf.h"
#include "base/task/current_task_runner.h"
#include "base/test/child_process.h"
#include "base/test/scoped_import_patch.h"
#include "base/threading/platform_thread.h"
#include "base/win/owned_handle.h"
#include "base/win/owned_process.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// These must match the names the writer records under; with a wrong name FindHistogram finds
// nothing and every count reads 0.
constexpr char kRetryCount[] = "ImportantFile.FileReplaceRetryCount";
constexpr char kWriteDuration[] = "ImportantFile.WriteDuration";

// How often `value` was recorded in `name` so far; 0 before its first use.
int32_t SampleCount(const char* name, int32_t value) {
  // A histogram exists only after its first sample, so a missing one means zero samples rather
  // than an error.
  HistogramBase* const histogram = StatisticsRecorder::FindHistogram(name);
  return histogram == nullptr ? 0 : histogram->SnapshotSamples()->GetCount(value);
}

// The sum over all buckets; used for durations, because the bucket a given write lands in cannot
// be predicted.
int32_t TotalCount(const char* name) {
  HistogramBase* const histogram = StatisticsRecorder::FindHistogram(name);
  return histogram == nullptr ? 0 : histogram->SnapshotSamples()->TotalCount();
}

// Creates or truncates `path`; a failed ASSERT here returns only from this helper, so the calling
// test goes on to its next line.
void WriteWhole(const FsPath& path, const std::string& data) {
  File file(path, File::kFileCreateAlways | File::kFileWrite);
  ASSERT_TRUE(file.IsValid());
  ASSERT_EQ(file.WriteAtCurrentPos(data.data(), static_cast<int32_t>(data.size())),
            static_cast<int32_t>(data.size()));
}

// Whether `name` is "rf", 1 to 4 hexadecimal digits and ".tmp": Wine's
// ReplaceFileW makes such a file beside the target and leaves it there when
// it fails (Windows leaves nothing). A file of ours has another name.
bool IsWineReplaceLeftover(const std::wstring& name) {
  // Lengths 8 to 10 leave 2 to 4 characters between the prefix and the suffix; "rf3a.tmp" has 8.
  if (name.size() < 8 || name.size() > 10) return false;
  if (name.compare(0, 2, L"rf") != 0 || name.compare(name.size() - 4, 4, L".tmp") != 0) {
    return false;
  }
  // Each middle character must be a hex digit of either case, so "rf3A.tmp" passes and "rfzz.tmp"
  // does not.
  for (size_t i = 2; i < name.size() - 4; ++i) {
    if (!std::iswxdigit(name[i])) return false;
  }
  return true;
}

// The entries of `folder` but Wine's leftovers.
std::vector<std::wstring> EntriesNotOfWine(const FsPath& folder) {
  std::vector<std::wstring> names;
  for (std::wstring& name : test::FolderEntries(folder)) {
    if (!IsWineReplaceLeftover(name)) names.push_back(std::move(name));
  }
  return names;
}

// Whether `name` is a UUID text of version 4 with ".tmp".
bool IsTemporaryName(const std::wstring& name) {
  // 36 characters of UUID text plus the 4 of ".tmp" make 40; substr(36) is the suffix.
  if (name.size() != 40 || name.substr(36) != L".tmp") return false;
  for (size_t i = 0; i < 36; ++i) {
    const wchar_t c = name[i];
    // The dashes at 8, 13, 18 and 23 split the 8-4-4-4-12 groups; every other position must be
    // lowercase hex, so an uppercase UUID fails.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (c == L'-')) return false;
    if (!dash && !((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  // Position 14 holds the version digit, which must be 4, and position 19 the variant digit, one
  // of 8, 9, a or b; "00000000-0000-4000-8000-000000000000.tmp" passes.
  return name[14] == L'4' && std::wstring(L"89ab").find(name[19]) != std::wstring::npos;
}

// Another process holding `path` open without sharing.
class FileHolder {
 public:
  // Runs the helper beside the test executable with the quoted target path; the last argument goes
  // on unquoted, and the tests pass "forever" or "event=" followed by an event name.
  FileHolder(const FsPath& path, const wchar_t* milliseconds) {
    const FsPath child = test::BesideTestExecutable(L"file_holder_child.exe");
    process_ = test::StartChildProcess(L"\"" + child.value() + L"\" \"" + path.value() + L"\" " +
                                       milliseconds);
  }
  ~FileHolder() {
    // Ends a child that is still running, so a test that stops early, or a holder told to hold
    // forever, does not keep the file locked for later tests.
    if (process_.IsValid()) test::TerminateChildProcess(process_, 0);
  }

  // Waits until the file refuses to be shared, while the holder gets there;
  // false when it never does.
  bool WaitUntilHeld(const FsPath& path) {
    // Probes only while the child runs. A probe open that fails with a sharing violation means the
    // child has the file. A probe that succeeds is closed at once so it cannot stop the child from
    // taking the file.
    return test::WaitWhileChildRuns(process_, [&] {
      HANDLE probe = ::CreateFileW(path.value().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
      if (probe == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
      ::CloseHandle(probe);
      return false;
    });
  }

  const OwnedProcess& process() const { return process_; }

 private:
  OwnedProcess process_;
};

TEST(ImportantFileWriterTest, CreatesAMissingTarget) {
  test::TestFolder folder;
  const FsPath target = folder.Child(L"new.pma");
  const int32_t first_time = SampleCount(kRetryCount, 0);
  const int32_t durations = TotalCount(kWriteDuration);
  ASSERT_TRUE(ImportantFileWriter::WriteFileAtomically(target, "fresh data"));
  EXPECT_EQ(test::ReadFileToString(target), "fresh data");
  EXPECT_EQ(test::FolderEntries(folder.path()), std::vector<std::wstring>{L"new.pma"});
  EXPECT_EQ(SampleCount(kRetryCount, 0), first_time + 1);
  EXPECT_EQ(TotalCount(kWriteDuration), durations + 1);
}

TEST(ImportantFileWriterTest, ReplacesAnExistingTargetAndEmptyData) {
  test::TestFolder folder;
  const FsPath target = folder.Child(L"old.txt");
  WriteWhole(target, "old content that is longer");
  ASSERT_TRUE(ImportantFileWriter::WriteFileAtomically(target, "new"));
  EXPECT_EQ(test::ReadFileToString(target), "new");
  ASSERT_TRUE(ImportantFileWriter::WriteFileAtomically(target, StringSpan()));
  EXPECT_EQ(test::ReadFileToString(target), "");
  EXPECT_EQ(test::FolderEntries(folder.path()), std::vector<std::wstring>{L"old.txt"});
}

TEST(ImportantFileWriterTest, WritesDataLargerThanOnePiece) {
  test::TestFolder folder;
  const FsPath target = folder.Child(L"big.bin");
  // 9 MiB: one full piece and one of 1 MiB; a pattern that shows a piece
  // written twice or not at all.
  std::string data(9 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  ASSERT_GT(data.size(), static_cast<size_t>(internal::kImportantFileWritePiece));
  ASSERT_TRUE(ImportantFileWriter::WriteFileAtomically(target, data));
  EXPECT_TRUE(test::ReadFileToString(target) == data);
}

// The holder of the retry test's target, which lets go the moment the
// writer's first replace has failed on it.
struct FirstFailureRelease {
  // Set by the retry test: the real ReplaceFileW taken from the patch, the event the holder waits
  // on, the holder to wait for, and the count of failed replace calls.
  void* original_replace = nullptr;
  HANDLE release = nullptr;
  const OwnedProcess* holder = nullptr;
  int failures = 0;
};
// Kept global because the hook has the fixed ReplaceFileW signature and cannot carry state of its
// own.
FirstFailureRelease g_first_failure_release;

// ReplaceFileW for the writer, which has the holder let go after the first
// failure and waits until it has: the first retry finds the target free
// however slowly the processes run.
BOOL WINAPI ReplaceThenRelease(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                               LPVOID exclude, LPVOID reserved) {
  FirstFailureRelease& state = g_first_failure_release;
  using Function = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID);
  // Calls the real function first, so the writer sees the true result and error of every attempt.
  const BOOL done = reinterpret_cast<Function>(state.original_replace)(
      replaced, replacement, backup, flags, exclude, reserved);
  // Only the first failure releases the holder; successes and any later failures pass straight
  // through.
  if (done || ++state.failures != 1) return done;
  // Saved and restored around the release, because SetEvent, the wait and the EXPECT can change
  // the last error the writer reads afterwards.
  const DWORD error = ::GetLastError();
  ::SetEvent(state.release);
  // Waiting for the child to exit closes its handle before the writer's 100 ms pause ends, so the
  // first retry finds the target free.
  EXPECT_EQ(test::WaitForChildExitWhileRunning(*state.holder), 0u);
  ::SetLastError(error);
  return done;
}

TEST(ImportantFileWriterTest, RetriesWhileAnotherProcessHoldsTheTarget) {
  test::TestFolder folder;
  const FsPath target = folder.Child(L"held.pma");
  WriteWhole(target, "before");
  int32_t before[6];
  // Samples 0 to 5 are the values a successful write can record: 0 for the first try, or the
  // number of the retry that worked.
  for (int32_t retry = 0; retry <= 5; ++retry) before[retry] = SampleCount(kRetryCount, retry);

  // The process id in the name keeps concurrent test runs from sharing one event; it is created
  // manual-reset and unset.
  const std::wstring event_name =
      FormatWideString(L"SolvaneFileHolderRelease%lu", ::GetCurrentProcessId());
  OwnedHandle release(::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(release.IsValid());
  FileHolder holder(target, (L"event=" + event_name).c_str());
  ASSERT_TRUE(holder.process().IsValid());
  ASSERT_TRUE(holder.WaitUntilHeld(target));
  // The holder pointer stays valid through the write because `holder` outlives the patched block;
  // the real function is filled in only once the patch exists.
  g_first_failure_release = {nullptr, release.get(), &holder.process(), 0};
  bool written = false;
  {
    // The patch ends with this block, so the checks below use the real ReplaceFileW again.
    const test::ScopedImportPatch patch("kernel32.dll", "ReplaceFileW",
                                        reinterpret_cast<void*>(&ReplaceThenRelease));
    ASSERT_TRUE(patch.is_patched());
    g_first_failure_release.original_replace = patch.original();
    written = ImportantFileWriter::WriteFileAtomically(target, "after");
  }
  ASSERT_TRUE(written);
  EXPECT_EQ(g_first_failure_release.failures, 1);
  EXPECT_EQ(test::ReadFileToString(target), "after");
  // Wine's leftovers are ignored, but the writer's own temporary file must be gone.
  EXPECT_EQ(EntriesNotOfWine(folder.path()), std::vector<std::wstring>{L"held.pma"});

  // The first attempt found the file held; exactly one retry's number got
  // the sample.
  EXPECT_EQ(SampleCount(kRetryCount, 0), before[0]);
  int32_t retries_recorded = 0;
  for (int32_t retry = 1; retry <= 5; ++retry) {
    retries_recorded += SampleCount(kRetryCount, retry) - before[retry];
  }
  // Any one of retries 1 to 5 may hold the sample; the test requires only that exactly one did.
  EXPECT_EQ(retries_recorded, 1);
}

TEST(ImportantFileWriterTest, GivesUpAfterTheRetriesWithTheSharingError) {
  test::TestFolder folder;
  const FsPath target = folder.Child(L"stuck.pma");
  WriteWhole(target, "before");
  // 10 is the value the writer records when every attempt failed.
  const int32_t failures = SampleCount(kRetryCount, 10);
  {
    FileHolder holder(target, L"forever");
    ASSERT_TRUE(holder.WaitUntilHeld(target));
    ::SetLastError(0);
    EXPECT_FALSE(ImportantFileWriter::WriteFileAtomically(target, "after"));
    // All six replaces fail, and the writer restores the final attempt's error after the priority
    // restore and the histogram recording.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Nothing but the target is left, even while it is still held.
    EXPECT_EQ(EntriesNotOfWine(folder.path()), std::vector<std::wstring>{L"stuck.pma"});
  }
  // The holder has been terminated by now; the failure was still counted just once.
  EXPECT_EQ(SampleCount(kRetryCount, 10), failures + 1);
  EXPECT_EQ(test::ReadFileToString(target), "before");
}

TEST(ImportantFileWriterTest, FailsWithoutATemporaryFileInAMissingFolder) {
  test::TestFolder folder;
  const int32_t durations = TotalCount(kWriteDuration);
  // The `missing` folder does not exist, so creating the temporary file fails and the writer
  // returns before writing, replacing or timing anything.
  EXPECT_FALSE(ImportantFileWriter::WriteFileAtomically(folder.Child(L"missing\\x.pma"), "data"));
  EXPECT_TRUE(test::FolderEntries(folder.path()).empty());
  // Nothing got as far as the replace, so nothing is timed.
  EXPECT_EQ(TotalCount(kWriteDuration), durations);
}

// Checks ReplaceFile on its own: a move onto an absent target, a replace of a present one, and the
// error given for an absent source and for a held target.
TEST(ReplaceFileTest, ReplacesMovesOrSaysWhyNot) {
  test::TestFolder folder;
  const FsPath from = folder.Child(L"from");
  const FsPath to = folder.Child(L"to");

  // No target yet: the source is moved there.
  WriteWhole(from, "one");
  File::Error error = File::FILE_OK;
  ASSERT_TRUE(ReplaceFile(from, to, &error));
  EXPECT_EQ(test::ReadFileToString(to), "one");
  EXPECT_FALSE(PathExists(from));

  // A target: replaced in place.
  WriteWhole(from, "two");
  ASSERT_TRUE(ReplaceFile(from, to, &error));
  EXPECT_EQ(test::ReadFileToString(to), "two");
  EXPECT_FALSE(PathExists(from));

  // No source: the move's own error.
  EXPECT_FALSE(ReplaceFile(from, to, &error));
  EXPECT_EQ(error, File::FILE_ERROR_NOT_FOUND);
  EXPECT_EQ(test::ReadFileToString(to), "two");

  // A held target: the replace's error, not the move's "exists".
  WriteWhole(from, "three");
  FileHolder holder(to, L"forever");
  ASSERT_TRUE(holder.WaitUntilHeld(to));
  EXPECT_FALSE(ReplaceFile(from, to, &error));
  // The thread's last error is still the sharing violation, which the writer passes on to its own
  // caller.
  EXPECT_EQ(error, File::FILE_ERROR_IN_USE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // A failed replace leaves the source where it was, so the writer has to delete its temporary
  // file itself.
  EXPECT_TRUE(PathExists(from));
}

TEST(ImportantFileWriterTest, TemporaryFilesAreUuidNamedAndExclusive) {
  test::TestFolder folder;
  FsPath first_path;
  FsPath second_path;
  File first = CreateAndOpenTemporaryFileInDir(folder.path(), &first_path);
  File second = CreateAndOpenTemporaryFileInDir(folder.path(), &second_path);
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(second.IsValid());
  EXPECT_NE(first_path, second_path);
  for (const FsPath* path : {&first_path, &second_path}) {
    EXPECT_EQ(path->DirName(), folder.path());
    EXPECT_TRUE(IsTemporaryName(path->BaseName().value())) << path->BaseName().value();
    // Shared with nobody.
    HANDLE other = ::CreateFileW(path->value().c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    // The open fails even with full sharing asked for, because the creator's handle shares
    // nothing.
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  FsPath unused;
  EXPECT_FALSE(CreateAndOpenTemporaryFileInDir(folder.Child(L"missing"), &unused).IsValid());
}

TEST(ImportantFileWriterTest, DeletingAnOpenTemporaryFileMarksIt) {
  test::TestFolder folder;
  FsPath path;
  File file = CreateAndOpenTemporaryFileInDir(folder.path(), &path);
  ASSERT_TRUE(file.IsValid());
  // A valid File takes the marking path: the handle is closed inside, and the marked file vanishes
  // with it.
  internal::DeleteTmpFileWithRetry(std::move(file), path, 0);
  EXPECT_FALSE(PathExists(path));
}

// Keeps what is posted to it, for the test to run.
class RecordingRunner : public SequencedTaskRunner {
 public:
  // Keeps the task instead of running it and reports it accepted, so the code under test goes on
  // as if it were posted.
  bool PostDelayedTask(const CodeLocation& from_here, OnceClosure task, Duration delay) override {
    locations.push_back(from_here);
    tasks.push_back(std::move(task));
    delays.push_back(delay);
    return true;
  }
  bool PostNonNestableDelayedTask(const CodeLocation& from_here, OnceClosure task,
                                  Duration delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override { return true; }

  std::vector<CodeLocation> locations;
  std::vector<OnceClosure> tasks;
  std::vector<Duration> delays;
};

TEST(ImportantFileWriterTest, AFailedDeletionIsRetriedLaterOnTheSequence) {
  test::TestFolder folder;
  const FsPath path = folder.Child(L"leftover.tmp");
  WriteWhole(path, "x");
  auto runner = MakeRefCounted<RecordingRunner>();
  // Makes `runner` the thread's current sequence, so failed deletions post their retries to it.
  CurrentSequenceTaskRunnerScope scope(runner);
  {
    FileHolder holder(path, L"forever");
    ASSERT_TRUE(holder.WaitUntilHeld(path));
    // With an invalid File the path is deleted directly, which fails while the holder has it open.
    internal::DeleteTmpFileWithRetry(File(), path, 0);
    ASSERT_EQ(runner->tasks.size(), 1u);
    EXPECT_EQ(runner->delays[0], Duration::FromMilliseconds(250));
    // FROM_HERE records the enclosing function, so this shows the retry was posted from the
    // deletion code.
    EXPECT_STREQ(runner->locations[0].function_name(), "DeleteTmpFileWithRetry");
    // Still held: the retry posts the next one.
    std::move(runner->tasks[0]).Run();
    ASSERT_EQ(runner->tasks.size(), 2u);
  }
  // The holder is gone now, so the second retry (attempt 2) deletes the file and posts nothing
  // more.
  std::move(runner->tasks[1]).Run();
  EXPECT_FALSE(PathExists(path));
  EXPECT_EQ(runner->tasks.size(), 2u);
}

TEST(ImportantFileWriterTest, DeletionRetriesStopAfterTheSeventhAttemptOrWithoutASequence) {
  test::TestFolder folder;
  const FsPath path = folder.Child(L"leftover.tmp");
  WriteWhole(path, "x");
  FileHolder holder(path, L"forever");
  ASSERT_TRUE(holder.WaitUntilHeld(path));
  // No current sequence: one try only.
  ASSERT_FALSE(HasCurrentSequenceTaskRunner());
  // With no current sequence, a failed deletion just returns without scheduling anything.
  internal::DeleteTmpFileWithRetry(File(), path, 0);
  EXPECT_TRUE(PathExists(path));

  auto runner = MakeRefCounted<RecordingRunner>();
  CurrentSequenceTaskRunnerScope scope(runner);
  internal::DeleteTmpFileWithRetry(File(), path, 0);
  // Attempts 0 to 7: eight tries, seven of them posted.
  while (runner->tasks.size() > 0 && runner->tasks.size() < 20) {
    const size_t posted = runner->tasks.size();
    std::move(runner->tasks.back()).Run();
    if (runner->tasks.size() == posted) break;
  }
  EXPECT_EQ(runner->tasks.size(), 7u);
  EXPECT_TRUE(PathExists(path));
}

TEST(ImportantFileWriterCleanerTest, UnstartedCleanerLeavesFoldersAlone) {
  test::TestFolder folder;
  // Named like a writer's temporary file, yet an unstarted cleaner must leave it in place.
  const FsPath leftover = folder.Child(L"00000000-0000-4000-8000-000000000000.tmp");
  WriteWhole(leftover, "x");
  ImportantFileWriterCleaner& cleaner = ImportantFileWriterCleaner::GetInstance();
  EXPECT_EQ(&cleaner, &ImportantFileWriterCleaner::GetInstance());
  cleaner.AddDirectory(folder.path());
  EXPECT_TRUE(PathExists(leftover));
  // The bound is the one fixed when the single instance was first built.
  EXPECT_EQ(cleaner.upper_bound_time(),
            GetProcessCreationTime(OwnedProcess::Current()) - Duration::FromSeconds(2));
}

}  // namespace
}  // namespace base
