/*
 * Checks the exact byte layout the writer produces, the steps by which its capacity grows, round
 * trips through the reader, how views derive their header and reject malformed bytes, where the
 * reader stops after failed reads, and that misuse traps. ByteBuilder assembles raw
 * header-plus-payload bytes for the view tests, and PayloadOf turns a payload into a string for
 * exact comparison.
 */
#include "base/containers/serial_buffer.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Builds raw bytes for views: little-endian int32 words and raw bytes.
class ByteBuilder {
 public:
  ByteBuilder& Int(int32_t value) {
    // Copies the int's bytes in host order, the same order the buffer uses for its size field and
    // fields.
    const char* bytes = reinterpret_cast<const char*>(&value);
    bytes_.insert(bytes_.end(), bytes, bytes + sizeof(value));
    return *this;
  }
  ByteBuilder& Bytes(const std::string& text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  const std::vector<char>& bytes() const { return bytes_; }

 private:
  std::vector<char> bytes_;
};

// Copies exactly payload_size bytes, so embedded zeros and padding take part in the comparison.
std::string PayloadOf(const SerialBuffer& buffer) {
  return std::string(buffer.payload(), buffer.payload_size());
}

TEST(SerialBufferTest, NewBufferIsEmpty) {
  SerialBuffer buffer;
  EXPECT_FALSE(buffer.IsView());
  EXPECT_EQ(4u, buffer.header_size());
  EXPECT_EQ(64u, buffer.capacity());
  EXPECT_EQ(0u, buffer.payload_size());
  EXPECT_EQ(4u, buffer.size());
  // Starts at 1 so the check can only pass on the zero the constructor wrote.
  uint32_t header_field = 1;
  std::memcpy(&header_field, buffer.data(), sizeof(header_field));
  EXPECT_EQ(0u, header_field);
}

TEST(SerialBufferTest, FieldLayout) {
  SerialBuffer buffer;
  buffer.WriteInt(-2);
  buffer.WriteUint64(0x0102030405060708u);
  buffer.WriteBytes("hello");
  buffer.WriteBytes("");
  buffer.WriteBytes("abcd");
  // The layout adds up as 4 for the int, 8 for the uint64, 4 + 5 + 3 padding for "hello", 4 for
  // the empty field's length alone and 4 + 4 for "abcd": 36 bytes, and 40 with the 4-byte header.
  const std::string expected = std::string("\xFE\xFF\xFF\xFF", 4) +
                               std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) +
                               std::string("\x05\0\0\0hello\0\0\0", 12) +
                               std::string("\0\0\0\0", 4) + std::string("\x04\0\0\0abcd", 8);
  EXPECT_EQ(expected, PayloadOf(buffer));
  EXPECT_EQ(36u, buffer.payload_size());

  // The header carries the payload size.
  uint32_t header_field = 0;
  std::memcpy(&header_field, buffer.data(), sizeof(header_field));
  EXPECT_EQ(36u, header_field);
  EXPECT_EQ(40u, buffer.size());
}

TEST(SerialBufferTest, GrowthSequence) {
  SerialBuffer buffer;
  // Sixteen ints fill the initial 64 bytes exactly, so the seventeenth needs 68 and doubles the
  // capacity to 128.
  for (int i = 0; i < 16; ++i) buffer.WriteInt(i);
  EXPECT_EQ(64u, buffer.capacity());
  buffer.WriteInt(16);  // The seventeenth.
  EXPECT_EQ(128u, buffer.capacity());

  std::vector<size_t> capacities;
  // Stops once capacity reaches 32704; the steps past 4096 show the page rounding rather than
  // plain doubling.
  for (int32_t i = 17; buffer.capacity() < 32704; ++i) {
    const size_t before = buffer.capacity();
    buffer.WriteInt(i);
    if (buffer.capacity() != before) capacities.push_back(buffer.capacity());
  }
  EXPECT_EQ((std::vector<size_t>{256, 512, 1024, 2048, 4096, 8128, 16320, 32704}), capacities);

  // Every value survived the reallocations.
  SerialBufferReader reader(buffer);
  // The values written count up from 0, so the i-th read must return i.
  for (int32_t i = 0; i < static_cast<int32_t>(buffer.payload_size() / 4); ++i) {
    int32_t value = -1;
    ASSERT_TRUE(reader.ReadInt(&value));
    ASSERT_EQ(i, value);
  }
}

TEST(SerialBufferTest, LargeFieldGrowsToFit) {
  SerialBuffer buffer;
  // The length takes 4 bytes and the text 300, already a multiple of 4; doubling 64 gives only
  // 128, so the capacity becomes 304 rounded up to 64, which is 320.
  buffer.WriteBytes(std::string(300, 'x'));  // Needs 304: more than double.
  EXPECT_EQ(320u, buffer.capacity());
  EXPECT_EQ(304u, buffer.payload_size());
}

