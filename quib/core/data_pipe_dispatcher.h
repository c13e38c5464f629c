// What the two ends of a data pipe share. A data pipe is a one-way byte
// stream: the producer writes into a ring buffer in one shared-memory region
// that both ends map, and the ends tell each other how many bytes were
// written and read with 8-byte control messages over a private pair of
// ports, so they share no lock.
//
// Each end keeps its own view of the ring: the producer its write offset and
// free bytes, the consumer its read offset and unread bytes. The producer
// writes only bytes that are free; the consumer reads only bytes that were
// announced to it.
//
// Serialized end (56 bytes, little-endian), with the control port and the
// ring's section handle:
//
//   0  the creation options as used (16 bytes)
//   16 u64 pipe id
//   24 u32 offset (the consumer's read offset, the producer's write offset)
//   28 u32 count (the consumer's unread bytes, the producer's free bytes)
//   32 u8 peer closed
//   33 u64 high and 41 u64 low half of the region's guid
//   49 7 zero bytes

#ifndef QUIB_CORE_DATA_PIPE_DISPATCHER_H_
#define QUIB_CORE_DATA_PIPE_DISPATCHER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/memory/ref_ptr.h"
#include "base/memory/shared_memory/shared_memory_mapping.h"
#include "base/memory/shared_memory/unsafe_shared_region.h"
#include "base/synchronization/lock.h"
#include "quib/core/dispatcher.h"
#include "quib/core/node_controller.h"
#include "quib/core/ports/port.h"
#include "quib/core/system_types.h"
#include "quib/core/watcher_set.h"

namespace quib {

// The commands of control messages.
enum class DataPipeCommand : uint32_t {
  // Producer to consumer: this many more bytes are readable.
  kDataWasWritten = 0,
  // Consumer to producer: this many more bytes are free.
  kDataWasRead = 1,
};

// Sends one control message on `port`; a message that is not taken is
// destroyed, and errors are ignored: a closed peer shows as peer-closed.
void SendDataPipeControlMessage(NodeController* node_controller, const ports::PortRef& port,
                                DataPipeCommand command, uint32_t num_bytes);

class DataPipeDispatcher : public Dispatcher {
 public:
  static constexpr uint32_t kDefaultCapacity = 65536;
  static constexpr uint32_t kSerializedSize = 56;

  // The options a new pipe uses: the defaults without `options`, a capacity
  // of 0 meaning the default. None for a short record or an element size
  // that is 0 or above the capacity.
  static std::optional<QuibCreateDataPipeOptions> ValidateOptions(
      const QuibCreateDataPipeOptions* options);

  const QuibCreateDataPipeOptions& options() const { return options_; }
  uint64_t pipe_id() const { return pipe_id_; }

  // Dispatcher:
  QuibResult Close() override;
  QuibHandleSignalsState GetHandleSignalsState() const override;
  QuibResult AddWatcherRef(WatcherDispatcher* watcher, uint64_t context) override;
  QuibResult RemoveWatcherRef(WatcherDispatcher* watcher, uint64_t context) override;
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override;
  bool EndSerialize(void* destination, ports::PortName* ports,
                    PlatformHandle* platform_handles) override;
  bool BeginTransit() override;
  void CompleteTransitAndClose() override;

 protected:
  // What a serialized end carries besides its port and section.
  struct SerializedState {
    QuibCreateDataPipeOptions options;
    uint64_t pipe_id;
    uint32_t offset;
    uint32_t count;
    bool peer_closed;
    base::RandomToken guid;
  };

  // A received end, checked: its state, its port in this node and its
  // region, adopted without trusting the sender.
  struct ReceivedEnd {
    SerializedState state;
    NodeController* node_controller;
    ports::PortRef port;
    base::UnsafeSharedRegion region;
  };

  DataPipeDispatcher(NodeController* node_controller, const ports::PortRef& control_port,
                     uint64_t pipe_id, const QuibCreateDataPipeOptions& options,
                     base::UnsafeSharedRegion region);
  ~DataPipeDispatcher() override;

