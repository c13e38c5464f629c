// Writes a file so that readers see either the old content or the whole new
// content, never a part: the data goes into a temporary file beside the
// target, is flushed, and then replaces the target in one step.
//
//   if (!ImportantFileWriter::WriteFileAtomically(path, StringSpan(data, size)))
//     LOG(ERROR) << "...";
//
// Records "ImportantFile.FileReplaceRetryCount" (0 for a first-time replace,
// the retry that worked, 10 when all failed) and "ImportantFile.WriteDuration"
// for every write that got as far as the replace.
//
// Carried only by the host programs (the `base_lifthost` library).

#ifndef BASE_FILES_IMPORTANT_FILE_WRITER_H_
#define BASE_FILES_IMPORTANT_FILE_WRITER_H_

#include <cstdint>

#include "base/files/file.h"
#include "base/files/fs_path.h"
#include "base/strings/string_span.h"
#include "base/time/time.h"

namespace base {

class ImportantFileWriter {
 public:
  // True when `path` now holds `data`. A target that another process holds
  // open is retried five times, 100 ms apart. On failure no temporary file
  // is left behind (or its deletion is scheduled), and after a failed
  // replace the thread's last error is that of the final attempt. Blocks
  // the calling thread for up to about half a second.
  static bool WriteFileAtomically(const FsPath& path, StringSpan data);
};

namespace internal {

// How much one write call of `WriteFileAtomically` hands the system.
inline constexpr int32_t kImportantFileWritePiece = 8 * 1024 * 1024;
// The replace attempts after the first, and the pause before each.
inline constexpr int kImportantFileReplaceRetries = 5;
inline constexpr Duration kImportantFileReplaceRetryDelay = Duration::FromMilliseconds(100);
// The pause before a failed deletion is tried again, and the last attempt
// number that is still followed by another.
inline constexpr Duration kTmpFileDeleteRetryDelay = Duration::FromMilliseconds(250);
inline constexpr int kTmpFileDeleteLastRetriedAttempt = 6;

// Removes the temporary file at `path`: an open `file` is marked to vanish
// when it closes; otherwise, or when that cannot be done, the path is
// deleted, and a failed deletion is tried again later on the thread's
// current sequence when it has one.
void DeleteTmpFileWithRetry(File file, const FsPath& path, int attempt);

}  // namespace internal
}  // namespace base

#endif  // BASE_FILES_IMPORTANT_FILE_WRITER_H_
