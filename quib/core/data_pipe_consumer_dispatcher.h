// The reading end of a data pipe: copies announced bytes out of the ring,
// or lends the caller the contiguous readable bytes in whole elements
// (two-phase; an element that wraps around the end of the ring is lent as a
// copy), and gives consumed space back to the producer with DATA_WAS_READ.
// The producer's DATA_WAS_WRITTEN announces new bytes.

#ifndef QUIB_CORE_DATA_PIPE_CONSUMER_DISPATCHER_H_
#define QUIB_CORE_DATA_PIPE_CONSUMER_DISPATCHER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "quib/core/data_pipe_dispatcher.h"

namespace quib {

class DataPipeConsumerDispatcher : public DataPipeDispatcher {
 public:
  // A new consumer over the whole ring, observing `control_port`; null when
  // the ring cannot be mapped.
  static base::RefPtr<DataPipeConsumerDispatcher> Create(NodeController* node_controller,
                                                         const ports::PortRef& control_port,
                                                         base::UnsafeSharedRegion region,
                                                         const QuibCreateDataPipeOptions& options,
                                                         uint64_t pipe_id);
  // A consumer rebuilt from a serialized end; null for data that does not
  // fit one.
  static base::RefPtr<Dispatcher> Deserialize(const void* data, size_t num_bytes,
                                              const ports::PortName* ports, size_t num_ports,
                                              PlatformHandle* platform_handles,
                                              size_t num_platform_handles);

  // Dispatcher:
  Type GetType() const override;
  QuibResult ReadData(uint32_t flags, void* elements, uint32_t* num_bytes) override;
  QuibResult BeginReadData(const void** buffer, uint32_t* buffer_num_bytes) override;
  QuibResult EndReadData(uint32_t num_bytes_read) override;
  void CancelTransit() override;

 private:
  friend class DataPipeDispatcher;
  using DataPipeDispatcher::DataPipeDispatcher;
  ~DataPipeConsumerDispatcher() override;

  // Gives `num_bytes` at `read_offset_` back to the producer. Expects
  // `lock_` held, and releases it while the message goes out.
  void ConsumeNoLock(uint32_t num_bytes);

  // DataPipeDispatcher:
  DataPipeCommand ExpectedCommand() const override;
  const char* ReceivedTraceEventName() const override;
  bool AddAnnouncedBytesNoLock(uint32_t num_bytes) override;
  void RestoreNoLock(const SerializedState& state) override;
  uint32_t OffsetNoLock() const override { return read_offset_; }
  uint32_t CountNoLock() const override { return bytes_available_; }
  void OnCountChangedNoLock() override { new_data_available_ = true; }
  bool InTwoPhaseOperationNoLock() const override { return in_two_phase_read_; }
  QuibHandleSignalsState GetHandleSignalsStateNoLock() const override;

  bool in_two_phase_read_ = false;
  uint32_t two_phase_max_bytes_read_ = 0;
  // The copy of an element that wraps around the end of the ring, lent by
  // the open two-phase read.
  std::vector<uint8_t> two_phase_staging_;
  // Where the next unread byte is.
  uint32_t read_offset_ = 0;
  uint32_t bytes_available_ = 0;
  // Bytes arrived since the consumer last looked.
  bool new_data_available_ = false;
};

}  // namespace quib

#endif  // QUIB_CORE_DATA_PIPE_CONSUMER_DISPATCHER_H_
