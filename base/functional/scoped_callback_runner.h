// Runs a closure when the scope that holds it ends.
//
//   ScopedCallbackRunner restore(BindOnce(&RestoreState, saved));
//   ... early returns all restore ...

#ifndef BASE_FUNCTIONAL_SCOPED_CALLBACK_RUNNER_H_
#define BASE_FUNCTIONAL_SCOPED_CALLBACK_RUNNER_H_

#include "base/functional/callback.h"

namespace base {

// Holds one closure and runs it on destruction or when assigned over.
class ScopedCallbackRunner {
 public:
  ScopedCallbackRunner() = default;
  explicit ScopedCallbackRunner(OnceClosure callback);
  ScopedCallbackRunner(ScopedCallbackRunner&& other) noexcept;
  // Runs the held closure first, then takes the other's. Assigning a runner
  // to itself changes nothing.
  ScopedCallbackRunner& operator=(ScopedCallbackRunner&& other) noexcept;
  ScopedCallbackRunner(const ScopedCallbackRunner&) = delete;
  ScopedCallbackRunner& operator=(const ScopedCallbackRunner&) = delete;
  ~ScopedCallbackRunner();

  // Runs the held closure now, if any; the runner is empty afterwards.
  void RunAndReset();
  // Gives up the held closure without running it.
  [[nodiscard]] OnceClosure Release();

  explicit operator bool() const { return !callback_.is_null(); }

 private:
  OnceClosure callback_;
};

}  // namespace base

#endif  // BASE_FUNCTIONAL_SCOPED_CALLBACK_RUNNER_H_
