// One end of a message pipe: owns one port of the ports layer, whose peer
// port is the other end, wherever that lives.
//
// Signals follow the port's status. Transit: the end travels as 16 bytes
// {u64 pipe_id, u8 endpoint, 7 zero bytes} plus its port, which the message
// then owns.

#ifndef QUIB_CORE_MESSAGE_PIPE_DISPATCHER_H_
#define QUIB_CORE_MESSAGE_PIPE_DISPATCHER_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "quib/core/dispatcher.h"
#include "quib/core/node_controller.h"
#include "quib/core/ports/port.h"
#include "quib/core/watcher_set.h"

namespace quib {

class MessagePipeDispatcher : public Dispatcher {
 public:
  // Quota types of QuibSetQuota and QuibQueryQuota.
  static constexpr QuibQuotaType kQuotaReceiveQueueLength = 0;
  static constexpr QuibQuotaType kQuotaReceiveQueueMemorySize = 1;
  static constexpr QuibQuotaType kQuotaUnreadMessageCount = 2;
  // The limit that means none.
  static constexpr uint64_t kNoQuotaLimit = ~uint64_t{0};
  // The pipe id of an end made from an invitation.
  static constexpr uint64_t kInvitationPipeId = 0x7F7F7F7F7F7F7F7F;
  static constexpr uint32_t kSerializedSize = 16;

  // A new end over `port`, with the port's observer installed.
  static base::RefPtr<MessagePipeDispatcher> Create(NodeController* node_controller,
                                                    const ports::PortRef& port, uint64_t pipe_id,
                                                    uint32_t endpoint);

  // Null unless the data is one serialized end with one port that this node
  // knows.
  static base::RefPtr<Dispatcher> Deserialize(const void* data, size_t num_bytes,
                                              const ports::PortName* ports, size_t num_ports,
                                              PlatformHandle* platform_handles,
                                              size_t num_platform_handles);

  // Joins this end's peer with `other`'s peer; both ends are closed
  // afterwards. True when the ports layer merged them.
  bool Fuse(MessagePipeDispatcher* other);

  const ports::PortRef& port() const { return port_; }
  uint64_t pipe_id() const { return pipe_id_; }
  uint32_t endpoint() const { return endpoint_; }

  // Dispatcher:
  Type GetType() const override;
  QuibResult Close() override;
  QuibResult WriteMessage(std::unique_ptr<ports::UserMessageEvent> message) override;
  QuibResult ReadMessage(std::unique_ptr<ports::UserMessageEvent>* message) override;
  QuibResult SetQuota(QuibQuotaType type, uint64_t limit) override;
  QuibResult QueryQuota(QuibQuotaType type, uint64_t* limit, uint64_t* usage) override;
  QuibHandleSignalsState GetHandleSignalsState() const override;
  QuibResult AddWatcherRef(WatcherDispatcher* watcher, uint64_t context) override;
  QuibResult RemoveWatcherRef(WatcherDispatcher* watcher, uint64_t context) override;
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override;
  bool EndSerialize(void* destination, ports::PortName* ports,
                    PlatformHandle* platform_handles) override;
  bool BeginTransit() override;
  void CompleteTransitAndClose() override;
  void CancelTransit() override;

 private:
  class PortObserverThunk;

  MessagePipeDispatcher(NodeController* node_controller, const ports::PortRef& port,
                        uint64_t pipe_id, uint32_t endpoint);
  ~MessagePipeDispatcher() override;

  // The port's status may have changed.
  void OnPortStatusChanged();
  // Expects `signal_lock_` held.
  QuibHandleSignalsState GetHandleSignalsStateNoLock() const;
  // Both expect `signal_lock_` held: the traps learn of every state in the
  // order the end went through them.
  void NotifySignalsChanged();
  void NotifyClosed();

  NodeController* const node_controller_;
  ports::PortRef port_;
  const uint64_t pipe_id_;
  const uint32_t endpoint_;

  mutable base::Lock signal_lock_;
  bool in_transit_ = false;
  bool port_transferred_ = false;
  bool port_closed_ = false;
  WatcherSet watchers_{this};
  std::optional<uint64_t> receive_queue_length_limit_;
  std::optional<uint64_t> receive_queue_memory_size_limit_;
  std::optional<uint64_t> unread_message_count_limit_;
};

}  // namespace quib

#endif  // QUIB_CORE_MESSAGE_PIPE_DISPATCHER_H_
