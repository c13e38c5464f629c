#include "base/files/important_file_writer.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/files/file_util.h"
#include "base/files/important_file_writer_cleaner.h"
#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/task/current_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_boost_priority.h"

namespace base {
namespace {

// The retry-count sample when every attempt failed.
constexpr int32_t kReplaceFailedSample = 10;

void RecordReplaceRetryCount(int32_t sample) {
  RecordExactLinearSample("ImportantFile.FileReplaceRetryCount", sample, kReplaceFailedSample);
}

void RecordWriteDuration(Duration duration) {
  static HistogramBase* const histogram = Histogram::GetOrCreateForTime(
      "ImportantFile.WriteDuration", Duration::FromMilliseconds(1),
      Duration::FromMilliseconds(10000), 50, HistogramBase::kUmaTargetedFlag);
  histogram->AddTimeMilliseconds(duration);
}

// Writes all of `data` at the file's position, piece by piece.
bool WriteInPieces(File& file, StringSpan data) {
  const char* next = data.data();
  uint64_t left = data.size();
  while (left > 0) {
    const int32_t piece =
        static_cast<int32_t>(std::min<uint64_t>(left, internal::kImportantFileWritePiece));
    if (file.WriteAtCurrentPos(next, piece) != piece) return false;
    next += piece;
    left -= static_cast<uint64_t>(piece);
  }
  return true;
}

// Replaces `target` with `temp_path`, retrying while the target is held.
// On failure the last error is that of the final attempt.
bool ReplaceWithRetries(const FsPath& temp_path, const FsPath& target) {
  if (ReplaceFile(temp_path, target, nullptr)) {
    RecordReplaceRetryCount(0);
    return true;
  }
  DWORD last_error = ::GetLastError();
  for (int retry = 1; retry <= internal::kImportantFileReplaceRetries; ++retry) {
    PlatformThread::Sleep(internal::kImportantFileReplaceRetryDelay);
    if (ReplaceFile(temp_path, target, nullptr)) {
      RecordReplaceRetryCount(retry);
      return true;
    }
    last_error = ::GetLastError();
  }
  RecordReplaceRetryCount(kReplaceFailedSample);
  internal::DeleteTmpFileWithRetry(File(), temp_path, 0);
  ::SetLastError(last_error);
  return false;
}

}  // namespace

// static
bool ImportantFileWriter::WriteFileAtomically(const FsPath& path, StringSpan data) {
  const MonotonicTime start = MonotonicTime::Now();
  const FsPath directory = path.DirName();
  ImportantFileWriterCleaner::GetInstance().AddDirectory(directory);

  FsPath temp_path;
  File temp_file = CreateAndOpenTemporaryFileInDir(directory, &temp_path);
  if (!temp_file.IsValid()) return false;
  if (!WriteInPieces(temp_file, data) || !temp_file.Flush()) {
    internal::DeleteTmpFileWithRetry(std::move(temp_file), temp_path, 0);
    return false;
  }

  bool replaced = false;
  DWORD last_error = 0;
  {
    // Whoever waits for the file should not wait for this thread's turn.
    ScopedBoostPriority boost(ThreadType::kAboveNormal);
    temp_file.Close();
    replaced = ReplaceWithRetries(temp_path, path);
    last_error = ::GetLastError();
  }
  RecordWriteDuration(MonotonicTime::Now() - start);
  // Restoring the thread type and recording may touch the last error.
  if (!replaced) ::SetLastError(last_error);
  return replaced;
}

namespace internal {

void DeleteTmpFileWithRetry(File file, const FsPath& path, int attempt) {
  if (file.IsValid()) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    const bool marked = ::SetFileInformationByHandle(file.GetPlatformFile(), FileDispositionInfo,
                                                     &disposition, sizeof(disposition)) != 0;
    file.Close();
    // The system removes a marked file when its last handle closes.
    if (marked) return;
  }
  if (DeleteFile(path)) return;
  if (attempt > kTmpFileDeleteLastRetriedAttempt || !HasCurrentSequenceTaskRunner()) return;
  GetCurrentSequenceTaskRunner()->PostDelayedTask(
      FROM_HERE,
      BindOnce([](FsPath path, int attempt) { DeleteTmpFileWithRetry(File(), path, attempt); },
               path, attempt + 1),
      kTmpFileDeleteRetryDelay);
}

}  // namespace internal
}  // namespace base
