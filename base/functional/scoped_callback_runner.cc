/*
 * Holds one OnceClosure and runs it at most once: on destruction, when move-assigned over, or on
 * RunAndReset. Release hands it out unrun instead. A moved-from runner is left empty.
 */
#include "base/functional/scoped_callback_runner.h"

#include <utility>

namespace base {

ScopedCallbackRunner::ScopedCallbackRunner(OnceClosure callback) : callback_(std::move(callback)) {}

ScopedCallbackRunner::ScopedCallbackRunner(ScopedCallbackRunner&& other) noexcept
    : callback_(std::move(other.callback_)) {}

ScopedCallbackRunner& ScopedCallbackRunner::operator=(ScopedCallbackRunner&& other) noexcept {
  // Without this check, RunAndReset would run and empty the very closure about to be taken.
  if (this == &other) return *this;
  RunAndReset();
  callback_ = std::move(other.callback_);
  return *this;
}

ScopedCallbackRunner::~ScopedCallbackRunner() { RunAndReset(); }

void ScopedCallbackRunner::RunAndReset() {
  if (callback_.is_null()) return;
  // Running the rvalue consumes the closure and leaves it null, so the destructor does not run it
  // again.
  std::move(callback_).Run();
}

OnceClosure ScopedCallbackRunner::Release() { return std::move(callback_); }

}  // namespace base