TEST(SerialBufferTest, RoundTrip) {
  SerialBuffer buffer;
  buffer.WriteInt(std::numeric_limits<int32_t>::min());
  buffer.WriteUint64(~uint64_t{0});
  buffer.WriteBytes("abc");
  buffer.WriteBytes(std::string("\0\xFF", 2));
  buffer.WriteInt(99);

  SerialBufferReader reader(buffer);
  int32_t first = 0;
  int64_t second = 0;
  StringSpan third, fourth;
  int32_t fifth = 0;
  ASSERT_TRUE(reader.ReadInt(&first));
  ASSERT_TRUE(reader.ReadInt64(&second));
  ASSERT_TRUE(reader.ReadBytes(&third));
  ASSERT_TRUE(reader.ReadBytes(&fourth));
  ASSERT_TRUE(reader.ReadInt(&fifth));
  EXPECT_EQ(std::numeric_limits<int32_t>::min(), first);
  // The all-ones uint64 read back as int64 is -1.
  EXPECT_EQ(-1, second);
  EXPECT_EQ("abc", third.ToString());
  EXPECT_EQ(std::string("\0\xFF", 2), fourth.ToString());
  EXPECT_EQ(99, fifth);
  // A reader that consumed every field sits at the end, so one more read fails.
  EXPECT_EQ(reader.end_index(), reader.read_index());
  EXPECT_FALSE(reader.ReadInt(&fifth));
}

TEST(SerialBufferTest, ViewOfAnOwnedBufferReadsTheSameFields) {
  SerialBuffer buffer;
  buffer.WriteInt(5);
  buffer.WriteBytes("xyz");
  const SerialBuffer view(buffer.data(), buffer.size());
  EXPECT_TRUE(view.IsView());
  EXPECT_EQ(4u, view.header_size());
  EXPECT_EQ(buffer.payload_size(), view.payload_size());

  SerialBufferReader reader(view);
  int32_t number = 0;
  StringSpan text;
  ASSERT_TRUE(reader.ReadInt(&number));
  ASSERT_TRUE(reader.ReadBytes(&text));
  EXPECT_EQ(5, number);
  EXPECT_EQ("xyz", text.ToString());
  // The span points into the viewed storage.
  EXPECT_EQ(static_cast<const char*>(buffer.data()) + 12, text.data());
}

TEST(SerialBufferTest, ViewDerivesItsHeaderSize) {
  // 8 bytes whose payload size says 4: a 4-byte header and a 4-byte payload.
  const ByteBuilder small = ByteBuilder().Int(4).Int(77);
  const SerialBuffer view(small.bytes().data(), small.bytes().size());
  EXPECT_EQ(4u, view.header_size());
  EXPECT_EQ(4u, view.payload_size());
  SerialBufferReader reader(view);
  int32_t value = 0;
  ASSERT_TRUE(reader.ReadInt(&value));
  EXPECT_EQ(77, value);

  // A longer header is skipped.
  const ByteBuilder long_header = ByteBuilder().Int(4).Int(-1).Int(-1).Int(88);
  const SerialBuffer long_view(long_header.bytes().data(), long_header.bytes().size());
  EXPECT_EQ(12u, long_view.header_size());
  SerialBufferReader long_reader(long_view);
  ASSERT_TRUE(long_reader.ReadInt(&value));
  EXPECT_EQ(88, value);
}

