// The writing end of a data pipe.

#include "quib/core/data_pipe_producer_dispatcher.h"

#include <algorithm>
#include <utility>

namespace quib {

// static
base::RefPtr<DataPipeProducerDispatcher> DataPipeProducerDispatcher::Create(
    NodeController* node_controller, const ports::PortRef& control_port,
    base::UnsafeSharedRegion region, const QuibCreateDataPipeOptions& options, uint64_t pipe_id) {
  // Builds the producer through CreateEnd, which constructs it and calls Start(nullptr), so a
  // producer whose ring cannot be mapped whole comes back null.
  return CreateEnd<DataPipeProducerDispatcher>(node_controller, control_port, std::move(region),
                                               options, pipe_id);
}

// static
base::RefPtr<Dispatcher> DataPipeProducerDispatcher::Deserialize(const void* data, size_t num_bytes,
                                                                 const ports::PortName* ports,
                                                                 size_t num_ports,
                                                                 PlatformHandle* platform_handles,
                                                                 size_t num_platform_handles) {
  // DeserializeEnd validates the data first, then constructs with the received port, options and
  // region, and calls Start with the restored state, which reaches RestoreNoLock below.
  return DeserializeEnd<DataPipeProducerDispatcher>(data, num_bytes, ports, num_ports,
                                                    platform_handles, num_platform_handles);
}

DataPipeProducerDispatcher::DataPipeProducerDispatcher(NodeController* node_controller,
                                                       const ports::PortRef& control_port,
                                                       uint64_t pipe_id,
                                                       const QuibCreateDataPipeOptions& options,
                                                       base::UnsafeSharedRegion region)
    : DataPipeDispatcher(node_controller, control_port, pipe_id, options, std::move(region)),
      available_capacity_(options.capacity_num_bytes) {}

DataPipeProducerDispatcher::~DataPipeProducerDispatcher() = default;

// A serialized producer carries its write offset in `offset` and its free bytes in `count`; Start
// applies them before the state update takes any DATA_WAS_READ messages already queued on the
// port.
void DataPipeProducerDispatcher::RestoreNoLock(const SerializedState& state) {
  write_offset_ = state.offset;
  available_capacity_ = state.count;
}

Dispatcher::Type DataPipeProducerDispatcher::GetType() const { return Type::kDataPipeProducer; }

QuibResult DataPipeProducerDispatcher::WriteData(const void* elements, uint32_t* num_bytes,
                                                 uint32_t flags) {
  uint32_t written;
  {
    base::AutoLock lock(lock_);
    if (!has_region() || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
    if (in_two_phase_write_) return QUIB_RESULT_BUSY;
    if (peer_closed_) return QUIB_RESULT_FAILED_PRECONDITION;
    // Checks run in order: no region or in transit, then an open two-phase write, then a closed
    // peer, then the size. So a count of 0 with null `elements` still returns OK, because the null
    // check comes only after a nonzero amount is known to fit.
    const uint32_t count = *num_bytes;
    if (count % element_size() != 0) return QUIB_RESULT_INVALID_ARGUMENT;
    if (count == 0) return QUIB_RESULT_OK;
    if ((flags & QUIB_WRITE_DATA_FLAG_ALL_OR_NONE) != 0 && available_capacity_ < count) {
      return QUIB_RESULT_OUT_OF_RANGE;
    }
    // Example with element size 4 and 10 free bytes: a request for 12 gives min(12, 10) = 10, less
    // 10 % 4 = 2, so 8 bytes are written and *num_bytes becomes 8. With ALL_OR_NONE the same
    // request returns OUT_OF_RANGE instead.
    written = std::min(count, available_capacity_);
    // Whole elements only: the free space need not be a multiple of the
    // element size.
    written -= written % element_size();
    if (written == 0) return QUIB_RESULT_SHOULD_WAIT;
    if (elements == nullptr) return QUIB_RESULT_INVALID_ARGUMENT;
    CopyIntoRing(write_offset_, elements, written);
    CommitNoLock(written);
    *num_bytes = written;
    NotifySignalsChangedNoLock();
  }
  // `written` was fixed under the lock; the consumer hears of it only after the lock is released.
  SendDataPipeControlMessage(node_controller_, control_port_, DataPipeCommand::kDataWasWritten,
                             written);
  return QUIB_RESULT_OK;
}

QuibResult DataPipeProducerDispatcher::BeginWriteData(void** buffer, uint32_t* buffer_num_bytes,
                                                      uint32_t /*flags*/) {
  base::AutoLock lock(lock_);
  if (!has_region() || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
  if (in_two_phase_write_) return QUIB_RESULT_BUSY;
  if (peer_closed_) return QUIB_RESULT_FAILED_PRECONDITION;
  // Whole elements only, as for plain writes: less than one free element is
  // no room yet.
  if (available_capacity_ < element_size()) return QUIB_RESULT_SHOULD_WAIT;
  // Example with capacity 10, element size 4, write offset 8 and 6 bytes free: min(6, 10 - 8) = 2,
  // less 2 % 4 = 2, leaves 0. The element at offset 8 would run past the end of the ring, so it
  // goes to staging.
  uint32_t contiguous = std::min(available_capacity_, capacity() - write_offset_);
  contiguous -= contiguous % element_size();
  // While this is set, WRITABLE is not satisfied and further writes return BUSY until
  // EndWriteData.
  in_two_phase_write_ = true;
  if (contiguous == 0) {
    // The next element wraps around the end of the ring (the capacity is
    // not a multiple of the element size): the caller writes it here and
    // EndWriteData copies it into the ring.
    two_phase_staging_.resize(element_size());
    writing_to_staging_ = true;
    two_phase_max_bytes_written_ = element_size();
    *buffer = two_phase_staging_.data();
  } else {
    writing_to_staging_ = false;
    two_phase_max_bytes_written_ = contiguous;
    *buffer = ring() + write_offset_;
  }
  *buffer_num_bytes = two_phase_max_bytes_written_;
  NotifySignalsChangedNoLock();
  return QUIB_RESULT_OK;
}

QuibResult DataPipeProducerDispatcher::EndWriteData(uint32_t num_bytes_written) {
  bool committed;
  {
    base::AutoLock lock(lock_);
    if (is_closed_ || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
    if (!in_two_phase_write_) return QUIB_RESULT_FAILED_PRECONDITION;
    // All three limits must hold. With a limit of 8 and element size 4, committing 6 fails.
    // Failure still ends the two-phase write, commits nothing and returns INVALID_ARGUMENT. A
    // commit of 0 bytes succeeds and announces 0.
    committed = num_bytes_written <= available_capacity_ &&
                num_bytes_written % element_size() == 0 &&
                num_bytes_written <= two_phase_max_bytes_written_;
    // Staged bytes are copied now, at the same write offset that BeginWriteData used; CopyIntoRing
    // wraps them around the end of the ring.
    if (committed && writing_to_staging_) {
      CopyIntoRing(write_offset_, two_phase_staging_.data(), num_bytes_written);
    }
    if (committed) CommitNoLock(num_bytes_written);
    in_two_phase_write_ = false;
    writing_to_staging_ = false;
    two_phase_max_bytes_written_ = 0;
    NotifySignalsChangedNoLock();
  }
  if (!committed) return QUIB_RESULT_INVALID_ARGUMENT;
  SendDataPipeControlMessage(node_controller_, control_port_, DataPipeCommand::kDataWasWritten,
                             num_bytes_written);
  return QUIB_RESULT_OK;
}

void DataPipeProducerDispatcher::CancelTransit() {
  base::AutoLock lock(lock_);
  // Writes and two-phase writes are accepted again once this end stays here.
  in_transit_ = false;
  NotifySignalsChangedNoLock();
}

void DataPipeProducerDispatcher::CommitNoLock(uint32_t num_bytes) {
  available_capacity_ -= num_bytes;
  // The sum is taken in 64 bits so it cannot overflow before the modulo. Example with capacity 10:
  // offset 8 plus 4 gives 12 % 10 = 2.
  write_offset_ = static_cast<uint32_t>((uint64_t{write_offset_} + num_bytes) % capacity());
}

DataPipeCommand DataPipeProducerDispatcher::ExpectedCommand() const {
  return DataPipeCommand::kDataWasRead;
}

const char* DataPipeProducerDispatcher::ReceivedTraceEventName() const {
  return "DataPipeProducerDispatcher received DATA_WAS_READ";
}

bool DataPipeProducerDispatcher::AddAnnouncedBytesNoLock(uint32_t num_bytes) {
  // More free space than the ring holds: the message is dropped and the
  // rest stays queued.
  if (num_bytes > capacity() - available_capacity_) return false;
  available_capacity_ += num_bytes;
  return true;
}

QuibHandleSignalsState DataPipeProducerDispatcher::GetHandleSignalsStateNoLock() const {
  // Once the peer is closed, only PEER_CLOSED stays satisfiable, so a wait for WRITABLE ends
  // unsatisfied.
  if (peer_closed_) return {QUIB_HANDLE_SIGNAL_PEER_CLOSED, QUIB_HANDLE_SIGNAL_PEER_CLOSED};
  QuibHandleSignalsState state = {0, QUIB_HANDLE_SIGNAL_WRITABLE | QUIB_HANDLE_SIGNAL_PEER_CLOSED |
                                         QUIB_HANDLE_SIGNAL_PEER_REMOTE};
  if (!in_two_phase_write_ && has_region() && available_capacity_ > 0) {
    state.satisfied_signals |= QUIB_HANDLE_SIGNAL_WRITABLE;
  }
  if (peer_remote_) state.satisfied_signals |= QUIB_HANDLE_SIGNAL_PEER_REMOTE;
  return state;
}

}  // namespace quib
