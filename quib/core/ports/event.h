// Ports events: everything one node tells another about ports.
//
// Each event is addressed to one port (or, for a broadcast, to none) and has
// a fixed little-endian layout: a 48-byte common header, then the data of
// its kind. A user-message event's body is not part of this layout: the
// carrier writes it after the event bytes.
//
// An event has exactly one owner at a time and is handed on by transfer.

#ifndef QUIB_CORE_PORTS_EVENT_H_
#define QUIB_CORE_PORTS_EVENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quib/core/ports/name.h"
#include "quib/core/ports/user_message.h"

namespace quib::ports {

// Marks an event that is not part of a control sequence.
inline constexpr uint64_t kInvalidSequenceNum = UINT64_MAX;

// A port as it travels to another node: where its peer is, where it came
// from, and how far its two sequences have got. Serialized as stored.
struct PortDescriptor {
  NodeName peer_node_name;
  PortName peer_port_name;
  // The node that sent the port, where its proxy now is, and the name the
  // port had there.
  NodeName referring_node_name;
  PortName referring_port_name;
  uint64_t next_sequence_num_to_send = 0;
  uint64_t next_sequence_num_to_receive = 0;
  uint64_t last_sequence_num_to_receive = 0;
  uint8_t peer_closed = 0;
  uint8_t padding[7] = {};
};
static_assert(sizeof(PortDescriptor) == 96);
static_assert(offsetof(PortDescriptor, next_sequence_num_to_send) == 64);
static_assert(offsetof(PortDescriptor, peer_closed) == 88);

enum class EventType : uint32_t {
  kUserMessage = 0,
  kPortAccepted = 1,
  kObserveProxy = 2,
  kObserveProxyAck = 3,
  kObserveClosure = 4,
  kMergePort = 5,
  kUserMessageReadAckRequest = 6,
  kUserMessageReadAck = 7,
  kUpdatePreviousPeer = 8,
};

class Event;
using ScopedEvent = std::unique_ptr<Event>;

// The base of the nine kinds.
class Event {
 public:
  // The common header's size; every serialized event is at least this long.
  static constexpr size_t kHeaderSize = 48;

  virtual ~Event();

  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // A copy to hand to every node, or null: only an `ObserveProxyEvent`
  // without a port (the news that a proxy died) is ever broadcast.
  virtual ScopedEvent CloneForBroadcast() const;

  EventType type() const { return type_; }
  const PortName& port_name() const { return port_name_; }
  void set_port_name(const PortName& name) { port_name_ = name; }
  const PortName& from_port() const { return from_port_; }
  void set_from_port(const PortName& name) { from_port_ = name; }
  uint64_t control_sequence_num() const { return control_sequence_num_; }
  void set_control_sequence_num(uint64_t number) { control_sequence_num_ = number; }

  // The header plus the kind's data.
  size_t GetSerializedSize() const;
  // Writes GetSerializedSize() bytes to `buffer`.
  void Serialize(void* buffer) const;

  // The event that `size` bytes at `data` describe, or null for a record
  // that is too short or of an unknown kind. Bytes past the kind's data are
  // ignored (for a user message they are its body).
  static ScopedEvent Deserialize(const void* data, size_t size);

 protected:
  Event(EventType type, const PortName& port_name, const PortName& from_port,
        uint64_t control_sequence_num);

 private:
  virtual size_t GetSerializedDataSize() const = 0;
  virtual void SerializeData(void* buffer) const = 0;

  const EventType type_;
  PortName port_name_;
  PortName from_port_;
  uint64_t control_sequence_num_;
};

// Moves an event of known kind into its own class.
template <typename T>
std::unique_ptr<T> Downcast(ScopedEvent event) {
  return std::unique_ptr<T>(static_cast<T*>(event.release()));
}

// A user message with the ports it carries.
class UserMessageEvent : public Event {
 public:
  // With `num_ports` zeroed descriptors and invalid names, no sequence
  // number, no address and no body.
  explicit UserMessageEvent(size_t num_ports);
  ~UserMessageEvent() override;

  // The place in the sender's message sequence; 0 until one is assigned.
  uint64_t sequence_num() const { return sequence_num_; }
  void set_sequence_num(uint64_t number) { sequence_num_ = number; }

  // The most ports one message may carry, bounded as a frame bounds its
  // handles: a reader rebuilds at most 65535 attachments of one message,
  // none with more than one port, so more could never reach anyone. A
  // record that claims more is refused as a whole.
  static constexpr uint32_t kMaxPorts = 65535;

  // The two parallel arrays of carried ports.
  size_t num_ports() const { return port_names_.size(); }
  PortDescriptor* port_descriptors() { return port_descriptors_.data(); }
  const PortDescriptor* port_descriptors() const { return port_descriptors_.data(); }
  PortName* ports() { return port_names_.data(); }
  const PortName* ports() const { return port_names_.data(); }
  // Resizes both arrays; new entries are zeroed descriptors and invalid
  // names.
  void ReservePorts(size_t num_ports);

