// The base of the bodies that user messages carry through the ports layer.
//
// The ports layer never looks inside a body: it only asks whether the body
// may leave the node and how large it would be serialized. The concrete
// kinds live above this layer; each names itself with a static `TypeInfo`
// so that its owner can tell the kinds apart without run-time type data.

#ifndef QUIB_CORE_PORTS_USER_MESSAGE_H_
#define QUIB_CORE_PORTS_USER_MESSAGE_H_

#include <cstddef>

namespace quib::ports {

class UserMessage {
 public:
  // One static instance per concrete kind; only its address matters.
  struct TypeInfo {};

  explicit UserMessage(const TypeInfo* type_info) : type_info_(type_info) {}
  virtual ~UserMessage() = default;

  UserMessage(const UserMessage&) = delete;
  UserMessage& operator=(const UserMessage&) = delete;

  const TypeInfo* type_info() const { return type_info_; }

  // Called, with no lock held, before the message leaves this node; false
  // refuses the send.
  virtual bool WillBeRoutedExternally() { return true; }

  // The body's size once serialized; counted in the receiving queue's bytes.
  virtual size_t GetSizeIfSerialized() const { return 0; }

  // Everything the body keeps in memory: its headers, its attachments and
  // its payload. What another node makes this node hold is bounded by it,
  // so a body that claims a small payload cannot hide a large buffer.
  virtual size_t GetHeldSize() const { return GetSizeIfSerialized(); }

 private:
  const TypeInfo* const type_info_;
};

}  // namespace quib::ports

#endif  // QUIB_CORE_PORTS_USER_MESSAGE_H_