  // A new end of kind `End` over the whole ring; null when the ring cannot
  // be mapped.
  template <typename End>
  static base::RefPtr<End> CreateEnd(NodeController* node_controller,
                                     const ports::PortRef& control_port,
                                     base::UnsafeSharedRegion region,
                                     const QuibCreateDataPipeOptions& options, uint64_t pipe_id) {
    base::RefPtr<End> end(
        new End(node_controller, control_port, pipe_id, options, std::move(region)));
    if (!end->Start(nullptr)) return nullptr;
    return end;
  }
  // An end of kind `End` rebuilt from its serialized form; null for data
  // that does not fit one.
  template <typename End>
  static base::RefPtr<Dispatcher> DeserializeEnd(const void* data, size_t num_bytes,
                                                 const ports::PortName* ports, size_t num_ports,
                                                 PlatformHandle* platform_handles,
                                                 size_t num_platform_handles) {
    std::optional<ReceivedEnd> received = ReadSerializedEnd(data, num_bytes, ports, num_ports,
                                                            platform_handles, num_platform_handles);
    if (!received.has_value()) return nullptr;
    base::RefPtr<End> end(new End(received->node_controller, received->port,
                                  received->state.pipe_id, received->state.options,
                                  std::move(received->region)));
    if (!end->Start(&received->state)) return nullptr;
    return end;
  }

  // Maps the whole ring and starts observing the control port; a received
  // end first takes its `restored` state, then runs the state update. False
  // when the ring cannot be mapped whole.
  bool Start(const SerializedState* restored);

  // None, with an ERROR line where the data is at fault, unless the data is
  // one well-formed end whose port this node knows and whose section adopts
  // as an unsafe region of the capacity with the guid.
  static std::optional<ReceivedEnd> ReadSerializedEnd(const void* data, size_t num_bytes,
                                                      const ports::PortName* ports,
                                                      size_t num_ports,
                                                      PlatformHandle* platform_handles,
                                                      size_t num_platform_handles);

  // The ring's bytes; null once the end has no region.
  uint8_t* ring() const;
  uint32_t capacity() const { return options_.capacity_num_bytes; }
  uint32_t element_size() const { return options_.element_num_bytes; }
  bool has_region() const { return region_.IsValid(); }

  // Copies between the ring at `offset` and `buffer`, wrapping at the end.
  void CopyIntoRing(uint32_t offset, const void* buffer, uint32_t num_bytes);
  void CopyOutOfRing(uint32_t offset, void* buffer, uint32_t num_bytes) const;

  // The state update, run under `lock_` when the control port's status may
  // have changed and after deserialization: reads the port's status and
  // takes the control messages waiting there, then tells the watchers when
  // anything reported changed.
  void UpdateSignalsStateNoLock();
  void NotifySignalsChangedNoLock();

  // What the two kinds add.
  virtual DataPipeCommand ExpectedCommand() const = 0;
  virtual const char* ReceivedTraceEventName() const = 0;
  // Adds the bytes that a control message announces; false ends the loop
  // of the state update (the message is dropped).
  virtual bool AddAnnouncedBytesNoLock(uint32_t num_bytes) = 0;
  // Takes a received end's offset and count.
  virtual void RestoreNoLock(const SerializedState& state) = 0;
  // The end's offset and count as a serialized end carries them.
  virtual uint32_t OffsetNoLock() const = 0;
  virtual uint32_t CountNoLock() const = 0;
  virtual void OnCountChangedNoLock() {}
  virtual bool InTwoPhaseOperationNoLock() const = 0;
  virtual QuibHandleSignalsState GetHandleSignalsStateNoLock() const = 0;

  NodeController* const node_controller_;
  const ports::PortRef control_port_;
  const uint64_t pipe_id_;
  const QuibCreateDataPipeOptions options_;

  mutable base::Lock lock_;
  WatcherSet watchers_{this};
  base::UnsafeSharedRegion region_;
  base::WritableSharedMapping mapping_;
  bool in_transit_ = false;
  bool is_closed_ = false;
  bool peer_closed_ = false;
  bool peer_remote_ = false;
  bool transferred_ = false;

 private:
  class PortObserverThunk;

  void OnPortStatusChanged();
  // Takes the control messages waiting on the port; `lock_` held.
  void ReceiveControlMessagesNoLock();
};

}  // namespace quib

#endif  // QUIB_CORE_DATA_PIPE_DISPATCHER_H_
