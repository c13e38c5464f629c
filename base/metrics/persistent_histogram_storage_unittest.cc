/*
 * Tests the storage end to end through a helper executable, histogram_storage_child.exe. Switches
 * choose the base folder, the folder management, a value to record, and modes such as disabling,
 * leaving the base unset or creating a second storage. Each test runs the child against a fresh
 * test folder, then checks the folders it left and its captured output. Any metrics file is read
 * back through MetricsFile, which wraps it in a read-only allocator. One test holds two children
 * at named events to show that writes in the same second replace the file rather than add one.
 */
#include "base/metrics/persistent_histogram_storage.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/test_folder.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/strings/string_printf.h"
#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"
#include "base/time/time.h"
#include "base/win/owned_process.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr char kUnsetBaseMessage[] =
    "Could not write \"ToastgateMetrics\" persistent histograms to file as the storage base "
    "directory is not properly set.";

// Runs the storage child with `switches`.
test::ChildProcessResult RunStorageChild(const std::wstring& switches) {
  // The executable path is quoted so a folder with spaces stays one argument.
  return test::RunChildProcess(L"\"" +
                               test::BesideTestExecutable(L"histogram_storage_child.exe").value() +
                               L"\" " + switches);
}

std::wstring BaseSwitch(const FsPath& folder) { return L"--base=\"" + folder.value() + L"\""; }

// The "used=" figure the child printed; -1 without one.
int64_t UsedFromOutput(const std::string& output) {
  const size_t at = output.find("used=");
  // Five is the length of "used=". The number is parsed from the characters that follow it.
  return at == std::string::npos ? -1 : std::stoll(output.substr(at + 5));
}

// "YYYYMMDDhhmmss" of the local time now.
std::string LocalStampNow() {
  WallTime::Exploded now;
  WallTime::Now().Explode(true, &now);
  // This must produce the same format as the storage's own stamp, so that the string comparisons
  // in the tests compare times.
  return FormatToString("%04d%02d%02d%02d%02d%02d", now.year, now.month, now.day_of_month, now.hour,
                        now.minute, now.second);
}

// Accepts only 14 digits followed by ".pma", 18 characters in all, the form the storage's
// destructor writes.
bool IsStampName(const std::wstring& name) {
  if (name.size() != 18 || name.substr(14) != L".pma") return false;
  for (size_t i = 0; i < 14; ++i) {
    if (name[i] < L'0' || name[i] > L'9') return false;
  }
  return true;
}

// A metrics file read back with the persistent-histogram code.
class MetricsFile {
 public:
  // The whole file is read into 64-bit words to get the 8-byte alignment the allocator checks.
  // valid() stays false if the file cannot be opened or is read short.
  explicit MetricsFile(const FsPath& path) {
    File file(path, File::kFileOpenExisting | File::kFileRead);
    if (!file.IsValid()) return;
    size_ = static_cast<size_t>(file.GetLength());
    memory_.resize((size_ + 7) / 8);
    if (file.ReadAtCurrentPos(reinterpret_cast<char*>(memory_.data()),
                              static_cast<int32_t>(size_)) != static_cast<int32_t>(size_)) {
      return;
    }
    // Read-only with page size 0: the file's length bounds every block lookup, even though the
    // header still records the full megabyte.
    allocator_ = std::make_unique<PersistentHistogramAllocator>(
        std::make_unique<PersistentMemoryAllocator>(memory_.data(), size_, 0, 0, "", true));
  }

  bool valid() const { return allocator_ != nullptr; }
  size_t size() const { return size_; }
  // The used size the segment's own header records.
  size_t used() const { return allocator_->memory_allocator()->Used(); }
  const char* name() const { return allocator_->memory_allocator()->Name(); }

  // The samples of the histogram `name`, or null when the file has none.
  std::unique_ptr<HistogramSamples> Samples(const std::string& name) {
    PersistentMemoryAllocator::Iterator iterator(allocator_->memory_allocator());
    while (const auto ref = iterator.GetNextOfType(kTypeIdHistogram)) {
      std::unique_ptr<HistogramBase> histogram = allocator_->GetHistogram(ref);
      if (histogram != nullptr && name == histogram->histogram_name()) {
        return histogram->SnapshotSamples();
      }
    }
    return nullptr;
  }

 private:
  size_t size_ = 0;
  // This owns the bytes that allocator_ points into. Being declared first, it is destroyed after
  // the allocator.
  std::vector<uint64_t> memory_;
  std::unique_ptr<PersistentHistogramAllocator> allocator_;
};

