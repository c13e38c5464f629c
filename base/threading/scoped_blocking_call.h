// Marks code that is about to wait on a base synchronisation primitive.
//
// A thread pool worker counts a worker inside such a scope as blocked and may
// start another. Nothing observes blocking yet: the scope is inert until the
// thread pool and its blocking observers exist.

#ifndef BASE_THREADING_SCOPED_BLOCKING_CALL_H_
#define BASE_THREADING_SCOPED_BLOCKING_CALL_H_

#include <cstdint>

#include "base/location/code_location.h"

namespace base {

// How sure the caller is that it will block.
enum class BlockingKind : int32_t {
  kMayBlock = 0,
  kWillBlock = 1,
};

// Opened around every wait of the foundation (thread joins, event and
// condition-variable waits).
class ScopedBlockingCallWithBaseSyncPrimitives {
 public:
  ScopedBlockingCallWithBaseSyncPrimitives(const CodeLocation& location, BlockingKind kind);
  ~ScopedBlockingCallWithBaseSyncPrimitives();

  ScopedBlockingCallWithBaseSyncPrimitives(const ScopedBlockingCallWithBaseSyncPrimitives&) =
      delete;
  ScopedBlockingCallWithBaseSyncPrimitives& operator=(
      const ScopedBlockingCallWithBaseSyncPrimitives&) = delete;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_BLOCKING_CALL_H_
