/*
 * Tests Channel::Message framing and a channel's read path without a peer process. The message
 * tests check header layout, handle entries, payload growth and the size bounds by reading raw
 * frame bytes through HeaderOf and EntryAt, which read the 16-byte header and the 4-byte entries
 * after it. The Deserialize cases run hand-built frames from NormalFrame and LegacyFrame, with
 * handles given by GivenEvent, and check which are accepted. FedChannelTest builds an unstarted
 * channel on one end of a fresh PlatformChannel and pushes bytes through FeedForTesting, checking
 * the hint it returns of how many bytes the next read should ask for.
 */
#include "quib/core/channel.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"
#include "quib/core/channel_test_support.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

uint32_t EntryAt(const Channel::Message& message, size_t index) {
  uint32_t value;
  // Entries start right after the 16-byte header: index 2 reads bytes 24 to 27.
  std::memcpy(&value, static_cast<const char*>(message.data()) + 16 + 4 * index, sizeof(value));
  return value;
}

const internal::FrameHeader& HeaderOf(const Channel::Message& message) {
  // The header sits at the very start of the message's data.
  return *static_cast<const internal::FrameHeader*>(message.data());
}

TEST(ChannelMessageTest, CreateLaysOutHeaderAndEntries) {
  const struct {
    size_t payload;
    size_t max_handles;
    size_t header;
  } kCases[] = {{5, 0, 16}, {0, 0, 16}, {5, 1, 24}, {5, 2, 24}, {5, 3, 32}, {100, 64, 272}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.payload << " bytes, " << c.max_handles << " handles");
    Channel::MessagePtr message = Channel::Message::Create(c.payload, c.max_handles);
    ASSERT_TRUE(message);
    const internal::FrameHeader& header = HeaderOf(*message);
    EXPECT_EQ(header.num_bytes, c.header + c.payload);
    EXPECT_EQ(header.num_header_bytes, c.header);
    EXPECT_EQ(header.message_type, 1);
    EXPECT_EQ(header.num_handles, 0);
    EXPECT_EQ(message->data_num_bytes(), c.header + c.payload);
    EXPECT_EQ(message->payload_size(), c.payload);
    // Create reserves exactly the payload size as capacity.
    EXPECT_EQ(message->capacity(), c.payload);
    EXPECT_EQ(static_cast<const char*>(message->payload()),
              static_cast<const char*>(message->data()) + c.header);
    // Reserved entries hold 0xFFFFFFFF until handles are set.
    for (size_t i = 0; i < c.max_handles; ++i) EXPECT_EQ(EntryAt(*message, i), 0xFFFFFFFFu);
    // Padding after the entries is zero.
    for (size_t i = c.max_handles; i < (c.header - 16) / 4; ++i)
      EXPECT_EQ(EntryAt(*message, i), 0u);
  }
  // Capacity 64 with an 8-byte payload: capacity may exceed the payload size.
  Channel::MessagePtr roomy = Channel::Message::CreateWithCapacity(64, 8, 0);
  EXPECT_EQ(roomy->payload_size(), 8u);
  EXPECT_EQ(roomy->capacity(), 64u);
}

TEST(ChannelMessageTest, SetHandlesWritesValuesAndZeroesTheRest) {
  Channel::MessagePtr message = Channel::Message::Create(4, 3);
  base::OwnedHandle event = test::MakeEvent();
  // The expected entry is the handle's value cut to 32 bits, as Give builds them.
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event.get()));
  std::vector<PlatformHandle> handles;
  handles.emplace_back(std::move(event));
  message->SetHandles(std::move(handles));
  // num_handles counts attached handles, not reserved entries: 1 of 3.
  EXPECT_EQ(HeaderOf(*message).num_handles, 1);
  EXPECT_TRUE(message->has_handles());
  EXPECT_EQ(message->NumHandlesForTransit(), 1u);
  EXPECT_EQ(EntryAt(*message, 0), value);
  // Reserved entries past the attached handles become 0 instead of keeping 0xFFFFFFFF.
  EXPECT_EQ(EntryAt(*message, 1), 0u);
  EXPECT_EQ(EntryAt(*message, 2), 0u);
  std::vector<PlatformHandleInTransit> taken = message->TakeHandles();
  ASSERT_EQ(taken.size(), 1u);
  // TakeHandles empties the list of handles to transmit.
  EXPECT_EQ(message->NumHandlesForTransit(), 0u);
  // The frame keeps its entries.
  EXPECT_EQ(EntryAt(*message, 0), value);
}