TEST(PersistentHistogramStorageTest, WritesTheUsedSegmentIntoAStampedFile) {
  test::TestFolder folder;
  // The stamps taken before and after the run bracket the stamp the child's destructor used.
  const std::string before = LocalStampNow();
  const test::ChildProcessResult result =
      RunStorageChild(BaseSwitch(folder.path()) + L" --value=7");
  const std::string after = LocalStampNow();
  ASSERT_TRUE(result.started);
  ASSERT_EQ(result.exit_code, 0u) << result.output;

  const FsPath storage_dir = folder.Child(L"ToastgateMetrics");
  const std::vector<std::wstring> names = test::FolderEntries(storage_dir);
  ASSERT_EQ(names.size(), 1u);
  ASSERT_TRUE(IsStampName(names[0])) << names[0];
  // The stamp is the first 14 characters. Narrowing the wide characters loses nothing, since
  // IsStampName showed they are digits.
  const std::string stamp(names[0].begin(), names[0].begin() + 14);
  // Fixed-width stamps compare as strings in time order, so this holds even if the run crosses a
  // second boundary.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);

  MetricsFile file(storage_dir.Append(names[0]));
  ASSERT_TRUE(file.valid());
  // The used part only, not the whole megabyte: what the segment had used
  // when it was written (the write itself records a little more after).
  EXPECT_EQ(file.size(), file.used());
  EXPECT_LE(static_cast<int64_t>(file.size()), UsedFromOutput(result.output));
  EXPECT_LT(file.size(), PersistentHistogramStorage::kAllocatorMemorySize);
  EXPECT_STREQ(file.name(), "ToastgateMetrics");
  std::unique_ptr<HistogramSamples> samples = file.Samples("Storage.Child.Value");
  ASSERT_NE(samples, nullptr);
  // The counts reflect what the child records for --value=7: two samples of 7 and one of 1.
  EXPECT_EQ(samples->GetCount(7), 2);
  EXPECT_EQ(samples->GetCount(1), 1);
  EXPECT_EQ(samples->TotalCount(), 3);
  // The segment's own tracking histograms are there too.
  EXPECT_NE(file.Samples("UMA.PersistentAllocator.ToastgateMetrics.UsedPct"), nullptr);
}

TEST(PersistentHistogramStorageTest, UseExistingWritesIntoAnExistingFolder) {
  test::TestFolder folder;
  // The folder is made beforehand because in use-existing mode the storage will not create it.
  ASSERT_TRUE(CreateDirectory(folder.Child(L"ToastgateMetrics")));
  const test::ChildProcessResult result =
      RunStorageChild(BaseSwitch(folder.path()) + L" --management=use-existing --value=2");
  ASSERT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_EQ(test::FolderEntries(folder.Child(L"ToastgateMetrics")).size(), 1u);
}

TEST(PersistentHistogramStorageTest, WritesNothingWhenItMustNot) {
  struct Case {
    const wchar_t* switches;
    // Expected in the child's output; null for no message.
    const char* message;
  };
  const Case kCases[] = {
      {L"--disable --value=3", nullptr},
      {L"--unset --value=3", kUnsetBaseMessage},
      {L"--management=use-existing --value=3",
       "Could not write \"ToastgateMetrics\" persistent histograms to file as the storage "
       "directory does not exist."},
  };
  for (const Case& c : kCases) {
    test::TestFolder folder;
    std::wstring switches = c.switches;
    // Every case except "--unset" gets the base folder, so only that case reaches the destructor
    // with no base folder set.
    if (switches.find(L"--unset") == std::wstring::npos) {
      switches += L" " + BaseSwitch(folder.path());
    }
    const test::ChildProcessResult result = RunStorageChild(switches);
    ASSERT_EQ(result.exit_code, 0u) << result.output;
    // Nothing at all may appear in the test folder, not even the storage folder.
    EXPECT_TRUE(test::FolderEntries(folder.path()).empty()) << c.switches;
    if (c.message == nullptr) {
      // A disabled storage stays silent: not even an ERROR line is logged.
      EXPECT_EQ(result.output.find("ERROR"), std::string::npos) << result.output;
    } else {
      EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
      // The log line carries the source file name, which shows the message came from the storage's
      // own code.
      EXPECT_NE(result.output.find("persistent_histogram_storage"), std::string::npos)
          << result.output;
    }
  }
}

