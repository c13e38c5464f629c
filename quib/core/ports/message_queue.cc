#include "quib/core/ports/message_queue.h"

#include <algorithm>

#include "base/check.h"

namespace quib::ports {

namespace {

// Orders the heap so that the smallest sequence number is at the front.
bool LaterSequenceNum(const std::unique_ptr<UserMessageEvent>& a,
                      const std::unique_ptr<UserMessageEvent>& b) {
  return a->sequence_num() > b->sequence_num();
}

// Storage is given back only at these sizes, so that a queue that swings
// around one size does not reallocate on every message.
constexpr size_t kMinSizeToShrink = 16;
constexpr size_t kShrinkGranularity = 512;

}  // namespace

MessageQueue::MessageQueue(uint64_t next_sequence_num) : next_sequence_num_(next_sequence_num) {}

MessageQueue::~MessageQueue() = default;

bool MessageQueue::CanAcceptSequenceNum(uint64_t sequence_num) const {
  return sequence_num >= next_sequence_num_ && !queued_numbers_.contains(sequence_num);
}

bool MessageQueue::AcceptMessage(std::unique_ptr<UserMessageEvent> message) {
  CHECK(CanAcceptSequenceNum(message->sequence_num()));
  queued_numbers_.insert(message->sequence_num());
  total_queued_bytes_ += message->GetSizeIfSerialized();
  heap_.push_back(std::move(message));
  std::push_heap(heap_.begin(), heap_.end(), &LaterSequenceNum);
  return signalable_ && heap_.front()->sequence_num() == next_sequence_num_;
}

bool MessageQueue::HasNextMessage() const {
  return !heap_.empty() && heap_.front()->sequence_num() == next_sequence_num_;
}

std::unique_ptr<UserMessageEvent> MessageQueue::GetNextMessage() {
  if (!HasNextMessage()) return nullptr;
  std::pop_heap(heap_.begin(), heap_.end(), &LaterSequenceNum);
  std::unique_ptr<UserMessageEvent> message = std::move(heap_.back());
  heap_.pop_back();
  total_queued_bytes_ -= message->GetSizeIfSerialized();
  if (heap_.size() > kMinSizeToShrink && heap_.size() % kShrinkGranularity == 0) {
    heap_.shrink_to_fit();
  }
  return message;
}

void MessageQueue::TakeAllMessages(std::vector<std::unique_ptr<UserMessageEvent>>* messages) {
  for (auto& message : heap_) messages->push_back(std::move(message));
  heap_.clear();
  queued_numbers_.clear();
  total_queued_bytes_ = 0;
}

void MessageQueue::MessageProcessed() {
  // The number stays taken until here, so that a copy arriving while the
  // caller decides cannot slip in.
  queued_numbers_.erase(next_sequence_num_);
  ++next_sequence_num_;
}

uint64_t MessageQueue::LastContiguousSequenceNum() const {
  uint64_t last = next_sequence_num_ - 1;
  while (queued_numbers_.contains(last + 1)) ++last;
  return last;
}

}  // namespace quib::ports
