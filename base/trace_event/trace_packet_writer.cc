/*
 * Appends protobuf wire-format fields to one string: each field is a varint key (the field number
 * shifted left three, or-ed with the wire type) followed by its value.
 */
#include "base/trace_event/trace_packet_writer.h"

namespace base {
namespace {

constexpr uint32_t kWireVarInt = 0;
constexpr uint32_t kWireLengthDelimited = 2;

}  // namespace

TracePacketWriter::TracePacketWriter() = default;
TracePacketWriter::~TracePacketWriter() = default;

void TracePacketWriter::AppendRawVarInt(uint64_t value) {
  // Seven bits per byte, low bits first, with the high bit set on every byte but the last: 300
  // gives 0xAC 0x02.
  while (value >= 0x80) {
    bytes_.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  bytes_.push_back(static_cast<char>(value));
}

void TracePacketWriter::AppendVarInt(uint32_t field, uint64_t value) {
  AppendRawVarInt((uint64_t{field} << 3) | kWireVarInt);
  AppendRawVarInt(value);
}

void TracePacketWriter::AppendBytes(uint32_t field, std::string_view bytes) {
  AppendRawVarInt((uint64_t{field} << 3) | kWireLengthDelimited);
  AppendRawVarInt(bytes.size());
  bytes_.append(bytes);
}

void TracePacketWriter::AppendNested(uint32_t field, const TracePacketWriter& nested) {
  AppendBytes(field, nested.bytes());
}

}  // namespace base