// Attaches `count` fresh events to a message that reserved `max_handles`.
void AttachEvents(size_t max_handles, size_t count) {
  Channel::MessagePtr message = Channel::Message::Create(4, max_handles);
  std::vector<PlatformHandle> handles;
  for (size_t i = 0; i < count; ++i) handles.emplace_back(test::MakeEvent());
  message->SetHandles(std::move(handles));
}

TEST(ChannelMessageDeathTest, MoreHandlesThanReservedIsFatal) {
  // Attaching more handles than were reserved traps instead of failing softly, also when none were
  // reserved.
  EXPECT_TRAP(AttachEvents(1, 2));
  EXPECT_TRAP(AttachEvents(0, 1));
}

TEST(ChannelMessageTest, ExtendPayloadGrowsByHalfAndKeepsTheFrame) {
  Channel::MessagePtr message = Channel::Message::Create(10, 2);
  std::memcpy(message->mutable_payload(), "0123456789", 10);
  std::vector<PlatformHandle> handles;
  handles.emplace_back(test::MakeEvent());
  message->SetHandles(std::move(handles));
  const uint32_t entry = EntryAt(*message, 0);

  ASSERT_TRUE(message->ExtendPayload(12));
  // 12 fits within 1.5 times the old capacity of 10, so the capacity becomes 15; the two entries
  // keep the header at 24 bytes.
  EXPECT_EQ(message->capacity(), 15u);
  EXPECT_EQ(message->payload_size(), 12u);
  EXPECT_EQ(HeaderOf(*message).num_bytes, 24u + 12u);
  EXPECT_EQ(std::string(static_cast<const char*>(message->payload()), 10), "0123456789");
  EXPECT_EQ(EntryAt(*message, 0), entry);
  // Within the capacity nothing moves.
  const void* data = message->data();
  ASSERT_TRUE(message->ExtendPayload(15));
  // Growing to exactly the capacity keeps the buffer at the same address.
  EXPECT_EQ(message->data(), data);
  // Past 1.5x the new size itself is the capacity.
  ASSERT_TRUE(message->ExtendPayload(100));
  EXPECT_EQ(message->capacity(), 100u);
  EXPECT_EQ(HeaderOf(*message).num_bytes, 124u);
}

// Larger than any frame this system sends, yet small enough that a build
// without the bound allocates it and fails the checks below instead of
// running out of memory.
constexpr size_t kOverTheBound = size_t{300} << 20;
// Keeps the test meaningful: it fails to compile if the bound ever reaches kOverTheBound.
static_assert(Channel::Message::kMaxFrameBytes < kOverTheBound);

TEST(ChannelMessageTest, FrameOverFourGibibytesFailsInsteadOfWrapping) {
  // Past the bound first: only a build that keeps it gets to sizes whose
  // 32-bit count would wrap, so none tries to allocate 4 GiB.
  ASSERT_EQ(Channel::Message::Create(kOverTheBound, 0), nullptr);
  ASSERT_EQ(Channel::Message::Create(kOverTheBound, 2), nullptr);
  ASSERT_EQ(Channel::Message::CreateWithCapacity(16, kOverTheBound, 0), nullptr);
  Channel::MessagePtr message = Channel::Message::Create(8, 0);
  ASSERT_FALSE(message->ExtendPayload(kOverTheBound));
  // A failed extension leaves num_bytes and the payload size as they were.
  EXPECT_EQ(HeaderOf(*message).num_bytes, 24u);
  EXPECT_EQ(message->payload_size(), 8u);

  // 16 header bytes + this payload is 2^32: num_bytes would read 0.
  constexpr size_t kWrapping = size_t{UINT32_MAX} - 16 + 1;
  EXPECT_EQ(Channel::Message::Create(kWrapping, 0), nullptr);
  // Two entries make the header 24 bytes, so kWrapping - 8 again totals 2^32.
  EXPECT_EQ(Channel::Message::Create(kWrapping - 8, 2), nullptr);
  EXPECT_EQ(Channel::Message::CreateWithCapacity(16, kWrapping, 0), nullptr);
  EXPECT_FALSE(message->ExtendPayload(kWrapping));
  EXPECT_EQ(HeaderOf(*message).num_bytes, 24u);
}

