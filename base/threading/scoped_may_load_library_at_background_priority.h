// Raises a background thread to normal priority while it may load a library.
//
// Loading a library takes the loader lock; a thread at idle-background
// priority holding it would stall every other thread that loads one. A
// caller-owned flag can say that the library is already loaded, so later
// scopes leave the priority alone.
//
//   static bool loaded = false;
//   ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, &loaded);
//   module = ::LoadLibraryExW(...);

#ifndef BASE_THREADING_SCOPED_MAY_LOAD_LIBRARY_AT_BACKGROUND_PRIORITY_H_
#define BASE_THREADING_SCOPED_MAY_LOAD_LIBRARY_AT_BACKGROUND_PRIORITY_H_

#include <optional>

#include "base/location/code_location.h"
#include "base/memory/guarded_ptr.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {

class ScopedMayLoadLibraryAtBackgroundPriority {
 public:
  // `already_loaded`, when given, is set to true when the scope ends; it
  // must outlive the scope and be used on one thread at a time.
  ScopedMayLoadLibraryAtBackgroundPriority(const CodeLocation& location, bool* already_loaded);
  ~ScopedMayLoadLibraryAtBackgroundPriority();

  ScopedMayLoadLibraryAtBackgroundPriority(const ScopedMayLoadLibraryAtBackgroundPriority&) =
      delete;
  ScopedMayLoadLibraryAtBackgroundPriority& operator=(
      const ScopedMayLoadLibraryAtBackgroundPriority&) = delete;

 private:
  // Declared first, so that its end event comes last.
  internal::LocationTraceScope trace_;
  // The type to restore, engaged when the scope raised the priority.
  std::optional<ThreadType> saved_type_;
  GuardedPtr<bool> already_loaded_;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_MAY_LOAD_LIBRARY_AT_BACKGROUND_PRIORITY_H_