TEST(PersistentHistogramStorageTest, AStorageFolderThatCannotBeCreatedIsReported) {
  test::TestFolder folder;
  // A file where the storage folder would go.
  File blocker(folder.Child(L"ToastgateMetrics"), File::kFileCreateNew | File::kFileWrite);
  ASSERT_TRUE(blocker.IsValid());
  blocker.Close();
  const test::ChildProcessResult result = RunStorageChild(BaseSwitch(folder.path()));
  ASSERT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_NE(result.output.find("Could not write \"ToastgateMetrics\" persistent histograms to "
                               "file as the storage directory cannot be created."),
            std::string::npos)
      << result.output;
}

// A named event that the test owns.
class NamedEvent {
 public:
  explicit NamedEvent(std::wstring name)
      : name_(std::move(name)), handle_(::CreateEventW(nullptr, TRUE, FALSE, name_.c_str())) {}
  ~NamedEvent() { ::CloseHandle(handle_); }
  const std::wstring& name() const { return name_; }
  HANDLE handle() const { return handle_; }

 private:
  const std::wstring name_;
  const HANDLE handle_;
};

TEST(PersistentHistogramStorageTest, ASecondRunInTheSameSecondReplacesTheFile) {
  // Both runs start, record and wait; then they end one after the other, so
  // their writes are a few milliseconds apart. A pair whose writes straddle
  // the end of a second writes two files and is tried again.
  const std::wstring prefix = FormatWideString(L"SolvaneStorageTest%lu_", ::GetCurrentProcessId());
  for (int attempt = 0; attempt < 5; ++attempt) {
    test::TestFolder folder;
    NamedEvent ready_first(prefix + L"ready1");
    NamedEvent ready_second(prefix + L"ready2");
    NamedEvent go_first(prefix + L"go1");
    NamedEvent go_second(prefix + L"go2");
    const std::wstring program =
        L"\"" + test::BesideTestExecutable(L"histogram_storage_child.exe").value() + L"\" ";
    const OwnedProcess first =
        test::StartChildProcess(program + BaseSwitch(folder.path()) + L" --value=4 --ready=" +
                                ready_first.name() + L" --go=" + go_first.name());
    const OwnedProcess second =
        test::StartChildProcess(program + BaseSwitch(folder.path()) + L" --value=9 --ready=" +
                                ready_second.name() + L" --go=" + go_second.name());
    ASSERT_TRUE(first.IsValid());
    ASSERT_TRUE(second.IsValid());
    // Both children signal once they have recorded and are waiting, so both writes can happen
    // close together.
    ASSERT_TRUE(test::WaitForObjectWhileTestRuns(ready_first.handle()));
    ASSERT_TRUE(test::WaitForObjectWhileTestRuns(ready_second.handle()));
    ::SetEvent(go_first.handle());
    // The first child exits, writing its file, before the second is released. The second's write
    // therefore lands later at the same or the next stamp.
    ASSERT_EQ(test::WaitForChildExitWhileRunning(first), 0u);
    ::SetEvent(go_second.handle());
    ASSERT_EQ(test::WaitForChildExitWhileRunning(second), 0u);

    const FsPath storage_dir = folder.Child(L"ToastgateMetrics");
    const std::vector<std::wstring> names = test::FolderEntries(storage_dir);
    // Two files mean the writes fell in different seconds. The pair is rerun with fresh events and
    // a fresh folder.
    if (names.size() == 2) continue;
    ASSERT_EQ(names.size(), 1u);
    MetricsFile file(storage_dir.Append(names[0]));
    ASSERT_TRUE(file.valid());
    std::unique_ptr<HistogramSamples> samples = file.Samples("Storage.Child.Value");
    ASSERT_NE(samples, nullptr);
    // Only the second run's samples remain, which shows the file was replaced whole and not
    // merged.
    EXPECT_EQ(samples->GetCount(9), 2);
    EXPECT_EQ(samples->GetCount(4), 0);
    return;
  }
  FAIL() << "every pair of runs straddled a second";
}

TEST(PersistentHistogramStorageTest, ASecondStorageInOneProcessTraps) {
  test::TestFolder folder;
  const test::ChildProcessResult result = RunStorageChild(BaseSwitch(folder.path()) + L" --second");
  ASSERT_TRUE(result.started);
  // A second storage in one process stops the child at a breakpoint, and no file is written.
  EXPECT_EQ(result.exit_code, test::kBreakpointExitCode) << result.output;
  EXPECT_TRUE(test::FolderEntries(folder.path()).empty());
}

}  // namespace
}  // namespace base
