// The writing end of a data pipe: copies bytes into the free part of the
// ring, or lends the caller the contiguous free space in whole elements
// (two-phase; an element that wraps around the end of the ring is lent as a
// separate buffer and copied in on commit), and announces each commit to
// the consumer with DATA_WAS_WRITTEN. The consumer's DATA_WAS_READ gives the
// space back.

#ifndef QUIB_CORE_DATA_PIPE_PRODUCER_DISPATCHER_H_
#define QUIB_CORE_DATA_PIPE_PRODUCER_DISPATCHER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "quib/core/data_pipe_dispatcher.h"

namespace quib {

class DataPipeProducerDispatcher : public DataPipeDispatcher {
 public:
  // A new producer over the whole ring, observing `control_port`; null when
  // the ring cannot be mapped.
  static base::RefPtr<DataPipeProducerDispatcher> Create(NodeController* node_controller,
                                                         const ports::PortRef& control_port,
                                                         base::UnsafeSharedRegion region,
                                                         const QuibCreateDataPipeOptions& options,
                                                         uint64_t pipe_id);
  // A producer rebuilt from a serialized end; null for data that does not
  // fit one.
  static base::RefPtr<Dispatcher> Deserialize(const void* data, size_t num_bytes,
                                              const ports::PortName* ports, size_t num_ports,
                                              PlatformHandle* platform_handles,
                                              size_t num_platform_handles);

  // Dispatcher:
  Type GetType() const override;
  QuibResult WriteData(const void* elements, uint32_t* num_bytes, uint32_t flags) override;
  QuibResult BeginWriteData(void** buffer, uint32_t* buffer_num_bytes, uint32_t flags) override;
  QuibResult EndWriteData(uint32_t num_bytes_written) override;
  void CancelTransit() override;

 private:
  friend class DataPipeDispatcher;

  DataPipeProducerDispatcher(NodeController* node_controller, const ports::PortRef& control_port,
                             uint64_t pipe_id, const QuibCreateDataPipeOptions& options,
                             base::UnsafeSharedRegion region);
  ~DataPipeProducerDispatcher() override;

  // Makes `num_bytes` at `write_offset_` readable; `lock_` held.
  void CommitNoLock(uint32_t num_bytes);

  // DataPipeDispatcher:
  DataPipeCommand ExpectedCommand() const override;
  const char* ReceivedTraceEventName() const override;
  bool AddAnnouncedBytesNoLock(uint32_t num_bytes) override;
  void RestoreNoLock(const SerializedState& state) override;
  uint32_t OffsetNoLock() const override { return write_offset_; }
  uint32_t CountNoLock() const override { return available_capacity_; }
  bool InTwoPhaseOperationNoLock() const override { return in_two_phase_write_; }
  QuibHandleSignalsState GetHandleSignalsStateNoLock() const override;

  bool in_two_phase_write_ = false;
  // The open two-phase write lends `two_phase_staging_` instead of the ring.
  bool writing_to_staging_ = false;
  // The most the open two-phase write may commit.
  uint32_t two_phase_max_bytes_written_ = 0;
  // One element that wraps around the end of the ring, written by the
  // caller and copied into the ring when committed.
  std::vector<uint8_t> two_phase_staging_;
  // Where the next byte goes.
  uint32_t write_offset_ = 0;
  // Free bytes; the whole ring at creation.
  uint32_t available_capacity_;
};

}  // namespace quib

#endif  // QUIB_CORE_DATA_PIPE_PRODUCER_DISPATCHER_H_
