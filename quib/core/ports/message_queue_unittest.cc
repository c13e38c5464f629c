#include "quib/core/ports/message_queue.h"

#include <unordered_set>
#include <vector>

#include "base/random/random.h"
#include "base/test/step_cost.h"
#include "gtest/gtest.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

std::unique_ptr<UserMessageEvent> Numbered(uint64_t sequence_num, const char* payload = "") {
  auto message = test::MakeTestMessage(payload);
  message->set_sequence_num(sequence_num);
  return message;
}

// Takes the next message and moves the sequence on, as a reader does.
uint64_t ReadNext(MessageQueue& queue) {
  const auto message = queue.GetNextMessage();
  if (message == nullptr) return 0;
  queue.MessageProcessed();
  return message->sequence_num();
}

TEST(MessageQueueTest, HandsOutInSequenceOrder) {
  MessageQueue queue(1);
  EXPECT_FALSE(queue.AcceptMessage(Numbered(3)));
  EXPECT_FALSE(queue.HasNextMessage());
  EXPECT_EQ(queue.GetNextMessage(), nullptr);
  EXPECT_EQ(queue.queued_message_count(), 1u);
  EXPECT_TRUE(queue.AcceptMessage(Numbered(1)));
  EXPECT_TRUE(queue.HasNextMessage());
  EXPECT_TRUE(queue.AcceptMessage(Numbered(2)));
  EXPECT_EQ(ReadNext(queue), 1u);
  EXPECT_EQ(ReadNext(queue), 2u);
  EXPECT_EQ(ReadNext(queue), 3u);
  EXPECT_EQ(ReadNext(queue), 0u);
  EXPECT_EQ(queue.next_sequence_num(), 4u);
}

TEST(MessageQueueTest, TakingDoesNotAdvanceTheSequence) {
  MessageQueue queue(5);
  queue.AcceptMessage(Numbered(5));
  queue.AcceptMessage(Numbered(6));
  ASSERT_NE(queue.GetNextMessage(), nullptr);
  EXPECT_EQ(queue.next_sequence_num(), 5u);
  // 6 waits until 5 is marked processed.
  EXPECT_FALSE(queue.HasNextMessage());
  queue.MessageProcessed();
  EXPECT_TRUE(queue.HasNextMessage());
}

TEST(MessageQueueTest, UnsignalableQueueReportsNothing) {
  MessageQueue queue(1);
  queue.set_signalable(false);
  EXPECT_FALSE(queue.AcceptMessage(Numbered(1)));
  EXPECT_TRUE(queue.HasNextMessage());
  queue.set_signalable(true);
  EXPECT_TRUE(queue.AcceptMessage(Numbered(2)));
}

TEST(MessageQueueTest, CountsBytesAndTakesAll) {
  MessageQueue queue(1);
  queue.AcceptMessage(Numbered(2, "abcd"));
  queue.AcceptMessage(Numbered(1, "xy"));
  EXPECT_EQ(queue.queued_num_bytes(), 6u);
  EXPECT_EQ(ReadNext(queue), 1u);
  EXPECT_EQ(queue.queued_num_bytes(), 4u);
  queue.AcceptMessage(Numbered(3, "123"));
  std::vector<std::unique_ptr<UserMessageEvent>> taken;
  queue.TakeAllMessages(&taken);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(queue.queued_message_count(), 0u);
  EXPECT_EQ(queue.queued_num_bytes(), 0u);
  EXPECT_FALSE(queue.HasNextMessage());
}

TEST(MessageQueueTest, ManyMessagesInReverseOrder) {
  MessageQueue queue(1);
  constexpr uint64_t kCount = 2000;
  for (uint64_t i = kCount; i >= 1; --i) queue.AcceptMessage(Numbered(i));
  for (uint64_t i = 1; i <= kCount; ++i) ASSERT_EQ(ReadNext(queue), i);
  EXPECT_EQ(queue.queued_message_count(), 0u);
}

