/*
 * Wraps one shared-memory region as a dispatcher that can be mapped, duplicated and sent in
 * messages, with every operation on the region taken under one lock. Duplicating may first rewrite
 * the region's own mode, from writable to read-only or to unsafe, and only then copies the handle
 * into a new dispatcher. Sending follows a fixed order: BeginTransit marks the buffer busy,
 * StartSerialize reports a 32-byte record and one handle, EndSerialize fills both in, and
 * CompleteTransitAndClose or CancelTransit ends the transit. On the receiving side, Deserialize
 * rebuilds a buffer from that record and handle and refuses any record whose length, size, handle
 * count or mode does not fit.
 */
#include "quib/core/shared_buffer_dispatcher.h"

#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/logging/logging.h"

namespace quib {
namespace {

// Offsets of the serialized form's fields.
constexpr size_t kNumBytesOffset = 0;
// The layout traced: bytes 0–7 hold the size, 8–11 the mode, 12–19 the guid's high half, 20–27 its
// low half and 28–31 a zero word, ending at 32, which is kSerializedSize. The 8-byte fields at 12
// and 20 sit on 4-byte boundaries, so ReadField and WriteField copy bytes instead of casting to
// typed pointers.
constexpr size_t kAccessModeOffset = 8;
constexpr size_t kGuidHighOffset = 12;
constexpr size_t kGuidLowOffset = 20;
// EndSerialize writes this word as 0; Deserialize never reads it.
constexpr size_t kZeroOffset = 28;

// Modes run from 0 up to kUnsafe. Both EndSerialize and Deserialize refuse any larger value, so a
// record carrying mode 3 never reaches the region adoption.
constexpr uint32_t kMaxAccessMode = static_cast<uint32_t>(base::SharedMemoryMode::kUnsafe);

template <typename T>
T ReadField(const void* data, size_t offset) {
  // memcpy reads at any alignment. The caller must keep offset + sizeof(T) inside the data;
  // Deserialize does this by first requiring exactly kSerializedSize bytes.
  T value;
  std::memcpy(&value, static_cast<const char*>(data) + offset, sizeof(value));
  return value;
}

template <typename T>
void WriteField(void* data, size_t offset, T value) {
  std::memcpy(static_cast<char*>(data) + offset, &value, sizeof(value));
}

// The flags of a duplication options record: bit 0 is the only one known.
// Records shorter than 8 bytes carry no flags.
QuibResult ReadDuplicateFlags(const QuibDuplicateBufferHandleOptions* options, uint32_t* flags) {
  *flags = 0;
  // No options record means no flags, which gives a plain writable duplicate.
  if (options == nullptr) return QUIB_RESULT_OK;
  // A record at an address not aligned for its 4-byte fields is refused before any field is read.
  if (reinterpret_cast<uintptr_t>(options) % alignof(uint32_t) != 0) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  // A struct_size below 4 cannot even cover the struct_size field itself.
  if (options->struct_size < sizeof(uint32_t)) return QUIB_RESULT_INVALID_ARGUMENT;
  // A record of 4 to 7 bytes is accepted with flags left at 0. So {4, 1} yields a writable
  // duplicate even though bit 0 is set in memory.
  if (options->struct_size < sizeof(QuibDuplicateBufferHandleOptions)) return QUIB_RESULT_OK;
  // Any bit other than bit 0 (flags 2, for example) is refused as unimplemented rather than
  // ignored.
  if ((options->flags & ~SharedBufferDispatcher::kDuplicateFlagReadOnly) != 0) {
    return QUIB_RESULT_UNIMPLEMENTED;
  }
  *flags = options->flags;
  return QUIB_RESULT_OK;
}

}  // namespace

// Only the read-only member is filled; the writable member is left default-constructed.
SharedBufferMapping::SharedBufferMapping(base::ReadOnlySharedMapping mapping)
    : read_only_(std::move(mapping)) {}

// Only the writable member is filled; the read-only member is left default-constructed.
SharedBufferMapping::SharedBufferMapping(base::WritableSharedMapping mapping)
    : writable_(std::move(mapping)) {}

SharedBufferMapping::~SharedBufferMapping() = default;

// The writable view is checked first. For a read-only view, const is cast away only so both kinds
// share one return type; its pages are still mapped read-only.
void* SharedBufferMapping::GetBase() const {
  if (writable_.IsValid()) return writable_.memory();
  return const_cast<void*>(read_only_.memory());
}

// static
base::RefPtr<SharedBufferDispatcher> SharedBufferDispatcher::Create(
    base::SharedMemoryRegion region) {
  // The constructor is private, so buffers are made here. The returned RefPtr holds the only
  // reference.
  return base::RefPtr<SharedBufferDispatcher>(new SharedBufferDispatcher(std::move(region)));
}

// static
base::RefPtr<Dispatcher> SharedBufferDispatcher::Deserialize(const void* data, size_t num_bytes,
                                                             const ports::PortName* /*ports*/,
                                                             size_t num_ports,
                                                             PlatformHandle* platform_handles,
                                                             size_t num_platform_handles) {
  // Only an exact 32-byte record passes; 31 bytes or none both fail here. This keeps every later
  // ReadField in bounds.
  if (num_bytes != kSerializedSize) {
    LOG(ERROR) << "Invalid serialized shared buffer dispatcher (bad size)";
    return nullptr;
  }
  const uint64_t size = ReadField<uint64_t>(data, kNumBytesOffset);
  // A zero-byte buffer is refused with its own line, before the handle counts are checked.
  if (size == 0) {
    LOG(ERROR) << "Invalid serialized shared buffer dispatcher (invalid num_bytes)";
    return nullptr;
  }
  // A wrong port or handle count fails quietly, without an ERROR line.
  if (num_ports != 0 || num_platform_handles != 1) return nullptr;
  const uint32_t access_mode = ReadField<uint32_t>(data, kAccessModeOffset);
  if (access_mode > kMaxAccessMode) {
    LOG(ERROR) << "Invalid serialized shared buffer access mode.";
    return nullptr;
  }
  // The guid is rebuilt from its two halves in the order EndSerialize wrote them.
  const base::RandomToken guid(ReadField<uint64_t>(data, kGuidHighOffset),
                               ReadField<uint64_t>(data, kGuidLowOffset));
  // A size beyond size_t cannot name a section; the adoption refuses it.
  const size_t region_size = size > SIZE_MAX ? 0 : static_cast<size_t>(size);
  // Release takes the section out of the message's array, so the message no longer holds it
  // whether or not the adoption accepts it. The adoption is given the size, the mode and the guid
  // from the record, to check against the section.
  base::SharedMemoryRegion region = base::SharedMemoryRegion::TakeFromPeer(
      base::OwnedHandle(platform_handles[0].Release()),
      static_cast<base::SharedMemoryMode>(access_mode), region_size, guid);
  // This is reached when the section disagrees with the record. Examples are a section with write
  // access marked read-only (mode 0), a read-only section marked writable, or a 64 KiB section
  // claimed as 1 MiB.
  if (!region.IsValid()) {
    LOG(ERROR) << "Invalid serialized shared buffer dispatcher (invalid num_bytes?)";
    return nullptr;
  }
  return Create(std::move(region));
}

SharedBufferDispatcher::SharedBufferDispatcher(base::SharedMemoryRegion region)
    : region_(std::move(region)) {}

SharedBufferDispatcher::~SharedBufferDispatcher() = default;

// While the buffer is in transit, the region stays in place and an empty one is returned, because
// the message being sent carries the region's handle value.
base::SharedMemoryRegion SharedBufferDispatcher::PassRegion() {
  base::AutoLock lock(lock_);
  if (in_transit_) return {};
  return std::move(region_);
}

Dispatcher::Type SharedBufferDispatcher::GetType() const { return Type::kSharedBuffer; }

// Close is refused during transit, because the message being built shares the region's handle
// value.
QuibResult SharedBufferDispatcher::Close() {
  base::AutoLock lock(lock_);
  if (in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
  // Assigning an empty region drops the section handle this dispatcher held.
  region_ = base::SharedMemoryRegion();
  return QUIB_RESULT_OK;
}

QuibResult SharedBufferDispatcher::DuplicateBufferHandle(
    const QuibDuplicateBufferHandleOptions* options, base::RefPtr<Dispatcher>* new_dispatcher) {
  // Options are parsed before the lock is taken, so a bad record fails without touching the
  // region.
  uint32_t flags = 0;
  const QuibResult options_result = ReadDuplicateFlags(options, &flags);
  if (options_result != QUIB_RESULT_OK) return options_result;

  base::AutoLock lock(lock_);
  if (in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
  // The mode is read once, under the lock, and decides which conversion, if any, runs before the
  // copy.
  const base::SharedMemoryMode mode = region_.GetMode();
  if ((flags & kDuplicateFlagReadOnly) != 0) {
    // An unsafe region may already have writable copies elsewhere, so it can no longer be made
    // read-only.
    if (mode == base::SharedMemoryMode::kUnsafe) return QUIB_RESULT_FAILED_PRECONDITION;
    // A writable region is converted in place, once. A region that is already read-only is
    // duplicated as it is. After this, every new mapping from this dispatcher is read-only, while
    // views mapped earlier keep write access.
    if (mode == base::SharedMemoryMode::kWritable) region_.ConvertToReadOnly();
  } else {
    // A read-only region cannot yield a writable copy.
    if (mode == base::SharedMemoryMode::kReadOnly) return QUIB_RESULT_FAILED_PRECONDITION;
    if (mode == base::SharedMemoryMode::kWritable) {
      // The same section, now shareable by every holder.
      const size_t size = region_.GetSize();
      const base::RandomToken guid = region_.GetGuid();
      // The handle, size and guid stay the same and only the mode becomes unsafe. A region that is
      // already unsafe skips this and is copied directly.
      region_ = base::SharedMemoryRegion(region_.PassHandle(), base::SharedMemoryMode::kUnsafe,
                                         size, guid);
    }
  }
  // The copy goes to a new dispatcher; this one keeps its region, now in the rewritten mode.
  base::SharedMemoryRegion duplicate = region_.Duplicate();
  // No handle left to share (a closed buffer, a failed conversion), or the
  // system refused a copy.
  if (!duplicate.IsValid()) return QUIB_RESULT_RESOURCE_EXHAUSTED;
  *new_dispatcher = Create(std::move(duplicate));
  return QUIB_RESULT_OK;
}

QuibResult SharedBufferDispatcher::MapBuffer(uint64_t offset, uint64_t num_bytes,
                                             std::unique_ptr<SharedBufferMapping>* mapping) {
  base::AutoLock lock(lock_);
  // Traced for a 4096-byte buffer. Offset 4080 with 16 bytes passes, since 4080 ≤ 4096 − 16.
  // Offset 4081 fails. Offset 2^64 − 16 with 32 bytes fails at the subtraction test, where adding
  // would have wrapped to 16. A buffer in transit is refused here too.
  const uint64_t size = region_.GetSize();
  // Compared without adding: the sum can wrap past the size check.
  if (num_bytes == 0 || in_transit_ || num_bytes > size || offset > size - num_bytes) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  const auto length = static_cast<size_t>(num_bytes);
  const std::optional<std::span<uint8_t>> view = region_.MapAt(offset, length, nullptr);
  // On a failed map, the output is left untouched and the caller gets RESOURCE_EXHAUSTED along
  // with an ERROR line.
  if (!view) {
    LOG(ERROR) << "Failed to map shared memory region.";
    return QUIB_RESULT_RESOURCE_EXHAUSTED;
  }
  // Only a read-only region yields a read-only mapping; writable and unsafe regions both map
  // writable.
  if (region_.GetMode() == base::SharedMemoryMode::kReadOnly) {
    *mapping = std::make_unique<SharedBufferMapping>(
        base::ReadOnlySharedMapping(*view, length, region_.GetGuid(), nullptr));
  } else {
    *mapping = std::make_unique<SharedBufferMapping>(
        base::WritableSharedMapping(*view, length, region_.GetGuid(), nullptr));
  }
  return QUIB_RESULT_OK;
}

QuibResult SharedBufferDispatcher::GetBufferInfo(QuibSharedBufferInfo* info) {
  base::AutoLock lock(lock_);
  // struct_size is overwritten with this build's record size, whatever the caller passed in.
  info->struct_size = sizeof(QuibSharedBufferInfo);
  info->size = region_.GetSize();
  return QUIB_RESULT_OK;
}

// These counts are exactly the ones Deserialize insists on: 32 bytes, no ports and one platform
// handle.
void SharedBufferDispatcher::StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                                            uint32_t* num_platform_handles) {
  *num_bytes = kSerializedSize;
  *num_ports = 0;
  *num_platform_handles = 1;
}

bool SharedBufferDispatcher::EndSerialize(void* destination, ports::PortName* /*ports*/,
                                          PlatformHandle* platform_handles) {
  base::AutoLock lock(lock_);
  const auto access_mode = static_cast<uint32_t>(region_.GetMode());
  // A mode beyond kUnsafe fails serialization before any byte of the destination is written.
  if (access_mode > kMaxAccessMode) return false;
  WriteField<uint64_t>(destination, kNumBytesOffset, region_.GetSize());
  WriteField<uint32_t>(destination, kAccessModeOffset, access_mode);
  WriteField<uint64_t>(destination, kGuidHighOffset, region_.GetGuid().high());
  WriteField<uint64_t>(destination, kGuidLowOffset, region_.GetGuid().low());
  WriteField<uint32_t>(destination, kZeroOffset, 0);
  // The message holds the same handle value; the region gives it up only
  // when the transit completes, so a message that fails to lay out leaves
  // the buffer whole.
  platform_handles[0] = PlatformHandle(base::OwnedHandle(region_.Handle()));
  return true;
}

// The flag is set only when there is a region to send. A second BeginTransit during a transit
// returns false, and a closed or passed buffer cannot start one.
bool SharedBufferDispatcher::BeginTransit() {
  base::AutoLock lock(lock_);
  if (in_transit_) return false;
  in_transit_ = region_.IsValid();
  return in_transit_;
}

void SharedBufferDispatcher::CompleteTransitAndClose() {
  base::AutoLock lock(lock_);
  in_transit_ = false;
  // The message owns the section handle now.
  (void)region_.PassHandle().Take();
  region_ = base::SharedMemoryRegion();
}

// The region never gave up its handle, so clearing the flag alone restores a fully usable buffer.
void SharedBufferDispatcher::CancelTransit() {
  base::AutoLock lock(lock_);
  in_transit_ = false;
}

}  // namespace quib
