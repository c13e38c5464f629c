#include "quib/core/node_channel.h"

#include <algorithm>
#include <cstring>

namespace quib {

namespace {

using internal::NodeMessageHeader;

}  // namespace

Channel::MessagePtr NodeChannel::CreateEventMessage(size_t capacity, size_t payload_size,
                                                    size_t max_handles, void** payload) {
  if (payload_size > Channel::Message::kMaxFrameBytes) return nullptr;
  const size_t total = payload_size + sizeof(NodeMessageHeader);
  Channel::MessagePtr message =
      Channel::Message::CreateWithCapacity(std::max(capacity, total), total, max_handles);
  if (!message) return nullptr;
  NodeMessageHeader header = {NodeMessageType::kEventMessage, 0};
  std::memcpy(message->mutable_payload(), &header, sizeof(header));
  *payload = static_cast<char*>(message->mutable_payload()) + sizeof(header);
  return message;
}

bool NodeChannel::GetEventMessageData(Channel::Message& message, void** data,
                                      size_t* num_data_bytes) {
  if (message.payload_size() < sizeof(NodeMessageHeader)) return false;
  *data = static_cast<char*>(message.mutable_payload()) + sizeof(NodeMessageHeader);
  *num_data_bytes = message.payload_size() - sizeof(NodeMessageHeader);
  return true;
}

}  // namespace quib
