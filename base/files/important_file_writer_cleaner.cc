/*
 * Gives the process one cleaner that is created on first call and never freed, with its leftover
 * cutoff fixed when it is built. Registering a folder takes the lock and returns at once while no
 * task runner is set.
 */
#include "base/files/important_file_writer_cleaner.h"

#include "base/process/process_creation_time.h"

namespace base {

// static
ImportantFileWriterCleaner& ImportantFileWriterCleaner::GetInstance() {
  static ImportantFileWriterCleaner* const instance = new ImportantFileWriterCleaner;
  return *instance;
}

// Files modified within two seconds before the process began are thus not counted as leftovers.
ImportantFileWriterCleaner::ImportantFileWriterCleaner()
    : upper_bound_time_(GetProcessCreationTime(OwnedProcess::Current()) -
                        Duration::FromSeconds(2)) {}

void ImportantFileWriterCleaner::AddDirectory(const FsPath& /*directory*/) {
  LockScope lock(lock_);
  // Unstarted: the folder is not even remembered.
  if (task_runner_ == nullptr) return;
}

}  // namespace base
