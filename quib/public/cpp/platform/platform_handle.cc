/*
 * Implements the move-only owner of one Windows handle and its conversion to and from the C
 * record. type_ follows handle_: it becomes kHandle only when built from a valid handle, and kNone
 * after a move away, reset or Release. Both conversions carry only the low 32 bits, sign-extended.
 */
#include "quib/public/cpp/platform/platform_handle.h"

#include <utility>

namespace quib {

PlatformHandle::PlatformHandle(base::OwnedHandle handle) : handle_(std::move(handle)) {
  // An invalid handle leaves type_ at kNone.
  if (handle_.IsValid()) type_ = Type::kHandle;
}

PlatformHandle::PlatformHandle(PlatformHandle&& other) noexcept
    : type_(std::exchange(other.type_, Type::kNone)), handle_(std::move(other.handle_)) {}

PlatformHandle& PlatformHandle::operator=(PlatformHandle&& other) noexcept {
  // Self-move returns early and keeps the handle.
  if (this == &other) return *this;
  handle_ = std::move(other.handle_);
  type_ = std::exchange(other.type_, Type::kNone);
  return *this;
}

void PlatformHandle::reset() {
  type_ = Type::kNone;
  handle_.Close();
}

HANDLE PlatformHandle::Release() {
  type_ = Type::kNone;
  return handle_.Take();
}

HANDLE PlatformHandle::TakeHandle(PlatformHandle handle, PlatformHandle second) {
  // Closing `second` first, then releasing `handle`, leaves the caller the only owner of the
  // returned value.
  second.reset();
  return handle.Release();
}

void PlatformHandle::AssignOwnedHandle(HANDLE handle, PlatformHandle* target) {
  *target = PlatformHandle(base::OwnedHandle(handle));
}

void PlatformHandle::ToQuibPlatformHandle(PlatformHandle handle, QuibPlatformHandle* record) {
  record->struct_size = sizeof(QuibPlatformHandle);
  if (!handle.is_valid()) {
    record->type = QUIB_PLATFORM_HANDLE_TYPE_INVALID;
    record->value = 0;
    return;
  }
  record->type = QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE;
  // Ownership leaves `handle` here; the record now holds the value.
  const auto value32 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle.Release()));
  record->value = reinterpret_cast<uintptr_t>(HandleFromValue32(value32));
  // A value that is not a valid handle after the round trip is stored as 0.
  if (!base::OwnedHandle::IsHandleValid(reinterpret_cast<HANDLE>(record->value))) record->value = 0;
}

PlatformHandle PlatformHandle::FromQuibPlatformHandle(const QuibPlatformHandle& record) {
  // A larger struct_size, such as 24, is accepted; smaller sizes and every type but 3 give an
  // empty handle.
  if (record.struct_size < sizeof(QuibPlatformHandle) ||
      record.type != QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE) {
    return PlatformHandle();
  }
  // A value of 0xABCD'0000'0000'1234 keeps only its low half and gives handle 0x1234.
  return PlatformHandle(base::OwnedHandle(HandleFromValue32(static_cast<uint32_t>(record.value))));
}

HANDLE PlatformHandle::HandleFromValue32(uint32_t value) {
  // Casting through int32_t sign-extends: 0x8000'0004 becomes -2147483644, that is
  // 0xFFFF'FFFF'8000'0004 on 64 bits.
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(value)));
}

}  // namespace quib
