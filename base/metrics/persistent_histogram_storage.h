// Keeps a short-lived program's histograms in one persistent segment and
// writes the segment to a file when the storage dies, so that a program
// that cannot upload its metrics leaves them for another to collect.
//
//   PersistentHistogramStorage storage("ToastgateMetrics",
//                                      StorageDirManagement::kCreate);
//   storage.SetStorageBaseDirectory(user_data_dir);
//   ... histograms recorded anywhere in the process ...
//   // ~PersistentHistogramStorage writes
//   //   <user_data_dir>\ToastgateMetrics\<YYYYMMDDhhmmss>.pma
//
// One storage per process: the segment becomes the process's global
// histogram allocator, and a second one is a broken invariant.
//
// Carried only by the host programs (the `base_lifthost` library).

#ifndef BASE_METRICS_PERSISTENT_HISTOGRAM_STORAGE_H_
#define BASE_METRICS_PERSISTENT_HISTOGRAM_STORAGE_H_

#include <cstddef>
#include <cstdint>

#include "base/files/fs_path.h"
#include "base/strings/string_span.h"

namespace base {

// What the storage does when its folder is missing at write time.
enum class StorageDirManagement : int32_t {
  // Creates it with every missing parent.
  kCreate = 0,
  // Writes nothing.
  kUseExisting = 1,
};

// Constructed and destroyed on one thread; histograms may be recorded from
// any thread in between.
class PersistentHistogramStorage {
 public:
  // The segment's size.
  static constexpr size_t kAllocatorMemorySize = 1024 * 1024;

  // Installs a new segment named `allocator_name` as the process's global
  // histogram allocator. Without memory for it, histograms stay in ordinary
  // memory and no file is ever written. `allocator_name` must outlive the
  // storage.
  PersistentHistogramStorage(const char* allocator_name, StorageDirManagement management);
  PersistentHistogramStorage(const PersistentHistogramStorage&) = delete;
  PersistentHistogramStorage& operator=(const PersistentHistogramStorage&) = delete;
  // Writes the used part of the segment to
  // <base folder>\<allocator name>\<local time YYYYMMDDhhmmss>.pma, unless
  // disabled; an unset base folder or an unusable storage folder logs an
  // ERROR instead.
  ~PersistentHistogramStorage();

  // The folder that receives the storage folder.
  void SetStorageBaseDirectory(const FsPath& directory) { storage_base_dir_ = directory; }
  // Keeps the destructor from writing a file.
  void Disable() { disabled_ = true; }

 private:
  FsPath storage_base_dir_;
  const StorageDirManagement storage_dir_management_;
  bool disabled_ = false;
  const char* const allocator_name_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_HISTOGRAM_STORAGE_H_
