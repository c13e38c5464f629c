#include "base/threading/scoped_blocking_call.h"

namespace base {

ScopedBlockingCallWithBaseSyncPrimitives::ScopedBlockingCallWithBaseSyncPrimitives(
    const CodeLocation& /*location*/, BlockingKind /*kind*/) {}

ScopedBlockingCallWithBaseSyncPrimitives::~ScopedBlockingCallWithBaseSyncPrimitives() = default;

}  // namespace base
