/*
 * Keeps a growable heap block laid out as a uint32 payload-size header followed by 4-byte aligned
 * fields, or wraps someone else's bytes as a read-only view. Each Write call goes through
 * AppendField, which grows the block, advances the write offset and rewrites the header, so data()
 * and size() describe a complete record after every write. SerialBufferReader copies the payload
 * pointer and size once, so it sees no later writes.
 */
#include "base/containers/serial_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/check.h"

namespace base {

namespace {

constexpr size_t kOwnedHeaderSize = sizeof(uint32_t);
constexpr size_t kInitialCapacity = 64;
constexpr size_t kFieldAlignment = 4;
constexpr size_t kPageSize = 4096;
// Large buffers stay this far below a page multiple, leaving room for the
// header and the heap's own bookkeeping.
constexpr size_t kPageSlack = 64;
constexpr size_t kCapacityGranule = 64;

constexpr size_t RoundUp(size_t value, size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

uint32_t LoadUint32(const char* source) {
  uint32_t value;
  std::memcpy(&value, source, sizeof(value));
  return value;
}

}  // namespace

SerialBuffer::SerialBuffer()
    : storage_(static_cast<char*>(std::malloc(kOwnedHeaderSize + kInitialCapacity))),
      header_size_(kOwnedHeaderSize),
      capacity_(kInitialCapacity) {
  CHECK(storage_ != nullptr);
  const uint32_t empty = 0;
  std::memcpy(storage_, &empty, sizeof(empty));
}

// The size field counts only the payload, so whatever precedes it is header: 8 bytes whose first
// word is 4 give a 4-byte header and a 4-byte payload. Any failed check leaves storage_ null and
// header_size_ 0, yet capacity_ already marks a view, so writes still trap and the destructor
// frees nothing.
SerialBuffer::SerialBuffer(const void* data, size_t size) : capacity_(kViewCapacity) {
  if (data == nullptr || size < sizeof(uint32_t)) return;
  const char* bytes = static_cast<const char*>(data);
  const uint32_t payload_size = LoadUint32(bytes);
  if (payload_size > size) return;
  const size_t header_size = size - payload_size;
  // A nonzero multiple of 4 is at least 4, so the header always contains the size field just read.
  if (header_size == 0 || header_size % kFieldAlignment != 0) return;
  // Never written through: writes to a view trap before touching storage.
  storage_ = const_cast<char*>(bytes);
  header_size_ = header_size;
}

SerialBuffer::~SerialBuffer() {
  if (!IsView()) std::free(storage_);
}

uint32_t SerialBuffer::payload_size() const { return storage_ ? LoadUint32(storage_) : 0; }

void SerialBuffer::WriteInt(int32_t value) {
  std::memcpy(AppendField(sizeof(value)), &value, sizeof(value));
}

void SerialBuffer::WriteUint64(uint64_t value) {
  std::memcpy(AppendField(sizeof(value)), &value, sizeof(value));
}

void SerialBuffer::WriteBytes(StringSpan bytes) {
  CHECK_LE(bytes.size(), static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
  const size_t length = static_cast<size_t>(bytes.size());
  WriteInt(static_cast<int32_t>(length));
  const size_t padded = RoundUp(length, kFieldAlignment);
  char* field = AppendField(padded);
  std::memset(field + length, 0, padded - length);
  if (length != 0) std::memcpy(field, bytes.data(), length);
}

char* SerialBuffer::AppendField(size_t field_size) {
  CHECK(!IsView());
  const size_t needed = write_offset_ + field_size;
  // The header records the payload size in 32 bits.
  CHECK_LE(needed, std::numeric_limits<uint32_t>::max());
  if (needed > capacity_) Grow(needed);
  // The field address is taken only after Grow, because realloc may have moved the storage.
  char* field = storage_ + header_size_ + write_offset_;
  write_offset_ = needed;
  const uint32_t payload_size = static_cast<uint32_t>(needed);
  std::memcpy(storage_, &payload_size, sizeof(payload_size));
  return field;
}

void SerialBuffer::Grow(size_t needed) {
  size_t doubled = capacity_ * 2;
  // Past one page the capacity stays just short of a page multiple: 4096 doubles to 8192 and
  // becomes 8128, then 16256 rounds to 16320 and 32640 to 32704.
  if (doubled > kPageSize) doubled = RoundUp(doubled, kPageSize) - kPageSlack;
  // A field larger than the doubled size sets the capacity itself: 304 needed bytes exceed 128 and
  // round up to 320.
  const size_t new_capacity = RoundUp(std::max(doubled, needed), kCapacityGranule);
  char* grown = static_cast<char*>(std::realloc(storage_, header_size_ + new_capacity));
  CHECK(grown != nullptr);
  storage_ = grown;
  capacity_ = new_capacity;
}

SerialBufferReader::SerialBufferReader(const SerialBuffer& buffer)
    : payload_(buffer.payload()), end_index_(payload_ ? buffer.payload_size() : 0) {}

bool SerialBufferReader::ReadInt(int32_t* value) { return ReadFixed(value, sizeof(*value)); }

bool SerialBufferReader::ReadInt64(int64_t* value) { return ReadFixed(value, sizeof(*value)); }

bool SerialBufferReader::ReadBytes(StringSpan* bytes) {
  int32_t length = 0;
  if (!ReadInt(&length)) return false;
  if (length < 0) return false;
  const size_t count = static_cast<size_t>(length);
  // Comparing against the remaining bytes, rather than adding count to read_index_, keeps a length
  // near 2^31 from wrapping the check.
  if (count > remaining()) {
    read_index_ = end_index_;
    return false;
  }
  *bytes = StringSpan(payload_ + read_index_, count);
  // The padding of the last field may be cut off by the payload's end.
  read_index_ += std::min(RoundUp(count, kFieldAlignment), remaining());
  return true;
}

bool SerialBufferReader::ReadFixed(void* value, size_t size) {
  if (payload_ == nullptr) return false;
  if (remaining() < size) {
    read_index_ = end_index_;
    return false;
  }
  std::memcpy(value, payload_ + read_index_, size);
  read_index_ += size;
  return true;
}

}  // namespace base
