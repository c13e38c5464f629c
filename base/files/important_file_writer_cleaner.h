// The process-wide sweeper of temporary files that atomic writes of earlier
// runs left behind in the folders they wrote to.
//
// The sweep would run on a task runner that a program gives it; until then
// the cleaner only exists, and registering a folder does nothing. No program
// here gives it one, and the sweep itself is not built.
//
// Carried only by the host programs (the `base_lifthost` library).

#ifndef BASE_FILES_IMPORTANT_FILE_WRITER_CLEANER_H_
#define BASE_FILES_IMPORTANT_FILE_WRITER_CLEANER_H_

#include "base/files/fs_path.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"

namespace base {

class ImportantFileWriterCleaner {
 public:
  // The one cleaner, created on first use and never destroyed.
  static ImportantFileWriterCleaner& GetInstance();

  ImportantFileWriterCleaner(const ImportantFileWriterCleaner&) = delete;
  ImportantFileWriterCleaner& operator=(const ImportantFileWriterCleaner&) = delete;

  // Notes `directory` for sweeping; without a task runner nothing happens.
  // Any thread.
  void AddDirectory(const FsPath& directory);

  // Files modified before this time are leftovers: the process's creation
  // time less two seconds.
  WallTime upper_bound_time() const { return upper_bound_time_; }

 private:
  ImportantFileWriterCleaner();
  ~ImportantFileWriterCleaner() = delete;

  Lock lock_;
  // Guarded by `lock_`; null until a sweep runner is given.
  RefPtr<SequencedTaskRunner> task_runner_;
  const WallTime upper_bound_time_;
};

}  // namespace base

#endif  // BASE_FILES_IMPORTANT_FILE_WRITER_CLEANER_H_
