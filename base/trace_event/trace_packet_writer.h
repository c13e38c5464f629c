// A minimal writer of trace packets in the published protobuf wire format:
// varint fields and length-delimited fields (texts and nested messages).

#ifndef BASE_TRACE_EVENT_TRACE_PACKET_WRITER_H_
#define BASE_TRACE_EVENT_TRACE_PACKET_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

class TracePacketWriter {
 public:
  TracePacketWriter();
  TracePacketWriter(const TracePacketWriter&) = delete;
  TracePacketWriter& operator=(const TracePacketWriter&) = delete;
  ~TracePacketWriter();

  void AppendVarInt(uint32_t field, uint64_t value);
  void AppendBytes(uint32_t field, std::string_view bytes);
  // Appends `nested` as a length-delimited field.
  void AppendNested(uint32_t field, const TracePacketWriter& nested);

  // The bytes written so far.
  const std::string& bytes() const { return bytes_; }

 private:
  void AppendRawVarInt(uint64_t value);

  std::string bytes_;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_PACKET_WRITER_H_
