#include "quib/core/node_channel.h"

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace quib {
namespace {

uint32_t TypeOf(const Channel::Message& message) {
  uint32_t type;
  std::memcpy(&type, message.payload(), sizeof(type));
  return type;
}

TEST(NodeChannelEventMessageTest, CreateWritesTheHeaderBeforeTheRoom) {
  const struct {
    size_t capacity;
    size_t payload;
    size_t handles;
    size_t expected_capacity;
  } kCases[] = {
      {0, 0, 0, 8}, {0, 20, 0, 28}, {100, 20, 2, 100}, {28, 20, 1, 28}, {27, 20, 0, 28},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.payload << "/" << c.handles);
    void* room = nullptr;
    Channel::MessagePtr message =
        NodeChannel::CreateEventMessage(c.capacity, c.payload, c.handles, &room);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload_size(), c.payload + 8);
    EXPECT_EQ(message->capacity(), c.expected_capacity);
    EXPECT_EQ(message->max_handles(), c.handles);
    EXPECT_EQ(TypeOf(*message), 5u);
    uint32_t padding;
    std::memcpy(&padding, static_cast<const char*>(message->payload()) + 4, sizeof(padding));
    EXPECT_EQ(padding, 0u);
    EXPECT_EQ(room, static_cast<char*>(message->mutable_payload()) + 8);

    void* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(NodeChannel::GetEventMessageData(*message, &data, &size));
    EXPECT_EQ(data, room);
    EXPECT_EQ(size, c.payload);
  }
}

TEST(NodeChannelEventMessageTest, DataSurvivesPayloadGrowth) {
  void* room = nullptr;
  Channel::MessagePtr message = NodeChannel::CreateEventMessage(0, 4, 0, &room);
  ASSERT_TRUE(message);
  std::memcpy(room, "abcd", 4);
  ASSERT_TRUE(message->ExtendPayload(8 + 4000));
  void* data = nullptr;
  size_t size = 0;
  ASSERT_TRUE(NodeChannel::GetEventMessageData(*message, &data, &size));
  EXPECT_EQ(size, 4000u);
  EXPECT_EQ(std::string(static_cast<char*>(data), 4), "abcd");
  EXPECT_EQ(TypeOf(*message), 5u);
}

TEST(NodeChannelEventMessageTest, ShortPayloadHasNoData) {
  for (size_t payload : {0, 1, 7}) {
    SCOPED_TRACE(payload);
    Channel::MessagePtr message = Channel::Message::Create(payload, 0);
    void* data = nullptr;
    size_t size = 99;
    EXPECT_FALSE(NodeChannel::GetEventMessageData(*message, &data, &size));
    EXPECT_EQ(size, 99u);
  }
  Channel::MessagePtr header_only = Channel::Message::Create(8, 0);
  void* data = nullptr;
  size_t size = 99;
  EXPECT_TRUE(NodeChannel::GetEventMessageData(*header_only, &data, &size));
  EXPECT_EQ(size, 0u);
}

TEST(NodeChannelEventMessageTest, FrameTooLargeForItsSizeFieldIsRefused) {
  void* room = nullptr;
  EXPECT_FALSE(NodeChannel::CreateEventMessage(0, Channel::Message::kMaxFrameBytes, 0, &room));
  EXPECT_FALSE(NodeChannel::CreateEventMessage(0, SIZE_MAX - 4, 0, &room));
}

}  // namespace
}  // namespace quib
