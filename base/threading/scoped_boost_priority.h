// Raises the calling thread's type for a short stretch of work that others
// wait on (replacing a file, say), and lowers it again afterwards.
//
//   {
//     ScopedBoostPriority boost(ThreadType::kAboveNormal);
//     ReplaceFile(from, to, nullptr);
//   }
//
// Carried only by the host programs (the `base_lifthost` library).

#ifndef BASE_THREADING_SCOPED_BOOST_PRIORITY_H_
#define BASE_THREADING_SCOPED_BOOST_PRIORITY_H_

#include <optional>

#include "base/threading/platform_thread.h"

namespace base {

// Lives on the stack of the thread it boosts.
class ScopedBoostPriority {
 public:
  // Applies `target` only when the thread's type is lower; a thread at or
  // above it is left alone.
  explicit ScopedBoostPriority(ThreadType target);
  ~ScopedBoostPriority();

  ScopedBoostPriority(const ScopedBoostPriority&) = delete;
  ScopedBoostPriority& operator=(const ScopedBoostPriority&) = delete;

 private:
  // The type to restore; none when nothing was changed.
  std::optional<ThreadType> original_;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_BOOST_PRIORITY_H_