TEST(SerialBufferTest, InvalidViewsReadNothing) {
  struct Case {
    const char* name;
    std::vector<char> bytes;
  };
  // Each case fails a different constructor check: 8 bytes claiming a 9-byte payload, a 6-byte
  // buffer leaving a 2-byte header, a header of 0 bytes, fewer bytes than the size field, and no
  // bytes at all.
  const Case kCases[] = {
      {"payload larger than size", ByteBuilder().Int(9).Int(1).bytes()},
      {"header of 2 bytes", ByteBuilder().Int(4).Bytes("ab").bytes()},
      {"no room for a header", ByteBuilder().Int(8).Int(1).bytes()},
      {"shorter than a size field", ByteBuilder().Bytes("abc").bytes()},
      {"empty", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const SerialBuffer view(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(nullptr, view.data());
    EXPECT_EQ(nullptr, view.payload());
    EXPECT_EQ(0u, view.header_size());
    EXPECT_EQ(0u, view.payload_size());
    SerialBufferReader reader(view);
    int32_t value = 0;
    StringSpan bytes;
    EXPECT_FALSE(reader.ReadInt(&value));
    EXPECT_FALSE(reader.ReadBytes(&bytes));
    EXPECT_EQ(0u, reader.end_index());
  }
  // A null pointer is refused whatever size accompanies it.
  const SerialBuffer null_view(nullptr, 16);
  EXPECT_EQ(nullptr, null_view.data());
}

TEST(SerialBufferReaderTest, FailedFixedReadsMoveToTheEnd) {
  // A 7-byte payload: one int32, then 3 bytes.
  const ByteBuilder bytes = ByteBuilder().Int(7).Int(1).Bytes("xyz");
  const SerialBuffer view(bytes.bytes().data(), bytes.bytes().size());
  SerialBufferReader reader(view);
  int32_t value = 0;
  ASSERT_TRUE(reader.ReadInt(&value));
  EXPECT_EQ(4u, reader.read_index());
  // After the first int only 3 bytes remain, fewer than 4, so the read fails and jumps to the end
  // at 7.
  EXPECT_FALSE(reader.ReadInt(&value));
  EXPECT_EQ(7u, reader.read_index());
  EXPECT_EQ(7u, reader.end_index());

  SerialBufferReader wide_reader(view);
  int64_t wide = 0;
  EXPECT_FALSE(wide_reader.ReadInt64(&wide));  // 7 bytes left, 8 needed.
  EXPECT_EQ(7u, wide_reader.read_index());
  EXPECT_FALSE(wide_reader.ReadInt(&value));  // Every later read fails too.
}

TEST(SerialBufferReaderTest, ReadBytesFailures) {
  {
    // A negative length stops just past the length field.
    SerialBuffer buffer;
    // The -1 length is read successfully and only then rejected, so the int after it stays
    // readable.
    buffer.WriteInt(-1);
    buffer.WriteInt(42);
    SerialBufferReader reader(buffer);
    StringSpan bytes;
    EXPECT_FALSE(reader.ReadBytes(&bytes));
    EXPECT_EQ(4u, reader.read_index());
    int32_t value = 0;
    ASSERT_TRUE(reader.ReadInt(&value));
    EXPECT_EQ(42, value);
  }
  {
    // A length beyond the payload moves to the end.
    SerialBuffer buffer;
    // Length 5 with only 4 bytes after it: the read fails and the reader jumps to the end at 8.
    buffer.WriteInt(5);
    buffer.WriteInt(0);
    SerialBufferReader reader(buffer);
    StringSpan bytes;
    EXPECT_FALSE(reader.ReadBytes(&bytes));
    EXPECT_EQ(8u, reader.read_index());
  }
  {
    // The largest length must not wrap the bounds check.
    SerialBuffer buffer;
    // After the length field 0 bytes remain, so 2^31 - 1 fails the remaining-bytes comparison and
    // the reader ends at 4.
    buffer.WriteInt(std::numeric_limits<int32_t>::max());
    SerialBufferReader reader(buffer);
    StringSpan bytes;
    EXPECT_FALSE(reader.ReadBytes(&bytes));
    EXPECT_EQ(4u, reader.read_index());
    EXPECT_EQ(4u, reader.end_index());
  }
  {
    // Fewer than 4 bytes for the length.
    const ByteBuilder raw = ByteBuilder().Int(2).Bytes("ab");
    const SerialBuffer view(raw.bytes().data(), raw.bytes().size());
    SerialBufferReader reader(view);
    StringSpan bytes;
    EXPECT_FALSE(reader.ReadBytes(&bytes));
    EXPECT_EQ(2u, reader.read_index());
  }
}

TEST(SerialBufferReaderTest, ReadBytesPaddingStopsAtTheEnd) {
  // A 5-byte field that ends the payload without its padding.
  const ByteBuilder raw = ByteBuilder().Int(9).Int(5).Bytes("hello");
  const SerialBuffer view(raw.bytes().data(), raw.bytes().size());
  SerialBufferReader reader(view);
  StringSpan bytes;
  ASSERT_TRUE(reader.ReadBytes(&bytes));
  EXPECT_EQ("hello", bytes.ToString());
  EXPECT_EQ(9u, reader.read_index());
  EXPECT_EQ(9u, reader.end_index());
}

TEST(SerialBufferDeathTest, MisuseTraps) {
  // A valid 4-byte header and 4-byte payload, so only the view check stops the write.
  const ByteBuilder raw = ByteBuilder().Int(4).Int(1);
  SerialBuffer view(raw.bytes().data(), raw.bytes().size());
  EXPECT_TRAP(view.WriteInt(1));  // Views are read-only.
  // An invalid view still carries the view marker, so writing to it traps as well.
  SerialBuffer invalid_view(nullptr, 0);
  EXPECT_TRAP(invalid_view.WriteUint64(1));

  SerialBuffer buffer;
  const char byte = 0;
  // Only the length is checked before anything is read.
  EXPECT_TRAP(buffer.WriteBytes(StringSpan(&byte, uint64_t{1} << 31)));
}

}  // namespace
}  // namespace base
