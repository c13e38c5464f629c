// The reading end of a data pipe.

#include "quib/core/data_pipe_consumer_dispatcher.h"

#include <algorithm>
#include <utility>

namespace quib {

// static
base::RefPtr<DataPipeConsumerDispatcher> DataPipeConsumerDispatcher::Create(
    NodeController* node_controller, const ports::PortRef& control_port,
    base::UnsafeSharedRegion region, const QuibCreateDataPipeOptions& options, uint64_t pipe_id) {
  return CreateEnd<DataPipeConsumerDispatcher>(node_controller, control_port, std::move(region),
                                               options, pipe_id);
}

// static
base::RefPtr<Dispatcher> DataPipeConsumerDispatcher::Deserialize(const void* data, size_t num_bytes,
                                                                 const ports::PortName* ports,
                                                                 size_t num_ports,
                                                                 PlatformHandle* platform_handles,
                                                                 size_t num_platform_handles) {
  return DeserializeEnd<DataPipeConsumerDispatcher>(data, num_bytes, ports, num_ports,
                                                    platform_handles, num_platform_handles);
}

DataPipeConsumerDispatcher::~DataPipeConsumerDispatcher() = default;

// Start calls this under lock_ after restoring peer_closed_. The serialized offset and count
// become the read position and the unread bytes, and any unread bytes count as new, so a received
// end that holds data raises NEW_DATA_READABLE.
void DataPipeConsumerDispatcher::RestoreNoLock(const SerializedState& state) {
  read_offset_ = state.offset;
  bytes_available_ = state.count;
  new_data_available_ = state.count != 0;
}

Dispatcher::Type DataPipeConsumerDispatcher::GetType() const { return Type::kDataPipeConsumer; }

QuibResult DataPipeConsumerDispatcher::ReadData(uint32_t flags, void* elements,
                                                uint32_t* num_bytes) {
  base::AutoLock lock(lock_);
  if (!has_region() || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
  if (in_two_phase_read_) return QUIB_RESULT_BUSY;

  // Looking clears NEW_DATA_READABLE, whatever the answer; the traps learn
  // of it.
  const bool had_new_data = std::exchange(new_data_available_, false);
  // Every early return goes through answer, so watchers hear that NEW_DATA_READABLE was cleared
  // even when the read fails. The consuming path at the end notifies anyway.
  const auto answer = [&](QuibResult result) {
    if (had_new_data) NotifySignalsChangedNoLock();
    return result;
  };

  const bool discard = (flags & QUIB_READ_DATA_FLAG_DISCARD) != 0;
  const bool peek = (flags & QUIB_READ_DATA_FLAG_PEEK) != 0;
  if ((flags & QUIB_READ_DATA_FLAG_QUERY) != 0) {
    if (discard || peek) return answer(QUIB_RESULT_INVALID_ARGUMENT);
    *num_bytes = bytes_available_;
    return answer(QUIB_RESULT_OK);
  }
  if (discard && peek) return answer(QUIB_RESULT_INVALID_ARGUMENT);
  const uint32_t count = *num_bytes;
  if (count % element_size() != 0) return answer(QUIB_RESULT_INVALID_ARGUMENT);
  if ((flags & QUIB_READ_DATA_FLAG_ALL_OR_NONE) != 0 && bytes_available_ < count) {
    // With the peer closed no more bytes can arrive, so a short ALL_OR_NONE read is a failed
    // precondition rather than out of range.
    return answer(peer_closed_ ? QUIB_RESULT_FAILED_PRECONDITION : QUIB_RESULT_OUT_OF_RANGE);
  }
  // Example, with element size 16 and 100 bytes available: asking for 64 reads 64; asking for 208
  // takes min 100, then drops the 4-byte tail and reads 96.
  uint32_t read = std::min(count, bytes_available_);
  // Whole elements only: what a peer announced need not be a multiple of
  // the element size.
  read -= read % element_size();
  if (read == 0) {
    // Zero also covers having fewer bytes than one element; with a closed peer those bytes can
    // never grow into a whole element.
    return answer(peer_closed_ ? QUIB_RESULT_FAILED_PRECONDITION : QUIB_RESULT_SHOULD_WAIT);
  }
  if (!discard) {
    if (elements == nullptr) return answer(QUIB_RESULT_INVALID_ARGUMENT);
    CopyOutOfRing(read_offset_, elements, read);
  }
  *num_bytes = read;
  // A peek leaves read_offset_ and bytes_available_ untouched and sends no DATA_WAS_READ.
  if (peek) return answer(QUIB_RESULT_OK);
  // ConsumeNoLock drops lock_ while DATA_WAS_READ goes out, so the signals notified below are read
  // afresh after it.
  ConsumeNoLock(read);
  NotifySignalsChangedNoLock();
  return QUIB_RESULT_OK;
}

QuibResult DataPipeConsumerDispatcher::BeginReadData(const void** buffer,
                                                     uint32_t* buffer_num_bytes) {
  base::AutoLock lock(lock_);
  if (!has_region() || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
  if (in_two_phase_read_) return QUIB_RESULT_BUSY;
  const bool had_new_data = std::exchange(new_data_available_, false);
  // Whole elements only, as for plain reads: less than one element is
  // nothing to read yet.
  if (bytes_available_ < element_size()) {
    if (had_new_data) NotifySignalsChangedNoLock();
    return peer_closed_ ? QUIB_RESULT_FAILED_PRECONDITION : QUIB_RESULT_SHOULD_WAIT;
  }
  // Example, with capacity 1000, element 16 and 40 bytes at read_offset_ 960: min(40, 40) is
  // trimmed to 32, and two elements are lent in place. At offset 992 only 8 bytes precede the end,
  // which trims to 0, so the element is staged instead.
  uint32_t contiguous = std::min(capacity() - read_offset_, bytes_available_);
  contiguous -= contiguous % element_size();
  // Set before notifying, because GetHandleSignalsStateNoLock withholds READABLE while a two-phase
  // read is open.
  in_two_phase_read_ = true;
  if (contiguous == 0) {
    // The next element wraps around the end of the ring (the capacity is
    // not a multiple of the element size): it is lent as a copy.
    two_phase_staging_.resize(element_size());
    CopyOutOfRing(read_offset_, two_phase_staging_.data(), element_size());
    two_phase_max_bytes_read_ = element_size();
    *buffer = two_phase_staging_.data();
  } else {
    two_phase_max_bytes_read_ = contiguous;
    *buffer = ring() + read_offset_;
  }
  *buffer_num_bytes = two_phase_max_bytes_read_;
  NotifySignalsChangedNoLock();
  return QUIB_RESULT_OK;
}

QuibResult DataPipeConsumerDispatcher::EndReadData(uint32_t num_bytes_read) {
  base::AutoLock lock(lock_);
  if (!in_two_phase_read_) return QUIB_RESULT_FAILED_PRECONDITION;
  if (in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
  // Example, with 32 bytes lent and element size 16: 0, 16 or 32 are consumed; 20 or 48 end the
  // read with nothing consumed and return INVALID_ARGUMENT. A staged element is consumed across
  // the wrap by ConsumeNoLock's modulo.
  const bool consumed =
      num_bytes_read <= two_phase_max_bytes_read_ && num_bytes_read % element_size() == 0;
  in_two_phase_read_ = false;
  two_phase_max_bytes_read_ = 0;
  if (consumed) ConsumeNoLock(num_bytes_read);
  NotifySignalsChangedNoLock();
  return consumed ? QUIB_RESULT_OK : QUIB_RESULT_INVALID_ARGUMENT;
}

void DataPipeConsumerDispatcher::CancelTransit() {
  base::AutoLock lock(lock_);
  // UpdateSignalsStateNoLock skips control messages while in_transit_ is set, so running it again
  // here takes any that queued meanwhile.
  in_transit_ = false;
  UpdateSignalsStateNoLock();
}

void DataPipeConsumerDispatcher::ConsumeNoLock(uint32_t num_bytes) {
  // The sum is taken in 64 bits so it cannot overflow before the modulo; for example, offset 992
  // plus 16 in a 1000-byte ring gives 8.
  read_offset_ = static_cast<uint32_t>((uint64_t{read_offset_} + num_bytes) % capacity());
  bytes_available_ -= num_bytes;
  // While lock_ is free, another holder of it may change this end before the lock is taken back.
  lock_.Release();
  SendDataPipeControlMessage(node_controller_, control_port_, DataPipeCommand::kDataWasRead,
                             num_bytes);
  lock_.Acquire();
}

// Any other command in a control message makes ReceiveControlMessagesNoLock mark the peer closed.
DataPipeCommand DataPipeConsumerDispatcher::ExpectedCommand() const {
  return DataPipeCommand::kDataWasWritten;
}

const char* DataPipeConsumerDispatcher::ReceivedTraceEventName() const {
  return "DataPipeConsumerDispatcher received DATA_WAS_WRITTEN";
}

// The subtraction cannot underflow: bytes_available_ starts at no more than capacity and grows
// only here. Example, capacity 1024 with 100 announced: a further 1024 exceeds 924, so the peer
// counts as closed, the 100 stay readable, and the false return stops the receive loop.
bool DataPipeConsumerDispatcher::AddAnnouncedBytesNoLock(uint32_t num_bytes) {
  // More bytes than the ring holds: the producer is broken or hostile.
  if (num_bytes > capacity() - bytes_available_) {
    peer_closed_ = true;
    return false;
  }
  bytes_available_ += num_bytes;
  return true;
}

QuibHandleSignalsState DataPipeConsumerDispatcher::GetHandleSignalsStateNoLock() const {
  // READABLE is withheld during a two-phase read. It becomes unsatisfiable once the ring is gone
  // or the peer is closed with nothing left. NEW_DATA_READABLE stays satisfiable while the peer is
  // open or unseen data remains, and PEER_CLOSED is always satisfiable. After a closed peer's last
  // byte is read, both masks are exactly PEER_CLOSED.
  QuibHandleSignalsState state = {0, QUIB_HANDLE_SIGNAL_READABLE};
  if (has_region() && bytes_available_ > 0) {
    if (!in_two_phase_read_) {
      state.satisfied_signals |= QUIB_HANDLE_SIGNAL_READABLE;
      if (new_data_available_) state.satisfied_signals |= QUIB_HANDLE_SIGNAL_NEW_DATA_READABLE;
    }
  } else if (peer_closed_ || !has_region()) {
    state.satisfiable_signals &= ~QUIB_HANDLE_SIGNAL_READABLE;
  }
  if (has_region() && (new_data_available_ || !peer_closed_)) {
    state.satisfiable_signals |= QUIB_HANDLE_SIGNAL_NEW_DATA_READABLE;
  }
  if (peer_closed_) {
    state.satisfied_signals |= QUIB_HANDLE_SIGNAL_PEER_CLOSED;
  } else {
    state.satisfiable_signals |= QUIB_HANDLE_SIGNAL_PEER_REMOTE;
    if (peer_remote_) state.satisfied_signals |= QUIB_HANDLE_SIGNAL_PEER_REMOTE;
  }
  state.satisfiable_signals |= QUIB_HANDLE_SIGNAL_PEER_CLOSED;
  return state;
}

}  // namespace quib
