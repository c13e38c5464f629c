#include "quib/core/hostile_node_test_support.h"

#include <cstring>
#include <memory>
#include <utility>

#include "quib/core/channel_test_support.h"
#include "quib/core/node_controller.h"
#include "quib/core/user_message_impl.h"

namespace quib::test {
namespace {

std::string Bytes(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

std::string U64(uint64_t value) { return Bytes(&value, sizeof(value)); }

// A node message's payload: the header, then `data`.
std::string NodeMessage(uint32_t type, const std::string& data) {
  const uint32_t header[2] = {type, 0};
  return Bytes(header, sizeof(header)) + data;
}

// A user message's event message as it travels: the node header, the
// event for a port no node has, and the body.
std::string EventMessagePayload() {
  std::unique_ptr<ports::UserMessageEvent> message;
  if (UserMessageImpl::CreateSerializedEventMessage(4, {}, &message) != QUIB_RESULT_OK) return "";
  std::memcpy(message->GetMessageAs<UserMessageImpl>()->user_payload(), "body", 4);
  message->set_port_name(ports::PortName{0x5EED, 0x5});
  message->set_sequence_num(1);
  const Channel::MessagePtr serialized = NodeController::SerializeEventMessage(std::move(message));
  if (serialized == nullptr) return "";
  return Bytes(serialized->payload(), serialized->payload_size());
}

// A well-formed message of `type` (14: one no node knows).
std::string WellFormed(uint32_t type) {
  const std::string name(16, '\x21');
  switch (type) {
    case 0:
    case 1:
      return NodeMessage(type, name + name + U64(1));
    case 2:
    case 3:
      return NodeMessage(type, name);
    case 4:
      return NodeMessage(type, name + U64(1) + U64(2));
    case 5:
      return EventMessagePayload();
    case 6:
      return NodeMessage(type, name + "merge");
    case 7:
      return NodeMessage(type, name + std::string(8, '\0'));
    case 8:
      return NodeMessage(type, name + U64(3));
    case 9:
      return NodeMessage(type, name + NormalFrame(EventMessagePayload()));
    case 10:
      return NodeMessage(type, NormalFrame(EventMessagePayload()));
    case 11:
      return NodeMessage(type, name + EventMessagePayload());
    case 12:
      return NodeMessage(type, name + name + name);
    case 13:
      return NodeMessage(type, std::string(8, '\0'));
    default:
      return NodeMessage(99, std::string(8, '\x63'));
  }
}

}  // namespace

uint32_t HostileCaseType(size_t index) { return static_cast<uint32_t>(index % kHostileTypes); }

HostileEntry HostileCaseEntry(size_t index) {
  return static_cast<HostileEntry>((index / kHostileTypes) % kHostileEntryKinds);
}

HostileFrame MakeHostileFrame(size_t index) {
  HostileFrame frame;
  frame.payload = WellFormed(HostileCaseType(index));
  switch (HostileCaseEntry(index)) {
    case HostileEntry::kNone:
      break;
    case HostileEntry::kReal:
      frame.entries = {kHostileRealHandle};
      break;
    case HostileEntry::kBogus:
      frame.entries = {kHostileNamesNothing};
      break;
    case HostileEntry::kZero:
      frame.entries = {0};
      break;
    case HostileEntry::kPseudo:
      frame.entries = {0xFFFFFFFE};
      break;
  }
  frame.num_handles = static_cast<uint16_t>(frame.entries.size());
  // Where the damage goes follows the case number, past the node header's
  // type field so that every type keeps its own.
  uint32_t random = static_cast<uint32_t>(index) * 2654435761u + 12345u;
  const size_t at = 4 + random % (frame.payload.size() - 4);
  switch ((index / (kHostileTypes * kHostileEntryKinds)) % kHostileDamages) {
    case 0:
      break;
    case 1:
      frame.payload.resize(at);
      break;
    case 2:
      frame.payload[at] = static_cast<char>(frame.payload[at] ^ (1 + (random >> 8) % 255));
      break;
    default:
      // More than any peer sends: a node that waited for it all would hold
      // whatever the peer streamed.
      frame.num_bytes = 0xFFFFFFF0;
      break;
  }
  return frame;
}

}  // namespace quib::test