  // Takes `message` as the body, destroying any previous one.
  void AttachMessage(std::unique_ptr<UserMessage> message);
  UserMessage* message() const { return message_.get(); }
  std::unique_ptr<UserMessage> TakeMessage() { return std::move(message_); }
  // The body as its concrete kind, or null when it is of another kind.
  template <typename T>
  T* GetMessageAs() const {
    if (message_ == nullptr || message_->type_info() != &T::kUserMessageTypeInfo) return nullptr;
    return static_cast<T*>(message_.get());
  }

  // What the body says about leaving the node (true without a body).
  bool NotifyWillBeRoutedExternally();
  // The body's serialized size, 0 without a body.
  size_t GetSizeIfSerialized() const;
  // What the body keeps in memory, 0 without a body.
  size_t GetHeldSize() const;

 private:
  friend class Event;

  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;

  uint64_t sequence_num_ = 0;
  std::vector<PortDescriptor> port_descriptors_;
  std::vector<PortName> port_names_;
  std::unique_ptr<UserMessage> message_;
};

// Tells a buffering proxy that its successor exists.
class PortAcceptedEvent : public Event {
 public:
  PortAcceptedEvent(const PortName& port_name, const PortName& from_port,
                    uint64_t control_sequence_num);
  ~PortAcceptedEvent() override;

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;
};

// Announces a proxy along its peer chain, or, without a port, that a proxy
// died with its peer's node.
class ObserveProxyEvent : public Event {
 public:
  ObserveProxyEvent(const PortName& port_name, const PortName& from_port,
                    uint64_t control_sequence_num, const NodeName& proxy_node_name,
                    const PortName& proxy_port_name, const NodeName& proxy_target_node_name,
                    const PortName& proxy_target_port_name);
  ~ObserveProxyEvent() override;

  ScopedEvent CloneForBroadcast() const override;

  const NodeName& proxy_node_name() const { return proxy_node_name_; }
  const PortName& proxy_port_name() const { return proxy_port_name_; }
  const NodeName& proxy_target_node_name() const { return proxy_target_node_name_; }
  const PortName& proxy_target_port_name() const { return proxy_target_port_name_; }

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;

  NodeName proxy_node_name_;
  PortName proxy_port_name_;
  NodeName proxy_target_node_name_;
  PortName proxy_target_port_name_;
};

// The two kinds whose only data is one sequence number.
class SequenceNumEvent : public Event {
 public:
  ~SequenceNumEvent() override;

 protected:
  SequenceNumEvent(EventType type, const PortName& port_name, const PortName& from_port,
                   uint64_t control_sequence_num, uint64_t number);
  uint64_t number() const { return number_; }

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;

  uint64_t number_;
};

// The observed port's answer: the last message it sent to the proxy.
class ObserveProxyAckEvent : public SequenceNumEvent {
 public:
  ObserveProxyAckEvent(const PortName& port_name, const PortName& from_port,
                       uint64_t control_sequence_num, uint64_t last_sequence_num);
  uint64_t last_sequence_num() const { return number(); }
};

// The peer closed after sending `last_sequence_num`.
class ObserveClosureEvent : public SequenceNumEvent {
 public:
  ObserveClosureEvent(const PortName& port_name, const PortName& from_port,
                      uint64_t control_sequence_num, uint64_t last_sequence_num);
  uint64_t last_sequence_num() const { return number(); }
};

// Asks a reader to report when it has read a given message.
class UserMessageReadAckRequestEvent : public SequenceNumEvent {
 public:
  UserMessageReadAckRequestEvent(const PortName& port_name, const PortName& from_port,
                                 uint64_t control_sequence_num,
                                 uint64_t sequence_num_to_acknowledge);
  uint64_t sequence_num_to_acknowledge() const { return number(); }
};

// A reader's report of how far it has read.
class UserMessageReadAckEvent : public SequenceNumEvent {
 public:
  UserMessageReadAckEvent(const PortName& port_name, const PortName& from_port,
                          uint64_t control_sequence_num, uint64_t sequence_num_acknowledged);
  uint64_t sequence_num_acknowledged() const { return number(); }
};

// Hands a port to another node to be merged there with the addressed port.
class MergePortEvent : public Event {
 public:
  MergePortEvent(const PortName& port_name, const PortName& from_port,
                 uint64_t control_sequence_num, const PortName& new_port_name,
                 const PortDescriptor& port_descriptor);
  ~MergePortEvent() override;

  const PortName& new_port_name() const { return new_port_name_; }
  const PortDescriptor& port_descriptor() const { return port_descriptor_; }

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;

  PortName new_port_name_;
  PortDescriptor port_descriptor_;
};

// Tells a port whose control events it accepts from now on.
class UpdatePreviousPeerEvent : public Event {
 public:
  UpdatePreviousPeerEvent(const PortName& port_name, const PortName& from_port,
                          uint64_t control_sequence_num, const NodeName& new_node_name,
                          const PortName& new_port_name);
  ~UpdatePreviousPeerEvent() override;

  const NodeName& new_node_name() const { return new_node_name_; }
  const PortName& new_port_name() const { return new_port_name_; }

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;

  NodeName new_node_name_;
  PortName new_port_name_;
};

}  // namespace quib::ports

#endif  // QUIB_CORE_PORTS_EVENT_H_