TEST(ChannelMessageTest, FramesUpToTheBoundAreBuiltAndNoLarger) {
  constexpr size_t kMax = Channel::Message::kMaxFrameBytes;
  // The bound is on the whole frame: header and entries count.
  EXPECT_EQ(Channel::Message::Create(kMax - 16 + 1, 0), nullptr);
  // One entry makes the header 24 bytes, so this frame too is one byte over.
  EXPECT_EQ(Channel::Message::Create(kMax - 24 + 1, 1), nullptr);
  Channel::MessagePtr message = Channel::Message::Create(0, 0);
  EXPECT_FALSE(message->ExtendPayload(kMax - 16 + 1));
  // A roomy capacity is cut to what the bound leaves.
  Channel::MessagePtr roomy = Channel::Message::CreateWithCapacity(SIZE_MAX / 2, 8, 0);
  ASSERT_TRUE(roomy);
  EXPECT_EQ(roomy->capacity(), kMax - 16);
}

TEST(ChannelMessageTest, DeserializeCases) {
  // own is a handle of this process that stays open until a deserialized frame takes it, as the
  // "own handle" case does.
  const uint32_t own = test::GivenEvent();
  const std::vector<uint32_t> kEntries64(64, 0);
  const std::vector<uint32_t> kEntries66(66, 0);
  const struct {
    const char* name;
    std::string frame;
    ChannelHandlePolicy policy;
    bool accepted;
    std::string payload;
    size_t handles;
  } kCases[] = {
      {"normal", test::NormalFrame("hello"), ChannelHandlePolicy::kRejectHandles, true, "hello", 0},
      {"legacy empty", test::LegacyFrame(""), ChannelHandlePolicy::kRejectHandles, true, "", 0},
      {"legacy", test::LegacyFrame("abc"), ChannelHandlePolicy::kRejectHandles, true, "abc", 0},
      {"64 entries", test::NormalFrame("x", kEntries64), ChannelHandlePolicy::kRejectHandles, true,
       "x", 0},
      {"own handle", test::NormalFrame("h", {own}, 1), ChannelHandlePolicy::kAcceptHandles, true,
       "h", 1},
      {"too short", std::string("\x07\0\0\0\0\0\0", 7), ChannelHandlePolicy::kRejectHandles, false,
       "", 0},
      {"header 20", test::NormalFrame(std::string(4, '\0') + "abcd", {}, 0, 1, 24, 20),
       ChannelHandlePolicy::kRejectHandles, false, "", 0},
      {"header 12", test::NormalFrame("abcd", {}, 0, 1, 20, 12),
       ChannelHandlePolicy::kRejectHandles, false, "", 0},
      {"header past the end", test::NormalFrame("", {}, 0, 1, 16, 24),
       ChannelHandlePolicy::kRejectHandles, false, "", 0},
      {"66 entries", test::NormalFrame("x", kEntries66), ChannelHandlePolicy::kRejectHandles, false,
       "", 0},
      {"more handles than entries", test::NormalFrame("x", {own, own}, 3),
       ChannelHandlePolicy::kAcceptHandles, false, "", 0},
      {"handles rejected", test::NormalFrame("x", {own}, 1), ChannelHandlePolicy::kRejectHandles,
       false, "", 0},
      {"pseudo entry", test::NormalFrame("x", {0xFFFFFFFF}, 1), ChannelHandlePolicy::kAcceptHandles,
       false, "", 0},
      {"pseudo entry F4", test::NormalFrame("x", {0xFFFFFFF4}, 1),
       ChannelHandlePolicy::kAcceptHandles, false, "", 0},
      {"legacy with handles", test::LegacyFrame("x", 1), ChannelHandlePolicy::kAcceptHandles, false,
       "", 0},
      {"entry naming nothing", test::NormalFrame("x", {test::kNamesNothing}, 1),
       ChannelHandlePolicy::kAcceptHandles, false, "", 0},
      {"zero entry", test::NormalFrame("x", {0}, 1), ChannelHandlePolicy::kAcceptHandles, false, "",
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Channel::MessagePtr message =
        Channel::Message::Deserialize(c.frame.data(), c.frame.size(), c.policy);
    ASSERT_EQ(message != nullptr, c.accepted);
    if (!message) continue;
    // An accepted frame keeps all of its bytes.
    EXPECT_EQ(message->data_num_bytes(), c.frame.size());
    EXPECT_EQ(std::string(static_cast<const char*>(message->payload()), message->payload_size()),
              c.payload);
    std::vector<PlatformHandleInTransit> handles = message->TakeHandles();
    EXPECT_EQ(handles.size(), c.handles);
    // Each handle taken out of an accepted frame must be open.
    for (PlatformHandleInTransit& handle : handles) EXPECT_TRUE(handle.handle().is_valid());
  }
  // A size that disagrees with num_bytes.
  const std::string frame = test::NormalFrame("hello");
  // The size given is one byte short of what num_bytes says.
  EXPECT_EQ(Channel::Message::Deserialize(frame.data(), frame.size() - 1,
                                          ChannelHandlePolicy::kRejectHandles),
            nullptr);
}

// An unstarted channel over a fresh pipe, fed bytes directly.
class FedChannelTest : public testing::Test {
 protected:
  base::RefPtr<Channel> MakeChannel(ChannelHandlePolicy policy) {
    PlatformChannel pipe;
    // Only the local endpoint is kept; the channel is never started, so bytes reach it only
    // through FeedForTesting.
    return Channel::Create(&delegate_, ConnectionParams(pipe.TakeLocalEndpoint()), policy,
                           io_thread_.task_runner());
  }
  void ShutDown(const base::RefPtr<Channel>& channel) {
    channel->ShutDown();
    // Flushing lets the shutdown's work posted to the I/O thread finish before the test goes on.
    io_thread_.Flush();
  }

  test::IOThread io_thread_;
  test::RecordingDelegate delegate_;
};

TEST_F(FedChannelTest, PartialFrameAsksForExactlyTheMissingBytes) {
  base::RefPtr<Channel> channel = MakeChannel(ChannelHandlePolicy::kRejectHandles);
  // The first frame is 16 + 3 = 19 bytes, the second 16 + 40 = 56, 75 in all; 30 bytes deliver the
  // first and 11 bytes of the second.
  const std::string stream = test::NormalFrame("one") + test::NormalFrame(std::string(40, 'b'));
  size_t hint = 0;
  ASSERT_TRUE(channel->FeedForTesting(stream.data(), 30, &hint));
  EXPECT_EQ(delegate_.message_count(), 1u);
  // 75 - 30 = 45: the hint asks for exactly the missing bytes of the second frame.
  EXPECT_EQ(hint, stream.size() - 30);
  ASSERT_TRUE(channel->FeedForTesting(stream.data() + 30, stream.size() - 30, &hint));
  EXPECT_EQ(delegate_.message_count(), 2u);
  // Nothing pending: the next read takes the default size.
  EXPECT_EQ(hint, 0u);
  ShutDown(channel);
}

TEST_F(FedChannelTest, HeaderAloneReservesAtMostOneMebibyte) {
  base::RefPtr<Channel> channel = MakeChannel(ChannelHandlePolicy::kRejectHandles);
  // A lone 16-byte header claiming a frame of kMaxFrameBytes, with nothing after it.
  const std::string header =
      test::NormalFrame("", {}, 0, 1, static_cast<uint32_t>(Channel::Message::kMaxFrameBytes), 16);
  size_t hint = 0;
  ASSERT_TRUE(channel->FeedForTesting(header.data(), header.size(), &hint));
  // The hint is capped at 1 MiB however large the claimed frame is.
  EXPECT_EQ(hint, size_t{1} << 20);
  // The next read's buffer follows the capped hint.
  ASSERT_TRUE(channel->FeedForTesting("", 0, &hint));
  size_t reserved = 0;
  // The buffer size is read on the I/O thread, and RunAndWait returns only once it has been
  // stored.
  io_thread_.RunAndWait(
      base::BindOnce([](Channel* channel,
                        size_t* reserved) { *reserved = channel->read_buffer_size_for_testing(); },
                     channel.get(), &reserved));
  // At most 4096 bytes of slack above the 1 MiB hint.
  EXPECT_LE(reserved, (size_t{1} << 20) + 4096);
  EXPECT_EQ(delegate_.message_count(), 0u);
  ShutDown(channel);
}

}  // namespace
}  // namespace quib