// Storage a queue may still hold once it is down to a few messages.
constexpr size_t kSmallStorageBytes = 4096;

// Reading a long queue gives its storage back in a few steps, each paid for
// by the reads before it, and a queue that swings around one size keeps its
// storage: the cost of reading stays proportional to what is read.
TEST(MessageQueueTest, StorageIsGivenBackAtACostProportionalToTheReads) {
  MessageQueue queue(1);
  constexpr uint64_t kCount = 100'000;
  for (uint64_t i = 1; i <= kCount; ++i) queue.AcceptMessage(Numbered(i));
  // Each change of the storage while reading is one reallocation.
  size_t reallocations = 0;
  size_t storage = queue.queued_storage_bytes();
  auto count_reallocation = [&] {
    if (queue.queued_storage_bytes() != storage) ++reallocations;
    storage = queue.queued_storage_bytes();
  };
  for (uint64_t i = 1; i <= kCount; ++i) {
    ASSERT_EQ(ReadNext(queue), i);
    count_reallocation();
  }
  EXPECT_LE(reallocations, 20u);
  EXPECT_LT(queue.queued_storage_bytes(), kSmallStorageBytes);

  // Around 1,024 messages, one written for each read.
  for (uint64_t i = kCount + 1; i <= kCount + 1'024; ++i) queue.AcceptMessage(Numbered(i));
  storage = queue.queued_storage_bytes();
  reallocations = 0;
  for (uint64_t i = kCount + 1; i <= kCount + 10'000; ++i) {
    ASSERT_EQ(ReadNext(queue), i);
    count_reallocation();
    queue.AcceptMessage(Numbered(i + 1'024));
    count_reallocation();
  }
  EXPECT_EQ(reallocations, 0u);
}

// A long queue whose messages are taken out (as a pipe with a hole ends, or
// as a port turns into a proxy) gives its storage back too, while the port
// goes on with a few messages.
TEST(MessageQueueTest, StorageLeftByATakeIsGivenBack) {
  constexpr uint64_t kCount = 100'000;
  for (const bool take_all : {false, true}) {
    SCOPED_TRACE(take_all ? "all taken" : "waiting ones taken");
    MessageQueue queue(1);
    // Number 1 never comes: all of these wait.
    for (uint64_t i = 2; i <= kCount + 1; ++i) queue.AcceptMessage(Numbered(i));
    std::vector<std::unique_ptr<UserMessageEvent>> taken;
    if (take_all) {
      queue.TakeAllMessages(&taken);
    } else {
      queue.TakeWaitingMessages(&taken);
    }
    ASSERT_EQ(taken.size(), kCount);
    ASSERT_EQ(queue.queued_message_count(), 0u);
    for (uint64_t i = 1; i <= 100; ++i) {
      queue.AcceptMessage(Numbered(i));
      ASSERT_EQ(ReadNext(queue), i);
    }
    EXPECT_LT(queue.queued_storage_bytes(), kSmallStorageBytes);
  }
}

// A message that waits for an earlier one carries its charge until the
// gap before it fills, until it is taken as its sender's, or until the
// queue is emptied; the run of readable numbers follows.
TEST(MessageQueueTest, WaitingChargesLastOnlyWhileTheMessagesWait) {
  const NodeName kSender(7, 7);
  const NodeName kOther(8, 8);
  ParkedTotals totals;
  MessageQueue queue(1);
  // Queues `sequence_num`, charged to `node` when it waits.
  auto accept = [&](uint64_t sequence_num, const NodeName& node) {
    const bool waits = queue.WouldWait(sequence_num);
    queue.AcceptMessage(Numbered(sequence_num, "x"));
    if (!waits) return;
    ASSERT_TRUE(totals.Charge(node, 1, /*bounded=*/true));
    queue.RecordWaitingCharge(sequence_num, node, 1, &totals);
  };
  accept(3, kSender);
  accept(4, kSender);
  accept(6, kOther);
  EXPECT_EQ(totals.Get(kSender).events, 2u);
  EXPECT_EQ(queue.LastContiguousSequenceNum(), 0u);

  // 1 and 2 fill the gap before 3 and 4, which no longer wait.
  accept(1, kSender);
  EXPECT_EQ(totals.Get(kSender).events, 2u);
  accept(2, kSender);
  EXPECT_EQ(totals.Get(kSender).events, 0u);
  EXPECT_EQ(queue.LastContiguousSequenceNum(), 4u);
  EXPECT_FALSE(queue.WouldWait(5));
  EXPECT_TRUE(queue.WouldWait(7));

  // A lost sender's waiting messages go, with their charges; others stay.
  accept(8, kSender);
  std::vector<std::unique_ptr<UserMessageEvent>> taken;
  queue.TakeWaitingMessagesFrom(kSender, &taken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->sequence_num(), 8u);
  EXPECT_EQ(totals.Get(kSender).events, 0u);
  EXPECT_EQ(totals.Get(kOther).events, 1u);
  EXPECT_EQ(queue.queued_message_count(), 5u);
  for (uint64_t expected = 1; expected <= 4; ++expected) EXPECT_EQ(ReadNext(queue), expected);
  EXPECT_EQ(ReadNext(queue), 0u);

  // Emptied, the queue releases every charge.
  taken.clear();
  queue.TakeAllMessages(&taken);
  EXPECT_EQ(totals.Get(kOther).events, 0u);
  EXPECT_FALSE(queue.WouldWait(5));
}

// Numbers a sender chooses so that the standard library's own hash (the
// number itself, modulo the bucket count) puts all of them in one bucket
// cost a queue what random numbers cost: each look-up of such a number
// walked all that waited.
TEST(MessageQueueTest, NumbersChosenToShareABucketCostWhatRandomNumbersCost) {
  // As many as the standard library's set keeps in its 1,109 buckets.
  static constexpr uint64_t kWaiting = 1'100;
  std::unordered_set<uint64_t> shape;
  for (uint64_t i = 0; i < kWaiting; ++i) shape.insert(i);
  const uint64_t buckets = shape.bucket_count();
  // Numbers past the next one (1), far within what a sender may run
  // ahead, made beforehand so that a step of either kind does the same.
  std::vector<uint64_t> colliding(3 * kWaiting);
  std::vector<uint64_t> random(3 * kWaiting);
  for (uint64_t i = 0; i < 3 * kWaiting; ++i) {
    colliding[i] = 2 + i * buckets;
    random[i] = 2 + base::RandomUint64() % (3 * kWaiting * buckets);
  }
  // A queue of early messages of one kind's numbers, then steps that each
  // ask it whether it takes a number of that kind that it does not hold
  // (none it was given, but by chance), counting a yes in `*taken`.
  const auto steps_of = [&](MessageQueue* queue, const std::vector<uint64_t>& numbers,
                            uint64_t* taken) {
    for (uint64_t i = 0; queue->queued_message_count() < kWaiting; ++i) {
      if (queue->CanAcceptSequenceNum(numbers[i])) queue->AcceptMessage(Numbered(numbers[i]));
    }
    return [queue, &numbers, taken](uint64_t index) {
      if (queue->CanAcceptSequenceNum(numbers[2 * kWaiting + index % kWaiting])) ++*taken;
    };
  };
  MessageQueue random_queue(1);
  MessageQueue colliding_queue(1);
  uint64_t random_taken = 0;
  uint64_t colliding_taken = 0;
  EXPECT_LE(
      base::test::ChosenStepCostRatio(steps_of(&random_queue, random, &random_taken),
                                      steps_of(&colliding_queue, colliding, &colliding_taken)),
      base::test::kSameStepCost);
  EXPECT_GT(random_taken, 0u);
  EXPECT_GT(colliding_taken, 0u);
}

}  // namespace
}  // namespace quib::ports
