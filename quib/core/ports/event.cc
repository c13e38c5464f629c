/*
 * Converts port events to and from a fixed little-endian byte record, and defines the per-kind
 * event classes that hold their fields. Serialize writes a zeroed 48-byte header from the base
 * fields, then calls the kind's virtual SerializeData just past it, in the space
 * GetSerializedDataSize reports. Deserialize reads the header, rejects short records and unknown
 * type values, and switches on the type to build the matching class from a fixed-size struct
 * copied out of the bytes. Only user messages have a variable part: a bounded pair of arrays, all
 * descriptors first and then all port names. Header and descriptor padding is written as zero and
 * ignored on reading.
 */
#include "quib/core/ports/event.h"

#include <bit>
#include <cstring>

#include "base/check.h"

namespace quib::ports {

namespace {

// Every target of this code is little-endian, so the wire layout is the
// memory layout and fields are copied as they are.
static_assert(std::endian::native == std::endian::little);

// The serialized common header.
struct SerializedHeader {
  // Read as a raw 32-bit value and checked against kMaxEventType before it is cast to EventType.
  uint32_t type;
  // Serialize zero-initializes the header, so these four bytes go out as zero. Deserialize never
  // reads them, so a record with them set still parses.
  uint32_t padding;
  PortName port_name;
  PortName from_port;
  uint64_t control_sequence_num;
};
// The header is 4 + 4 + two 16-byte names + 8 bytes. Resizing any field here shifts every record's
// offsets, including the user-message count at byte 56.
static_assert(sizeof(SerializedHeader) == Event::kHeaderSize);

// The fixed user-message data that follows the header and comes before the descriptor and name
// arrays. Its count at offset 8 is byte 56 of the whole record.
struct UserMessageEventData {
  uint64_t sequence_num;
  uint32_t num_ports;
  // Keeps the struct at 16 bytes, and the brace initializer in SerializeData writes it as zero.
  uint32_t padding;
};
static_assert(sizeof(UserMessageEventData) == 16);

// Holds four names and nothing else, so the struct has no padding bytes of its own to clear.
struct ObserveProxyEventData {
  NodeName proxy_node_name;
  PortName proxy_port_name;
  NodeName proxy_target_node_name;
  PortName proxy_target_port_name;
};
static_assert(sizeof(ObserveProxyEventData) == 64);

// A 16-byte name followed by a 96-byte descriptor.
struct MergePortEventData {
  PortName new_port_name;
  PortDescriptor port_descriptor;
};
static_assert(sizeof(MergePortEventData) == 112);

struct UpdatePreviousPeerEventData {
  NodeName new_node_name;
  PortName new_port_name;
};
static_assert(sizeof(UpdatePreviousPeerEventData) == 32);

// Each carried port costs a descriptor and a name.
constexpr size_t kBytesPerPort = sizeof(PortDescriptor) + sizeof(PortName);
// So a record carrying n ports is 64 + 112 × n bytes: the 48-byte header, 16 bytes of user-message
// fields, then the arrays.
static_assert(kBytesPerPort == 112);

// Deserialize rejects any type above this value, so it depends on kUpdatePreviousPeer being the
// highest enum value. A kind added after it would be refused until this line changes.
constexpr uint32_t kMaxEventType = static_cast<uint32_t>(EventType::kUpdatePreviousPeer);

// Copies sizeof(T) bytes into a local object instead of casting the pointer, so the record need
// not be aligned for T. The caller must already have checked that that many bytes are present.
template <typename T>
T ReadAt(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Returns null when the fixed fields, or the arrays they announce, do not fit in `size`. Bytes
// after the arrays, such as a message body, are left unread.
ScopedEvent DeserializeUserMessage(const SerializedHeader& header, const uint8_t* data,
                                   size_t size) {
  if (size < sizeof(UserMessageEventData)) return nullptr;
  const auto fields = ReadAt<UserMessageEventData>(data);
  // Refuses an over-limit count even when every byte is present, before anything is allocated.
  if (fields.num_ports > UserMessageEvent::kMaxPorts) return nullptr;
  // A 32-bit count times 112 cannot overflow 64 bits.
  const uint64_t ports_size = uint64_t{fields.num_ports} * kBytesPerPort;
  // This cannot underflow, because the first check ensured size ≥ 16. Example: one port in a
  // 176-byte record leaves 128 bytes here, 112 after the fixed fields, exactly the 112 needed. At
  // 175 bytes it is one short and nothing is built.
  if (size - sizeof(UserMessageEventData) < ports_size) return nullptr;

  // Both checks have passed, so the vectors are sized only to ports the record really holds.
  auto event = std::make_unique<UserMessageEvent>(fields.num_ports);
  event->set_port_name(header.port_name);
  event->set_from_port(header.from_port);
  event->set_control_sequence_num(header.control_sequence_num);
  event->set_sequence_num(fields.sequence_num);
  const uint8_t* const descriptors = data + sizeof(UserMessageEventData);
  // With no ports the vectors are empty and their data() pointers may be null, so the copies are
  // skipped.
  if (fields.num_ports != 0) {
    // Descriptors are copied as received, padding included. The names are then copied from just
    // past the descriptor array.
    std::memcpy(event->port_descriptors(), descriptors, fields.num_ports * sizeof(PortDescriptor));
    std::memcpy(event->ports(), descriptors + fields.num_ports * sizeof(PortDescriptor),
                fields.num_ports * sizeof(PortName));
  }
  return event;
}

}  // namespace

Event::Event(EventType type, const PortName& port_name, const PortName& from_port,
             uint64_t control_sequence_num)
    : type_(type),
      port_name_(port_name),
      from_port_(from_port),
      control_sequence_num_(control_sequence_num) {}

Event::~Event() = default;

// Every kind except ObserveProxyEvent keeps this answer of null.
ScopedEvent Event::CloneForBroadcast() const { return nullptr; }

// Example: an ObserveProxyEvent is 48 + 64 = 112 bytes, and a UserMessageReadAckEvent is 48 + 8 =
// 56.
size_t Event::GetSerializedSize() const { return kHeaderSize + GetSerializedDataSize(); }

// `buffer` must hold GetSerializedSize() bytes. The kind's data starts exactly at byte 48.
void Event::Serialize(void* buffer) const {
  SerializedHeader header = {};
  header.type = static_cast<uint32_t>(type_);
  header.port_name = port_name_;
  header.from_port = from_port_;
  header.control_sequence_num = control_sequence_num_;
  std::memcpy(buffer, &header, sizeof(header));
  SerializeData(static_cast<uint8_t*>(buffer) + kHeaderSize);
}

// The size test comes before any read, so a buffer of size 0 returns null without being touched.
ScopedEvent Event::Deserialize(const void* data, size_t size) {
  if (size < kHeaderSize) return nullptr;
  const auto* const bytes = static_cast<const uint8_t*>(data);
  const auto header = ReadAt<SerializedHeader>(bytes);
  // Checking before the cast keeps the switch from seeing a value outside the enum. Type 9 or
  // 0xFFFFFFFF gives null.
  if (header.type > kMaxEventType) return nullptr;

  const uint8_t* const kind_data = bytes + kHeaderSize;
  const size_t kind_size = size - kHeaderSize;
  // These are references into the local header copy, which outlives every use below.
  const PortName& port = header.port_name;
  const PortName& from = header.from_port;
  const uint64_t control = header.control_sequence_num;
  switch (static_cast<EventType>(header.type)) {
    case EventType::kUserMessage:
      // Passes the whole header so the builder can set the addressing fields through setters,
      // because the UserMessageEvent constructor takes only a port count.
      return DeserializeUserMessage(header, kind_data, kind_size);
    case EventType::kPortAccepted:
      return std::make_unique<PortAcceptedEvent>(port, from, control);
    case EventType::kObserveProxy: {
      if (kind_size < sizeof(ObserveProxyEventData)) return nullptr;
      const auto fields = ReadAt<ObserveProxyEventData>(kind_data);
      return std::make_unique<ObserveProxyEvent>(
          port, from, control, fields.proxy_node_name, fields.proxy_port_name,
          fields.proxy_target_node_name, fields.proxy_target_port_name);
    }
    // All four kinds carry a single 64-bit number, so one length check and one read serve them;
    // the inner switch then picks the class.
    case EventType::kObserveProxyAck:
    case EventType::kObserveClosure:
    case EventType::kUserMessageReadAckRequest:
    case EventType::kUserMessageReadAck: {
      if (kind_size < sizeof(uint64_t)) return nullptr;
      const auto number = ReadAt<uint64_t>(kind_data);
      switch (static_cast<EventType>(header.type)) {
        case EventType::kObserveProxyAck:
          return std::make_unique<ObserveProxyAckEvent>(port, from, control, number);
        case EventType::kObserveClosure:
          return std::make_unique<ObserveClosureEvent>(port, from, control, number);
        case EventType::kUserMessageReadAckRequest:
          return std::make_unique<UserMessageReadAckRequestEvent>(port, from, control, number);
        // Only kUserMessageReadAck reaches here, because the outer case admits just these four
        // types.
        default:
          return std::make_unique<UserMessageReadAckEvent>(port, from, control, number);
      }
    }
    case EventType::kMergePort: {
      if (kind_size < sizeof(MergePortEventData)) return nullptr;
      const auto fields = ReadAt<MergePortEventData>(kind_data);
      return std::make_unique<MergePortEvent>(port, from, control, fields.new_port_name,
                                              fields.port_descriptor);
    }
    case EventType::kUpdatePreviousPeer: {
      if (kind_size < sizeof(UpdatePreviousPeerEventData)) return nullptr;
      const auto fields = ReadAt<UpdatePreviousPeerEventData>(kind_data);
      return std::make_unique<UpdatePreviousPeerEvent>(port, from, control, fields.new_node_name,
                                                       fields.new_port_name);
    }
  }
  // Reached only if a type no greater than kMaxEventType has no case above. Each value from 0 to 8
  // currently has one.
  return nullptr;
}

// The addressing fields start invalid and the control number starts at kInvalidSequenceNum. The
// caller, or DeserializeUserMessage, sets them afterwards.
UserMessageEvent::UserMessageEvent(size_t num_ports)
    : Event(EventType::kUserMessage, kInvalidPortName, kInvalidPortName, kInvalidSequenceNum) {
  ReservePorts(num_ports);
}

UserMessageEvent::~UserMessageEvent() = default;

// std::vector::resize keeps existing entries: growing leaves earlier ports in place and shrinking
// drops the tail. Both arrays always share one length, which num_ports() relies on.
void UserMessageEvent::ReservePorts(size_t num_ports) {
  port_descriptors_.resize(num_ports);
  port_names_.resize(num_ports);
}

void UserMessageEvent::AttachMessage(std::unique_ptr<UserMessage> message) {
  message_ = std::move(message);
}

bool UserMessageEvent::NotifyWillBeRoutedExternally() {
  return message_ == nullptr || message_->WillBeRoutedExternally();
}

size_t UserMessageEvent::GetSizeIfSerialized() const {
  return message_ != nullptr ? message_->GetSizeIfSerialized() : 0;
}

size_t UserMessageEvent::GetHeldSize() const {
  return message_ != nullptr ? message_->GetHeldSize() : 0;
}

// Example: two ports give 2 × 112 + 16 = 240 bytes of data, or 288 with the header. The CHECKs
// stop the process rather than return a wrapped size.
size_t UserMessageEvent::GetSerializedDataSize() const {
  size_t ports_size;
  CHECK(!__builtin_mul_overflow(num_ports(), kBytesPerPort, &ports_size));
  size_t total;
  CHECK(!__builtin_add_overflow(ports_size, sizeof(UserMessageEventData), &total));
  return total;
}

void UserMessageEvent::SerializeData(void* buffer) const {
  auto* const bytes = static_cast<uint8_t*>(buffer);
  // The count is a 32-bit field; more ports could never be parsed back.
  CHECK_LE(num_ports(), UINT32_MAX);
  // Brace-initialized so the 4-byte padding after the count is written as zero.
  UserMessageEventData fields = {};
  fields.sequence_num = sequence_num_;
  fields.num_ports = static_cast<uint32_t>(num_ports());
  std::memcpy(bytes, &fields, sizeof(fields));
  uint8_t* const descriptors = bytes + sizeof(fields);
  // With no ports, only the 16 fixed bytes are written, and the empty vectors' data() pointers
  // never reach memcpy.
  if (num_ports() == 0) return;
  // Descriptors go out with their padding zeroed, whatever the caller left
  // in it.
  for (size_t i = 0; i < num_ports(); ++i) {
    // Clears the padding on a local copy, so the stored descriptor keeps whatever padding the
    // caller gave it.
    PortDescriptor descriptor = port_descriptors_[i];
    std::memset(descriptor.padding, 0, sizeof(descriptor.padding));
    std::memcpy(descriptors + i * sizeof(PortDescriptor), &descriptor, sizeof(descriptor));
  }
  // The names follow the whole descriptor array rather than being interleaved with it, matching
  // the order DeserializeUserMessage reads.
  std::memcpy(descriptors + num_ports() * sizeof(PortDescriptor), port_names_.data(),
              num_ports() * sizeof(PortName));
}

PortAcceptedEvent::PortAcceptedEvent(const PortName& port_name, const PortName& from_port,
                                     uint64_t control_sequence_num)
    : Event(EventType::kPortAccepted, port_name, from_port, control_sequence_num) {}

PortAcceptedEvent::~PortAcceptedEvent() = default;

size_t PortAcceptedEvent::GetSerializedDataSize() const { return 0; }

void PortAcceptedEvent::SerializeData(void*) const {}

ObserveProxyEvent::ObserveProxyEvent(const PortName& port_name, const PortName& from_port,
                                     uint64_t control_sequence_num, const NodeName& proxy_node_name,
                                     const PortName& proxy_port_name,
                                     const NodeName& proxy_target_node_name,
                                     const PortName& proxy_target_port_name)
    : Event(EventType::kObserveProxy, port_name, from_port, control_sequence_num),
      proxy_node_name_(proxy_node_name),
      proxy_port_name_(proxy_port_name),
      proxy_target_node_name_(proxy_target_node_name),
      proxy_target_port_name_(proxy_target_port_name) {}

ObserveProxyEvent::~ObserveProxyEvent() = default;

// Returns a copy only when the event has no valid target port. An addressed ObserveProxyEvent
// returns null, like the other kinds.
ScopedEvent ObserveProxyEvent::CloneForBroadcast() const {
  if (port_name().IsValid()) return nullptr;
  return std::make_unique<ObserveProxyEvent>(port_name(), from_port(), control_sequence_num(),
                                             proxy_node_name_, proxy_port_name_,
                                             proxy_target_node_name_, proxy_target_port_name_);
}

size_t ObserveProxyEvent::GetSerializedDataSize() const { return sizeof(ObserveProxyEventData); }

void ObserveProxyEvent::SerializeData(void* buffer) const {
  const ObserveProxyEventData fields = {proxy_node_name_, proxy_port_name_, proxy_target_node_name_,
                                        proxy_target_port_name_};
  std::memcpy(buffer, &fields, sizeof(fields));
}

SequenceNumEvent::SequenceNumEvent(EventType type, const PortName& port_name,
                                   const PortName& from_port, uint64_t control_sequence_num,
                                   uint64_t number)
    : Event(type, port_name, from_port, control_sequence_num), number_(number) {}

SequenceNumEvent::~SequenceNumEvent() = default;

// Eight bytes, so each of the four subclasses makes a 56-byte record.
size_t SequenceNumEvent::GetSerializedDataSize() const { return sizeof(number_); }

void SequenceNumEvent::SerializeData(void* buffer) const {
  std::memcpy(buffer, &number_, sizeof(number_));
}

ObserveProxyAckEvent::ObserveProxyAckEvent(const PortName& port_name, const PortName& from_port,
                                           uint64_t control_sequence_num,
                                           uint64_t last_sequence_num)
    : SequenceNumEvent(EventType::kObserveProxyAck, port_name, from_port, control_sequence_num,
                       last_sequence_num) {}

ObserveClosureEvent::ObserveClosureEvent(const PortName& port_name, const PortName& from_port,
                                         uint64_t control_sequence_num, uint64_t last_sequence_num)
    : SequenceNumEvent(EventType::kObserveClosure, port_name, from_port, control_sequence_num,
                       last_sequence_num) {}

UserMessageReadAckRequestEvent::UserMessageReadAckRequestEvent(const PortName& port_name,
                                                               const PortName& from_port,
                                                               uint64_t control_sequence_num,
                                                               uint64_t sequence_num_to_acknowledge)
    : SequenceNumEvent(EventType::kUserMessageReadAckRequest, port_name, from_port,
                       control_sequence_num, sequence_num_to_acknowledge) {}

UserMessageReadAckEvent::UserMessageReadAckEvent(const PortName& port_name,
                                                 const PortName& from_port,
                                                 uint64_t control_sequence_num,
                                                 uint64_t sequence_num_acknowledged)
    : SequenceNumEvent(EventType::kUserMessageReadAck, port_name, from_port, control_sequence_num,
                       sequence_num_acknowledged) {}

MergePortEvent::MergePortEvent(const PortName& port_name, const PortName& from_port,
                               uint64_t control_sequence_num, const PortName& new_port_name,
                               const PortDescriptor& port_descriptor)
    : Event(EventType::kMergePort, port_name, from_port, control_sequence_num),
      new_port_name_(new_port_name),
      port_descriptor_(port_descriptor) {}

MergePortEvent::~MergePortEvent() = default;

size_t MergePortEvent::GetSerializedDataSize() const { return sizeof(MergePortEventData); }

void MergePortEvent::SerializeData(void* buffer) const {
  // Clears the padding on the local struct only, so the event's stored descriptor is left as given
  // while the wire form carries zeros.
  MergePortEventData fields = {new_port_name_, port_descriptor_};
  std::memset(fields.port_descriptor.padding, 0, sizeof(fields.port_descriptor.padding));
  std::memcpy(buffer, &fields, sizeof(fields));
}

UpdatePreviousPeerEvent::UpdatePreviousPeerEvent(const PortName& port_name,
                                                 const PortName& from_port,
                                                 uint64_t control_sequence_num,
                                                 const NodeName& new_node_name,
                                                 const PortName& new_port_name)
    : Event(EventType::kUpdatePreviousPeer, port_name, from_port, control_sequence_num),
      new_node_name_(new_node_name),
      new_port_name_(new_port_name) {}

UpdatePreviousPeerEvent::~UpdatePreviousPeerEvent() = default;

size_t UpdatePreviousPeerEvent::GetSerializedDataSize() const {
  return sizeof(UpdatePreviousPeerEventData);
}

void UpdatePreviousPeerEvent::SerializeData(void* buffer) const {
  // A 16-byte node name then a 16-byte port name, the order Deserialize reads them back.
  const UpdatePreviousPeerEventData fields = {new_node_name_, new_port_name_};
  std::memcpy(buffer, &fields, sizeof(fields));
}

}  // namespace quib::ports
