/*
 * An OwnedProcess holds either a real handle in `handle_` or the `is_current_` flag, never the
 * pseudo handle. Handle, Release and Duplicate each check the flag first and return or produce the
 * pseudo handle of GetCurrentProcess() in its place.
 */
#include "base/win/owned_process.h"

#include <utility>

#include "base/check.h"

namespace base {

OwnedProcess::OwnedProcess(HANDLE handle) {
  // The pseudo handle must come through Current() so that it is never stored as an owned handle.
  CHECK(handle != ::GetCurrentProcess());
  handle_.Set(handle);
}

OwnedProcess OwnedProcess::Current() {
  OwnedProcess process;
  process.is_current_ = true;
  return process;
}

OwnedProcess::OwnedProcess(OwnedProcess&& other) noexcept
    : handle_(std::move(other.handle_)), is_current_(std::exchange(other.is_current_, false)) {}

OwnedProcess& OwnedProcess::operator=(OwnedProcess&& other) noexcept {
  if (this == &other) return *this;
  handle_ = std::move(other.handle_);
  is_current_ = std::exchange(other.is_current_, false);
  return *this;
}

HANDLE OwnedProcess::Handle() const { return is_current_ ? ::GetCurrentProcess() : handle_.get(); }

HANDLE OwnedProcess::Release() {
  // The pseudo handle needs no closing, and the object stays current.
  if (is_current_) return ::GetCurrentProcess();
  return handle_.Take();
}

OwnedProcess OwnedProcess::Duplicate() const {
  if (is_current_) return Current();
  HANDLE copy = nullptr;
  // The copy is made within this process, keeps the source's access, and is not inheritable.
  if (!handle_.IsValid() ||
      !::DuplicateHandle(::GetCurrentProcess(), handle_.get(), ::GetCurrentProcess(), &copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return OwnedProcess();
  }
  return OwnedProcess(copy);
}

uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

HANDLE CurrentProcessHandle() { return ::GetCurrentProcess(); }

}  // namespace base
