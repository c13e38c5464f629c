#include "quib/core/ports/message_queue.h"

#include <algorithm>

#include "base/check.h"

namespace quib::ports {

namespace {

// Orders the heap so that the smallest sequence number is at the front.
template <typename Entry>
bool LaterSequenceNum(const Entry& a, const Entry& b) {
  return a.sequence_num > b.sequence_num;
}

// Storage is given back once less than a quarter of it is used (and it is
// more than a few entries' worth), and then only down to what is used: the
// next shrink needs three quarters of that taken first, so each
// reallocation is paid for by the reads before it, and a queue that swings
// around one size does not reallocate on every message.
constexpr size_t kMinSizeToShrink = 16;
constexpr size_t kShrinkWhenUsedBelow = 4;

// Whether storage for `capacity` entries holding `size` is to be given back.
bool MostlyUnused(size_t size, size_t capacity) {
  return capacity / kShrinkWhenUsedBelow > std::max(size, kMinSizeToShrink);
}

}  // namespace

MessageQueue::MessageQueue(uint64_t next_sequence_num)
    : next_sequence_num_(next_sequence_num), last_contiguous_sequence_num_(next_sequence_num - 1) {}

MessageQueue::~MessageQueue() = default;

bool MessageQueue::CanAcceptSequenceNum(uint64_t sequence_num) const {
  return sequence_num >= next_sequence_num_ && !queued_numbers_.contains(sequence_num);
}

bool MessageQueue::AcceptMessage(std::unique_ptr<UserMessageEvent> message) {
  CHECK(CanAcceptSequenceNum(message->sequence_num()));
  const uint64_t sequence_num = message->sequence_num();
  queued_numbers_.insert(sequence_num);
  total_queued_bytes_ += message->GetSizeIfSerialized();
  heap_.push_back({sequence_num, std::move(message)});
  // The run grows past every message that waited for this one.
  if (sequence_num == last_contiguous_sequence_num_ + 1) {
    while (queued_numbers_.contains(last_contiguous_sequence_num_ + 1)) {
      ++last_contiguous_sequence_num_;
      ReleaseWaitingCharge(last_contiguous_sequence_num_);
    }
  }
  std::push_heap(heap_.begin(), heap_.end(), &LaterSequenceNum<Entry>);
  return signalable_ && heap_.front().sequence_num == next_sequence_num_;
}

bool MessageQueue::HasNextMessage() const {
  return !heap_.empty() && heap_.front().sequence_num == next_sequence_num_;
}

std::unique_ptr<UserMessageEvent> MessageQueue::GetNextMessage() {
  if (!HasNextMessage()) return nullptr;
  std::pop_heap(heap_.begin(), heap_.end(), &LaterSequenceNum<Entry>);
  std::unique_ptr<UserMessageEvent> message = std::move(heap_.back().message);
  heap_.pop_back();
  total_queued_bytes_ -= message->GetSizeIfSerialized();
  GiveBackStorage();
  return message;
}

size_t MessageQueue::queued_storage_bytes() const {
  return heap_.capacity() * sizeof(Entry) + queued_numbers_.bucket_count() * sizeof(void*);
}

void MessageQueue::GiveBackStorage() {
  if (MostlyUnused(heap_.size(), heap_.capacity())) heap_.shrink_to_fit();
  // Erasing never shrinks a hash set's bucket array.
  if (MostlyUnused(queued_numbers_.size(), queued_numbers_.bucket_count())) {
    queued_numbers_.rehash(0);
  }
}

void MessageQueue::TakeAllMessages(std::vector<std::unique_ptr<UserMessageEvent>>* messages) {
  for (Entry& entry : heap_) messages->push_back(std::move(entry.message));
  heap_.clear();
  queued_numbers_.clear();
  total_queued_bytes_ = 0;
  last_contiguous_sequence_num_ = next_sequence_num_ - 1;
  while (!waiting_charges_.empty()) ReleaseWaitingCharge(waiting_charges_.begin()->first);
  GiveBackStorage();
}

void MessageQueue::RecordWaitingCharge(uint64_t sequence_num, const NodeName& node, uint64_t bytes,
                                       ParkedTotals* totals, ParkedTotals::Account account) {
  CHECK(WouldWait(sequence_num));
  CHECK(totals_ == nullptr || totals_ == totals);
  totals_ = totals;
  waiting_charges_.emplace(sequence_num, WaitingCharge{node, bytes, account});
}

void MessageQueue::TakeWaitingMessagesFrom(
    const NodeName& node, std::vector<std::unique_ptr<UserMessageEvent>>* messages) {
  TakeMessagesIf(
      [&](const std::unique_ptr<UserMessageEvent>& message) {
        const auto charge = waiting_charges_.find(message->sequence_num());
        return charge != waiting_charges_.end() && charge->second.node == node;
      },
      messages);
}

void MessageQueue::TakeWaitingMessages(std::vector<std::unique_ptr<UserMessageEvent>>* messages) {
  TakeMessagesIf(
      [&](const std::unique_ptr<UserMessageEvent>& message) {
        return WouldWait(message->sequence_num());
      },
      messages);
}

template <typename Take>
void MessageQueue::TakeMessagesIf(Take take,
                                  std::vector<std::unique_ptr<UserMessageEvent>>* messages) {
  const auto first_taken = std::stable_partition(
      heap_.begin(), heap_.end(),
      [&](const Entry& entry) { return !take(entry.message); });
  if (first_taken == heap_.end()) return;
  for (auto it = first_taken; it != heap_.end(); ++it) {
    const uint64_t sequence_num = it->sequence_num;
    queued_numbers_.erase(sequence_num);
    total_queued_bytes_ -= it->message->GetSizeIfSerialized();
    ReleaseWaitingCharge(sequence_num);
    messages->push_back(std::move(it->message));
  }
  heap_.erase(first_taken, heap_.end());
  std::make_heap(heap_.begin(), heap_.end(), &LaterSequenceNum<Entry>);
  GiveBackStorage();
}

void MessageQueue::ReleaseWaitingCharge(uint64_t sequence_num) {
  const auto charge = waiting_charges_.find(sequence_num);
  if (charge == waiting_charges_.end()) return;
  totals_->Release(charge->second.node, charge->second.bytes, charge->second.account);
  waiting_charges_.erase(charge);
}

void MessageQueue::MessageProcessed() {
  // The number stays taken until here, so that a copy arriving while the
  // caller decides cannot slip in.
  queued_numbers_.erase(next_sequence_num_);
  ++next_sequence_num_;
  GiveBackStorage();
  // The queue may have been emptied since the message was taken.
  last_contiguous_sequence_num_ = std::max(last_contiguous_sequence_num_, next_sequence_num_ - 1);
}

}  // namespace quib::ports
