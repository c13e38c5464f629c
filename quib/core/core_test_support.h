// Test helpers around the process-wide core: a fresh `Core` published for a
// test's life with the static library's function table, and wrapping a copy
// of a Windows handle.

#ifndef QUIB_CORE_CORE_TEST_SUPPORT_H_
#define QUIB_CORE_CORE_TEST_SUPPORT_H_

#include <windows.h>

#include <cstdint>

#include "quib/core/core.h"
#include "quib/core/entrypoints.h"
#include "quib/core/system_thunks.h"

namespace quib::test {

class ScopedTestCore {
 public:
  ScopedTestCore() {
    Start();
    thunks_.size = sizeof(thunks_);
    GetSystemThunks(&thunks_);
  }
  ~ScopedTestCore() { Stop(); }
  ScopedTestCore(const ScopedTestCore&) = delete;
  ScopedTestCore& operator=(const ScopedTestCore&) = delete;

  Core* core() const { return core_; }
  const QuibSystemThunks& thunks() const { return thunks_; }

  // Ends the core (and everything it holds) and publishes a new one.
  void Restart() {
    Stop();
    Start();
  }

  // Wraps a copy of `handle` (which stays the caller's); 0 on failure.
  QuibHandle WrapCopyOf(HANDLE handle) const {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      return QUIB_HANDLE_INVALID;
    }
    const QuibPlatformHandle record = {sizeof(record), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
                                       static_cast<uint64_t>(reinterpret_cast<uintptr_t>(copy))};
    QuibHandle wrapped = QUIB_HANDLE_INVALID;
    if (thunks_.WrapPlatformHandle(&record, nullptr, &wrapped) != QUIB_RESULT_OK) {
      ::CloseHandle(copy);
    }
    return wrapped;
  }

 private:
  void Start() {
    core_ = new Core();
    Core::Set(core_);
  }
  void Stop() {
    Core::Set(nullptr);
    delete core_;
    core_ = nullptr;
  }

  Core* core_ = nullptr;
  QuibSystemThunks thunks_ = {};
};

}  // namespace quib::test

#endif  // QUIB_CORE_CORE_TEST_SUPPORT_H_
