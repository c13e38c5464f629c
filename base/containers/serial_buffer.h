// A growable byte buffer of 4-byte aligned fields, and its reader.
//
// The storage starts with a header whose first field is the payload size
// (uint32); the payload follows. Every field starts at a multiple of 4 from
// the payload start: an int32 takes 4 bytes, a uint64 8, a byte field an
// int32 length, the bytes and zero padding to the next multiple of 4, all in
// the machine's (little-endian) order. The metrics code serialises
// histograms and field-trial state this way.
//
//   SerialBuffer buffer;
//   buffer.WriteInt(7);
//   buffer.WriteBytes("name");
//   SerialBufferReader reader(buffer);
//   int32_t number;
//   StringSpan name;
//   bool ok = reader.ReadInt(&number) && reader.ReadBytes(&name);

#ifndef BASE_CONTAINERS_SERIAL_BUFFER_H_
#define BASE_CONTAINERS_SERIAL_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "base/strings/string_span.h"

namespace base {

class SerialBuffer {
 public:
  // An owned buffer with a 4-byte header and an empty payload.
  SerialBuffer();

  // A read-only view of `size` bytes at `data` that hold a header and a
  // payload, which must outlive the view. The header's size is what the
  // payload size field leaves of `size`; a view whose header size would be
  // 0 or not a multiple of 4 is invalid and holds no payload. A view must
  // never be written (writes trap).
  SerialBuffer(const void* data, size_t size);

  SerialBuffer(const SerialBuffer&) = delete;
  SerialBuffer& operator=(const SerialBuffer&) = delete;
  virtual ~SerialBuffer();

  // Append one field. Traps when the payload would outgrow its uint32 size
  // field or the storage cannot grow.
  void WriteInt(int32_t value);
  void WriteUint64(uint64_t value);
  // Traps when `bytes` is longer than 2^31 - 1.
  void WriteBytes(StringSpan bytes);

  // The header and payload together; null and 0 for an invalid view.
  const void* data() const { return storage_; }
  size_t size() const { return header_size_ + payload_size(); }

  // The payload; null for an invalid view.
  const char* payload() const { return storage_ ? storage_ + header_size_ : nullptr; }
  uint32_t payload_size() const;
  size_t header_size() const { return header_size_; }
  // Payload bytes available before the storage must grow.
  size_t capacity() const { return capacity_; }
  bool IsView() const { return capacity_ == kViewCapacity; }

 private:
  // Marks a view: its storage belongs to someone else.
  static constexpr size_t kViewCapacity = ~size_t{0};

  // Makes room for a field of `field_size` bytes (a multiple of 4) at the
  // end of the payload, counts it in the payload size and returns where it
  // starts.
  char* AppendField(size_t field_size);
  void Grow(size_t needed);

  char* storage_ = nullptr;
  size_t header_size_ = 0;
  size_t capacity_ = 0;
  size_t write_offset_ = 0;
};

// Reads the fields of a `SerialBuffer`'s payload from its start. Every read
// is bounds-checked; a failed fixed-size or short read leaves the reader at
// the end, so later reads fail too. Valid while the buffer lives unwritten.
class SerialBufferReader {
 public:
  explicit SerialBufferReader(const SerialBuffer& buffer);

  bool ReadInt(int32_t* value);
  bool ReadInt64(int64_t* value);
  // Reads a byte field; `bytes` then points into the buffer. A negative
  // length fails with the reader just past the length field.
  bool ReadBytes(StringSpan* bytes);

  size_t read_index() const { return read_index_; }
  size_t end_index() const { return end_index_; }

 private:
  bool ReadFixed(void* value, size_t size);
  size_t remaining() const { return end_index_ - read_index_; }

  const char* payload_;
  size_t read_index_ = 0;
  size_t end_index_;
};

}  // namespace base

#endif  // BASE_CONTAINERS_SERIAL_BUFFER_H_
