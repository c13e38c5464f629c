// One node's connection to another node: the node-message protocol over a
// channel.
//
// A node message is the payload of a normal frame: an 8-byte header
// {u32 type, u32 zero}, then the type's data, little-endian.

#ifndef QUIB_CORE_NODE_CHANNEL_H_
#define QUIB_CORE_NODE_CHANNEL_H_

#include <cstddef>
#include <cstdint>

#include "quib/core/channel.h"

namespace quib {

// The kinds of node message; the values are on the wire.
enum class NodeMessageType : uint32_t {
  kAcceptInvitee = 0,
  kAcceptInvitation = 1,
  kAddBrokerClient = 2,
  kBrokerClientAdded = 3,
  kAcceptBrokerClient = 4,
  kEventMessage = 5,
  kRequestPortMerge = 6,
  kRequestIntroduction = 7,
  kIntroduce = 8,
  kRelayEventMessage = 9,
  kBroadcastEvent = 10,
  kEventMessageFromRelay = 11,
  kAcceptPeer = 12,
  kBindBrokerHost = 13,
};

namespace internal {

struct NodeMessageHeader {
  NodeMessageType type;
  uint32_t padding;
};
static_assert(sizeof(NodeMessageHeader) == 8);

}  // namespace internal

class NodeChannel {
 public:
  // A message whose payload is the node header of an event message
  // followed by `payload_size` bytes of room, with space for the payload to
  // grow to `capacity` bytes (header included) and `max_handles` handle
  // entries. `*payload` gets the room. Null when the frame would not fit.
  static Channel::MessagePtr CreateEventMessage(size_t capacity, size_t payload_size,
                                                size_t max_handles, void** payload);
  // The bytes after the node header: false when the payload is too short
  // to hold one.
  static bool GetEventMessageData(Channel::Message& message, void** data, size_t* num_data_bytes);
};

}  // namespace quib

#endif  // QUIB_CORE_NODE_CHANNEL_H_
