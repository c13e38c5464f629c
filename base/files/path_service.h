// The process-wide table of numbered paths: the executable and its folder,
// the system folders and the user's special folders (keys in
// base/files/base_paths.h).
//
//   FsPath folder;
//   if (PathService::Get(kDirExe, &folder)) ...
//
// Answers come from a chain of providers and are cached for the rest of the
// process; the current folder (kDirCurrent) is never cached.

#ifndef BASE_FILES_PATH_SERVICE_H_
#define BASE_FILES_PATH_SERVICE_H_

#include "base/files/fs_path.h"

namespace base {

// Answers `key` into `path`; false when it has no value for the key. May ask
// the path service for other keys.
using PathProviderFunction = bool (*)(int key, FsPath* path);

class PathService {
 public:
  // The path for `key`; false when no provider has one. Any thread.
  static bool Get(int key, FsPath* path);
};

namespace internal {

// Puts `provider` in front of the chain and empties the cache for the
// lifetime of the scope, so that a test sees every provider call. One at a
// time, while no other thread uses the path service.
class ScopedPathProviderForTesting {
 public:
  explicit ScopedPathProviderForTesting(PathProviderFunction provider);
  ~ScopedPathProviderForTesting();

  ScopedPathProviderForTesting(const ScopedPathProviderForTesting&) = delete;
  ScopedPathProviderForTesting& operator=(const ScopedPathProviderForTesting&) = delete;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_FILES_PATH_SERVICE_H_
