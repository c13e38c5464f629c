// A shared-memory region: one Windows section handle with its access mode,
// its size and a 128-bit identity that names the same memory in every
// process that holds it.
//
// Mode rules are enforced whenever a region is built from a handle: a
// read-only region must not be able to write, a writable or unsafe one must;
// a handle that contradicts its mode stops the process, unless it came from
// another process (TakeFromPeer), which only refuses it. Callers normally use
// the typed regions (read_only_shared_region.h and its siblings).

#ifndef BASE_MEMORY_SHARED_MEMORY_SHARED_MEMORY_REGION_H_
#define BASE_MEMORY_SHARED_MEMORY_SHARED_MEMORY_REGION_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/random/random_token.h"
#include "base/win/owned_handle.h"
#include "base/win/windows_version.h"

namespace base {

class SectionMapper;

enum class SharedMemoryMode : int32_t {
  // No holder may write.
  kReadOnly = 0,
  // Writable by its one holder; can become read-only; cannot be duplicated.
  kWritable = 1,
  // Every holder may write; may be duplicated.
  kUnsafe = 2,
};

class SharedMemoryRegion {
 public:
  // The largest region: sizes are rounded up to 64 KiB and must stay below
  // 2^31 after rounding.
  static constexpr size_t kMaxSize = (size_t{1} << 31) - 65536;

  // An empty region: no handle, mode kReadOnly, size 0, zero guid.
  SharedMemoryRegion() = default;
  // Takes `handle` (keeping the thread's last error) and stores the rest.
  SharedMemoryRegion(OwnedHandle handle, SharedMemoryMode mode, size_t size, RandomToken guid);
  SharedMemoryRegion(SharedMemoryRegion&& other) noexcept;
  SharedMemoryRegion& operator=(SharedMemoryRegion&& other) noexcept;
  SharedMemoryRegion(const SharedMemoryRegion&) = delete;
  SharedMemoryRegion& operator=(const SharedMemoryRegion&) = delete;
  ~SharedMemoryRegion() = default;

  // A new section of `size` bytes (rounded up to 64 KiB in the system, not
  // in size()) with a fresh guid. Empty for size 0, for sizes above
  // kMaxSize and on system failures. Traps for kReadOnly: a read-only region
  // only comes from conversion.
  static SharedMemoryRegion Create(SharedMemoryMode mode, size_t size);
  static SharedMemoryRegion CreateWritable(size_t size) {
    return Create(SharedMemoryMode::kWritable, size);
  }

  // Adopts a section handle received from elsewhere. Empty (closing the
  // handle) when the handle is invalid, the size is 0 or 2^31 or more, or
  // the handle is not a plain data section. Traps when the handle's write
  // access contradicts `mode`.
  static SharedMemoryRegion TakeChecked(OwnedHandle handle, SharedMemoryMode mode, size_t size,
                                        const RandomToken& guid);
  // As TakeChecked, for handles that another process sent: a handle whose
  // write access contradicts `mode` is closed and gives an empty region, so
  // that a peer cannot stop this process.
  static SharedMemoryRegion TakeFromPeer(OwnedHandle handle, SharedMemoryMode mode, size_t size,
                                         const RandomToken& guid);

  // A second handle with the same access, mode, size and guid; empty when
  // this region is invalid or the duplication fails. Traps for kWritable.
  SharedMemoryRegion Duplicate() const;

  // Replaces the handle of a kWritable region with one that can only read
  // and makes the region kReadOnly. False for an invalid region, and on
  // failure, which leaves the region invalid. Traps for other modes.
  bool ConvertToReadOnly();

  // Maps `size` bytes from `offset` with `mapper` (the default mapper when
  // null). The span starts at `offset` and reaches to the end of the view.
  // None when the region is invalid, size is 0, the range leaves the
  // region, the process's mapping budget is spent, or mapping fails.
  std::optional<std::span<uint8_t>> MapAt(uint64_t offset, size_t size,
                                          SectionMapper* mapper) const;

  bool IsValid() const { return handle_.IsValid(); }
  HANDLE Handle() const { return handle_.get(); }
  // Gives the handle up, keeping the thread's last error; the region is
  // invalid afterwards.
  OwnedHandle PassHandle();

  SharedMemoryMode GetMode() const { return mode_; }
  size_t GetSize() const { return size_; }
  const RandomToken& GetGuid() const { return guid_; }

 private:
  OwnedHandle handle_;
  SharedMemoryMode mode_ = SharedMemoryMode::kReadOnly;
  size_t size_ = 0;
  RandomToken guid_;
};

namespace internal {

// The name a new section gets on `version`: a random
// "VnSharedMem_..." name before Windows 8.1, none from 8.1 on.
std::optional<std::wstring> SectionNameFor(WindowsVersion version);

}  // namespace internal

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_SHARED_MEMORY_REGION_H_
