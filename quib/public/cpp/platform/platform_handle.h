// An operating-system handle as the IPC core passes it around.

#ifndef QUIB_PUBLIC_CPP_PLATFORM_PLATFORM_HANDLE_H_
#define QUIB_PUBLIC_CPP_PLATFORM_PLATFORM_HANDLE_H_

#include <windows.h>

#include <cstdint>

#include "base/win/owned_handle.h"
#include "quib/public/c/system/platform_handle.h"

namespace quib {

// Owns one Windows handle, or nothing. Moves leave the source empty and keep
// the thread's last-error value; destruction closes the handle through the
// handle verifier.
class PlatformHandle {
 public:
  enum class Type : uint32_t { kNone = 0, kHandle = 1 };

  PlatformHandle() = default;
  // Owns `handle`; an invalid one gives an empty handle.
  explicit PlatformHandle(base::OwnedHandle handle);
  PlatformHandle(PlatformHandle&& other) noexcept;
  PlatformHandle& operator=(PlatformHandle&& other) noexcept;
  PlatformHandle(const PlatformHandle&) = delete;
  PlatformHandle& operator=(const PlatformHandle&) = delete;
  ~PlatformHandle() = default;

  Type type() const { return type_; }
  bool is_valid() const { return handle_.IsValid(); }
  HANDLE GetHandle() const { return handle_.get(); }

  // Closes the handle.
  void reset();
  // Gives the handle up without closing it.
  [[nodiscard]] HANDLE Release();

  // Moves the handle out of `handle` into a raw value the caller owns.
  // `second` must hold nothing (Windows sections need one handle where other
  // systems keep two); anything left in it is closed.
  static HANDLE TakeHandle(PlatformHandle handle, PlatformHandle second);
  // Wraps `handle`, which the caller owns, and moves it into `target`.
  static void AssignOwnedHandle(HANDLE handle, PlatformHandle* target);

  // Fills `record` and gives up ownership: {16, 3, value} for a handle, the
  // value as the sign-extended low 32 bits; {16, 0, 0} for an empty one.
  static void ToQuibPlatformHandle(PlatformHandle handle, QuibPlatformHandle* record);
  // A record of at least 16 bytes and type 3 gives its value's low 32 bits,
  // sign-extended, as an owned handle; anything else an empty handle.
  static PlatformHandle FromQuibPlatformHandle(const QuibPlatformHandle& record);

  // `value` as a handle value: its low 32 bits sign-extended, which is how
  // handles cross process boundaries.
  static HANDLE HandleFromValue32(uint32_t value);

 private:
  Type type_ = Type::kNone;
  base::OwnedHandle handle_;
};

}  // namespace quib

#endif  // QUIB_PUBLIC_CPP_PLATFORM_PLATFORM_HANDLE_H_
