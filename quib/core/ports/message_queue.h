// The receiving side's queue of user messages, which hands messages out in
// their senders' sequence order whatever order they arrived in.
//
// Every operation is called with the owning port's lock held.

#ifndef QUIB_CORE_PORTS_MESSAGE_QUEUE_H_
#define QUIB_CORE_PORTS_MESSAGE_QUEUE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/hash/keyed_hash.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/name.h"
#include "quib/core/ports/parked_totals.h"

namespace quib::ports {

class MessageQueue {
 public:
  // The first message handed out will be number `next_sequence_num`.
  explicit MessageQueue(uint64_t next_sequence_num);
  ~MessageQueue();

  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Whether a message numbered `sequence_num` may be queued: one below the
  // next number, or one already queued, would sit at the front for ever.
  bool CanAcceptSequenceNum(uint64_t sequence_num) const;

  // Queues `message`, which CanAcceptSequenceNum() must allow; true when the
  // next message is now available and the queue may say so.
  bool AcceptMessage(std::unique_ptr<UserMessageEvent> message);

  // Whether a message numbered `sequence_num` would wait for an earlier one
  // that has not arrived.
  bool WouldWait(uint64_t sequence_num) const {
    return sequence_num > last_contiguous_sequence_num_ + 1;
  }
  // Whether a queued message waits for an earlier one.
  bool HasWaitingMessages() const {
    // The numbers taken are distinct and none is below the next one; those
    // past the unbroken run wait.
    return queued_numbers_.size() > last_contiguous_sequence_num_ + 1 - next_sequence_num_;
  }
  // Records that the queued message `sequence_num`, which waits, was
  // charged to `node` in `totals` with `bytes`. The charge is released once
  // the message no longer waits or leaves the queue.
  void RecordWaitingCharge(uint64_t sequence_num, const NodeName& node, uint64_t bytes,
                           ParkedTotals* totals,
                           ParkedTotals::Account account = ParkedTotals::Account::kOwn);
  // Appends to `messages` every waiting message charged to `node`.
  void TakeWaitingMessagesFrom(const NodeName& node,
                               std::vector<std::unique_ptr<UserMessageEvent>>* messages);
  // Appends to `messages` every waiting message.
  void TakeWaitingMessages(std::vector<std::unique_ptr<UserMessageEvent>>* messages);

  // Whether the message numbered `next_sequence_num()` is queued.
  bool HasNextMessage() const;

  // Takes the next message in sequence, or null while it has not arrived.
  // Does not advance the sequence: call MessageProcessed() for each message
  // taken, once its fate is decided.
  std::unique_ptr<UserMessageEvent> GetNextMessage();
  void MessageProcessed();

  // Appends every queued message, in heap order, to `messages`.
  void TakeAllMessages(std::vector<std::unique_ptr<UserMessageEvent>>* messages);

  // The number of the last message of the unbroken run that starts at
  // `next_sequence_num()`: all that a reader can still take when nothing
  // more arrives.
  uint64_t LastContiguousSequenceNum() const { return last_contiguous_sequence_num_; }

  size_t queued_message_count() const { return heap_.size(); }
  // The bytes of the queue's own storage, the messages apart.
  size_t queued_storage_bytes() const;
  uint64_t queued_num_bytes() const { return total_queued_bytes_; }
  uint64_t next_sequence_num() const { return next_sequence_num_; }
  // A received port stays silent until its carrier has been read.
  void set_signalable(bool signalable) { signalable_ = signalable; }

 private:
  // A queued message beside its number, so that ordering the heap reads
  // no message.
  struct Entry {
    uint64_t sequence_num;
    std::unique_ptr<UserMessageEvent> message;
  };
  // A min-heap by sequence number: the front is the smallest.
  std::vector<Entry> heap_;
  // The numbers in `heap_` and the one taken but not yet processed, to
  // refuse a duplicate cheaply. Senders choose the numbers: keyed.
  std::unordered_set<uint64_t, base::KeyedIntHash> queued_numbers_;
  uint64_t next_sequence_num_;
  // The end of the unbroken run of numbers in `queued_numbers_` that
  // starts at `next_sequence_num_`; one below it when the run is empty.
  uint64_t last_contiguous_sequence_num_;
  bool signalable_ = true;
  uint64_t total_queued_bytes_ = 0;

  // What each waiting message was charged, by its number; all charges
  // are in `totals_`.
  struct WaitingCharge {
    NodeName node;
    uint64_t bytes;
    ParkedTotals::Account account;
  };
  // Moves every queued message that `take` selects to `messages`; none of
  // them may be in the unbroken run.
  template <typename Take>
  void TakeMessagesIf(Take take, std::vector<std::unique_ptr<UserMessageEvent>>* messages);
  // Gives back storage that is mostly unused.
  void GiveBackStorage();
  // Release the charge of message `sequence_num`, if any.
  void ReleaseWaitingCharge(uint64_t sequence_num);
  std::map<uint64_t, WaitingCharge> waiting_charges_;
  ParkedTotals* totals_ = nullptr;
};

}  // namespace quib::ports

#endif  // QUIB_CORE_PORTS_MESSAGE_QUEUE_H_
