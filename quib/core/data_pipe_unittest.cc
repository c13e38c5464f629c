// Data pipes through the function table, in one process; and data-pipe ends
// rebuilt from crafted serialized forms, whose control port is a port the
// test holds, so that the test plays a broken or hostile peer.

#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/shared_memory/unsafe_shared_region.h"
#include "base/trace_event/trace_recorder_for_testing.h"
#include "gtest/gtest.h"
#include "quib/core/core.h"
#include "quib/core/core_test_support.h"
#include "quib/core/data_pipe_consumer_dispatcher.h"
#include "quib/core/data_pipe_dispatcher.h"
#include "quib/core/data_pipe_producer_dispatcher.h"
#include "quib/core/entrypoints.h"
#include "quib/core/ports/node.h"
#include "quib/core/request_context.h"
#include "quib/core/system_thunks.h"
#include "quib/core/user_message_impl.h"

namespace quib {
namespace {

// Exercises data pipes in one process through the function table: default and checked creation
// options, whole-element transfers, wrap-around in the ring, two-phase reads and writes, query,
// peek and discard, signals, closed peers, and ends moved through message pipes or held in
// transit. Every test runs on a ScopedTestCore, and the helpers of DataPipeTest wrap the thunk
// calls so that each test reads as a sequence of results. The SerializedForm test pins the 56-byte
// record that an end serializes to. CraftedDataPipeEndTest writes such records itself and rebuilds
// ends from them, over a shared section it also maps and a control port whose peer it keeps, so it
// can send well-formed or hostile control messages and check that bad input closes the end or is
// refused.
constexpr QuibHandleSignals kR = QUIB_HANDLE_SIGNAL_READABLE;
constexpr QuibHandleSignals kW = QUIB_HANDLE_SIGNAL_WRITABLE;
constexpr QuibHandleSignals kPC = QUIB_HANDLE_SIGNAL_PEER_CLOSED;
constexpr QuibHandleSignals kNew = QUIB_HANDLE_SIGNAL_NEW_DATA_READABLE;
constexpr QuibHandleSignals kPR = QUIB_HANDLE_SIGNAL_PEER_REMOTE;

// Bits for the flags field of the read and write options headers; reads refuse some combinations
// and unknown bits (see QueryPeekAndDiscard), and kAllOrNone also applies to writes.
constexpr uint32_t kAllOrNone = 1;
constexpr uint32_t kDiscard = 2;
constexpr uint32_t kQuery = 4;
constexpr uint32_t kPeek = 8;

// Options header of struct size 8 with flag bit 1, passed to AppendMessageData wherever a handle
// is attached to a message.
constexpr QuibOptionsHeader kCommit = {8, 1};

// Repeats the alphabet from `first`, so misplaced or reordered bytes show: Pattern(4) is "abcd",
// Pattern(28) ends in "ab", and Pattern(4, 'c') is "cdef".
std::string Pattern(size_t size, char first = 'a') {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 26);
  return text;
}

class DataPipeTest : public testing::Test {
 protected:
  // A pipe; `element` 0 means no options.
  std::pair<QuibHandle, QuibHandle> CreatePipe(uint32_t element = 0, uint32_t capacity = 0) {
    QuibHandle producer = 0;
    QuibHandle consumer = 0;
    // Struct size 16 and flags 0; capacity 0 here means the default capacity, as
    // CreationChecksItsOptions shows.
    const QuibCreateDataPipeOptions options = {16, 0, element, capacity};
    // A failed creation is recorded but the zeroed handles are still returned, so later calls in
    // the test fail too.
    EXPECT_EQ(thunks_.CreateDataPipe(element == 0 ? nullptr : &options, &producer, &consumer),
              QUIB_RESULT_OK);
    return {producer, consumer};
  }

  QuibResult Write(QuibHandle producer, const std::string& bytes, uint32_t flags = 0,
                   uint32_t* written = nullptr) {
    // num_bytes is in and out: the core lowers it to what it accepted, and `written` gets that
    // count whatever the result.
    uint32_t num_bytes = static_cast<uint32_t>(bytes.size());
    const QuibOptionsHeader options = {8, flags};
    const QuibResult result = thunks_.WriteData(producer, bytes.data(), &num_bytes, &options);
    if (written != nullptr) *written = num_bytes;
    return result;
  }

  // Reads up to `size` bytes; what was read, or "" with the result.
  std::string Read(QuibHandle consumer, uint32_t size, uint32_t flags = 0,
                   QuibResult* result = nullptr) {
    std::string bytes(size, '\0');
    uint32_t num_bytes = size;
    const QuibOptionsHeader options = {8, flags};
    // On success num_bytes holds the count actually read (or peeked), which may be less than
    // `size`; the buffer is trimmed to it below.
    const QuibResult read = thunks_.ReadData(consumer, &options, bytes.data(), &num_bytes);
    if (result != nullptr) *result = read;
    if (read != QUIB_RESULT_OK) return "";
    bytes.resize(num_bytes);
    return bytes;
  }

  uint32_t Query(QuibHandle consumer) {
    uint32_t num_bytes = 0;
    const QuibOptionsHeader options = {8, kQuery};
    // With kQuery no buffer is needed; num_bytes receives the number of readable bytes and nothing
    // is consumed.
    EXPECT_EQ(thunks_.ReadData(consumer, &options, nullptr, &num_bytes), QUIB_RESULT_OK);
    return num_bytes;
  }

  QuibHandleSignalsState Signals(QuibHandle handle) {
    // Starts at all ones so that a call that fills nothing cannot pass as an empty signal set.
    QuibHandleSignalsState state = {~0u, ~0u};
    EXPECT_EQ(thunks_.QueryHandleSignalsState(handle, &state), QUIB_RESULT_OK);
    return state;
  }

  // A message on a new message pipe carrying `handle`; returns the
  // received handle.
  QuibHandle SendThroughMessagePipe(QuibHandle handle) {
    QuibHandle a = 0;
    QuibHandle b = 0;
    EXPECT_EQ(thunks_.CreateMessagePipe(nullptr, &a, &b), QUIB_RESULT_OK);
    QuibMessageHandle message = 0;
    EXPECT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
    // Attaching the handle moves it into the message: afterwards the original handle is invalid
    // (ConsumerMovedKeepsUnreadBytes checks this).
    EXPECT_EQ(thunks_.AppendMessageData(message, 0, &handle, 1, &kCommit, nullptr, nullptr),
              QUIB_RESULT_OK);
    EXPECT_EQ(thunks_.WriteMessage(a, message, nullptr), QUIB_RESULT_OK);
    QuibMessageHandle received = 0;
    EXPECT_EQ(thunks_.ReadMessage(b, nullptr, &received), QUIB_RESULT_OK);
    QuibHandle handles[1] = {};
    uint32_t num_handles = 1;
    // Extracts the attached handle into `handles`; if nothing arrives it keeps its zero value and
    // the caller's ASSERT_NE catches it.
    EXPECT_EQ(thunks_.GetMessageData(received, nullptr, nullptr, nullptr, handles, &num_handles),
              QUIB_RESULT_OK);
    EXPECT_EQ(num_handles, 1u);
    // The extracted handle stays usable after the message and both pipe ends are gone; only the
    // data pipe end travels on.
    thunks_.DestroyMessage(received);
    thunks_.Close(a);
    thunks_.Close(b);
    return handles[0];
  }

  // The core of this test (a new one after a restart).
  Core* core() const { return test_core_.core(); }

  test::ScopedTestCore test_core_;
  // Initialized from test_core_, so test_core_ must stay declared first; members initialize in
  // declaration order.
  const QuibSystemThunks& thunks_ = test_core_.thunks();
};

TEST_F(DataPipeTest, DefaultPipeHolds65536Bytes) {
  auto [producer, consumer] = CreatePipe();
  const std::string full = Pattern(65536);
  uint32_t written = 0;
  EXPECT_EQ(Write(producer, full, 0, &written), QUIB_RESULT_OK);
  EXPECT_EQ(written, 65536u);
  // A plain write into a full pipe asks to wait, while an all-or-none write that cannot fit says
  // the size is out of range.
  EXPECT_EQ(Write(producer, "x"), QUIB_RESULT_SHOULD_WAIT);
  EXPECT_EQ(Write(producer, "x", kAllOrNone), QUIB_RESULT_OUT_OF_RANGE);
  EXPECT_EQ(Signals(producer).satisfied_signals & kW, 0u);

  EXPECT_EQ(Query(consumer), 65536u);
  EXPECT_EQ(Read(consumer, 65536), full);
  // Exactly WRITABLE: draining the pipe restores writability and nothing else is set.
  EXPECT_EQ(Signals(producer).satisfied_signals, kW);
}

TEST_F(DataPipeTest, CreationChecksItsOptions) {
  struct Case {
    QuibCreateDataPipeOptions options;
    QuibResult expected;
  };
  // Struct sizes below 16 are refused, as are an element size of 0 and one larger than the
  // capacity (11 over 10, and 65537 with the default capacity).
  const Case cases[] = {
      {{16, 0, 1, 0}, QUIB_RESULT_OK},  // capacity 0 means the default
      {{16, 0, 4, 10}, QUIB_RESULT_OK},
      {{32, 0xFFFFFFFF, 8, 8}, QUIB_RESULT_OK},  // flags are not read
      {{15, 0, 1, 10}, QUIB_RESULT_INVALID_ARGUMENT},
      {{8, 0, 1, 10}, QUIB_RESULT_INVALID_ARGUMENT},
      {{16, 0, 0, 10}, QUIB_RESULT_INVALID_ARGUMENT},
      {{16, 0, 11, 10}, QUIB_RESULT_INVALID_ARGUMENT},
      {{16, 0, 65537, 0}, QUIB_RESULT_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    QuibHandle producer = 0;
    QuibHandle consumer = 0;
    // The streamed fields name the failing case in the test output.
    EXPECT_EQ(thunks_.CreateDataPipe(&c.options, &producer, &consumer), c.expected)
        << c.options.struct_size << " " << c.options.element_num_bytes << " "
        << c.options.capacity_num_bytes;
    if (c.expected == QUIB_RESULT_OK) {
      EXPECT_EQ(thunks_.Close(producer), QUIB_RESULT_OK);
      EXPECT_EQ(thunks_.Close(consumer), QUIB_RESULT_OK);
    }
  }
  QuibHandle handle = 0;
  // Either output pointer being null is refused.
  EXPECT_EQ(thunks_.CreateDataPipe(nullptr, nullptr, &handle), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.CreateDataPipe(nullptr, &handle, nullptr), QUIB_RESULT_INVALID_ARGUMENT);

  // Too large for any section.
  const QuibCreateDataPipeOptions huge = {16, 0, 1, 0xFFFFFFFF};
  QuibHandle other = 0;
  // Option checks pass here, so the failure comes from allocating the ring, reported as resource
  // exhaustion.
  EXPECT_EQ(thunks_.CreateDataPipe(&huge, &handle, &other), QUIB_RESULT_RESOURCE_EXHAUSTED);
}

TEST_F(DataPipeTest, TransfersAreWholeElements) {
  // The capacity, 10, is no multiple of the element size, 4.
  auto [producer, consumer] = CreatePipe(4, 10);
  // 10 bytes is two and a half elements of 4, so the write is refused outright.
  EXPECT_EQ(Write(producer, Pattern(10)), QUIB_RESULT_INVALID_ARGUMENT);
  uint32_t written = 0;
  // Of the 12 bytes offered only two elements fit in 10 bytes, so 8 are written and the count is
  // lowered.
  EXPECT_EQ(Write(producer, Pattern(12), 0, &written), QUIB_RESULT_OK);
  EXPECT_EQ(written, 8u);
  // Two free bytes hold no element.
  EXPECT_EQ(Write(producer, Pattern(4)), QUIB_RESULT_SHOULD_WAIT);

  QuibResult result;
  // A read count that is not a whole number of elements (6 with elements of 4) is refused.
  Read(consumer, 6, 0, &result);
  EXPECT_EQ(result, QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(Read(consumer, 12), Pattern(8));
}

TEST_F(DataPipeTest, WrappedDataReadsInOrder) {
  auto [producer, consumer] = CreatePipe(1, 10);
  // Writing and reading 7 bytes leaves both positions at offset 7 of the 10-byte ring.
  EXPECT_EQ(Write(producer, "0123456"), QUIB_RESULT_OK);
  EXPECT_EQ(Read(consumer, 7), "0123456");
  // Starts at offset 7 and crosses the end of the ring.
  EXPECT_EQ(Write(producer, "abcdefgh"), QUIB_RESULT_OK);
  // A peek returns bytes without consuming them; the next read still starts at "a".
  EXPECT_EQ(Read(consumer, 3, kPeek), "abc");
  EXPECT_EQ(Read(consumer, 10), "abcdefgh");

  // Two-phase transfers see only the contiguous part.
  EXPECT_EQ(Write(producer, "12345678"), QUIB_RESULT_OK);
  const void* read_buffer = nullptr;
  uint32_t readable = 0;
  ASSERT_EQ(thunks_.BeginReadData(consumer, nullptr, &read_buffer, &readable), QUIB_RESULT_OK);
  // From offset 5 to the end.
  EXPECT_EQ(std::string(static_cast<const char*>(read_buffer), readable), "12345");
  // Committing 5 leaves "678" at offsets 0 to 2 and the write position at 3.
  EXPECT_EQ(thunks_.EndReadData(consumer, readable, nullptr), QUIB_RESULT_OK);
  void* write_buffer = nullptr;
  uint32_t writable = 0;
  ASSERT_EQ(thunks_.BeginWriteData(producer, nullptr, &write_buffer, &writable), QUIB_RESULT_OK);
  EXPECT_EQ(writable, 7u);  // from offset 3 to the end
  std::memcpy(write_buffer, "vwxyz", 5);
  EXPECT_EQ(thunks_.EndWriteData(producer, 5, nullptr), QUIB_RESULT_OK);
  // "678" from the wrapped part, then "vwxyz" from offsets 3 to 7.
  EXPECT_EQ(Read(consumer, 10), "678vwxyz");
}

TEST_F(DataPipeTest, TwoPhaseTransfersMoveOnWhenAnElementWrapsAround) {
  // With elements of 4 in a ring of 10, every third element straddles the
  // end of the ring; each side in turn uses two-phase calls only.
  struct Mode {
    bool two_phase_write;
    bool two_phase_read;
  };
  // Plain calls on both sides are covered by the other tests, so only mixes with at least one
  // two-phase side are run.
  for (const Mode mode : {Mode{true, true}, Mode{true, false}, Mode{false, true}}) {
    SCOPED_TRACE(testing::Message() << "two-phase write " << mode.two_phase_write
                                    << ", two-phase read " << mode.two_phase_read);
    auto [producer, consumer] = CreatePipe(4, 10);
    std::string sent;
    std::string received;
    // Write offsets run 0, 4, 8, 2, 6 and repeat every five elements, so rounds 2 and 7 start at
    // offset 8 with only 2 bytes before the ring's end; 12 rounds cross that point twice.
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(round);
      // Each round sends distinct bytes ('a' + round onward), so a misplaced element fails the
      // final comparison.
      const std::string element = Pattern(4, static_cast<char>('a' + round));
      if (mode.two_phase_write) {
        void* buffer = nullptr;
        uint32_t writable = 0;
        ASSERT_EQ(thunks_.BeginWriteData(producer, nullptr, &buffer, &writable), QUIB_RESULT_OK);
        // Even when the element straddles the ring's end, a two-phase write must offer at least
        // one whole element, in whole elements.
        ASSERT_GE(writable, 4u);
        EXPECT_EQ(writable % 4, 0u);
        std::memcpy(buffer, element.data(), 4);
        ASSERT_EQ(thunks_.EndWriteData(producer, 4, nullptr), QUIB_RESULT_OK);
      } else {
        ASSERT_EQ(Write(producer, element), QUIB_RESULT_OK);
      }
      sent += element;
      // Each round reads its element back, so the ring never holds more than one element.
      if (mode.two_phase_read) {
        const void* buffer = nullptr;
        uint32_t readable = 0;
        ASSERT_EQ(thunks_.BeginReadData(consumer, nullptr, &buffer, &readable), QUIB_RESULT_OK);
        // The same holds for reads: the straddling element is offered whole, never as a 2-byte
        // fragment.
        ASSERT_GE(readable, 4u);
        EXPECT_EQ(readable % 4, 0u);
        received.append(static_cast<const char*>(buffer), 4);
        ASSERT_EQ(thunks_.EndReadData(consumer, 4, nullptr), QUIB_RESULT_OK);
      } else {
        received += Read(consumer, 4);
      }
    }
    EXPECT_EQ(received, sent);
    EXPECT_EQ(thunks_.Close(producer), QUIB_RESULT_OK);
    EXPECT_EQ(thunks_.Close(consumer), QUIB_RESULT_OK);
  }
}

TEST_F(DataPipeTest, TwoPhaseWriteWaitsForAWholeFreeElement) {
  auto [producer, consumer] = CreatePipe(4, 10);
  ASSERT_EQ(Write(producer, Pattern(8)), QUIB_RESULT_OK);
  // Two free bytes hold no element: as for plain writes, no room yet.
  void* buffer = nullptr;
  uint32_t writable = 0;
  // 8 of 10 bytes are used; 2 free bytes make no element, so the begin fails and no two-phase
  // write is open, as the end call then shows.
  EXPECT_EQ(thunks_.BeginWriteData(producer, nullptr, &buffer, &writable), QUIB_RESULT_SHOULD_WAIT);
  EXPECT_EQ(thunks_.EndWriteData(producer, 0, nullptr), QUIB_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(Read(consumer, 4), Pattern(4));
  // After one element is read 6 bytes are free and exactly one element of 4 is offered; ending
  // with 0 commits nothing.
  ASSERT_EQ(thunks_.BeginWriteData(producer, nullptr, &buffer, &writable), QUIB_RESULT_OK);
  EXPECT_EQ(writable, 4u);
  EXPECT_EQ(thunks_.EndWriteData(producer, 0, nullptr), QUIB_RESULT_OK);
}

TEST_F(DataPipeTest, QueryPeekAndDiscard) {
  auto [producer, consumer] = CreatePipe();
  EXPECT_EQ(Write(producer, "hello world"), QUIB_RESULT_OK);
  EXPECT_EQ(Query(consumer), 11u);
  EXPECT_EQ(Read(consumer, 5, kPeek), "hello");
  // Peeking twice returns the same bytes and the readable count stays 11.
  EXPECT_EQ(Read(consumer, 5, kPeek), "hello");
  EXPECT_EQ(Query(consumer), 11u);

  struct Refused {
    uint32_t flags;
    QuibResult expected;
  };
  for (const Refused& refused : {Refused{kQuery | kPeek, QUIB_RESULT_INVALID_ARGUMENT},
                                 Refused{kQuery | kDiscard, QUIB_RESULT_INVALID_ARGUMENT},
                                 Refused{kDiscard | kPeek, QUIB_RESULT_INVALID_ARGUMENT},
                                 Refused{16, QUIB_RESULT_UNIMPLEMENTED}}) {
    QuibResult result;
    Read(consumer, 5, refused.flags, &result);
    EXPECT_EQ(result, refused.expected) << refused.flags;
  }
  // None of the refused reads consumed anything.
  EXPECT_EQ(Query(consumer), 11u);

  // Discarding needs no buffer.
  uint32_t num_bytes = 6;
  const QuibOptionsHeader discard = {8, kDiscard};
  // Drops "hello " (6 bytes) without copying them anywhere.
  EXPECT_EQ(thunks_.ReadData(consumer, &discard, nullptr, &num_bytes), QUIB_RESULT_OK);
  EXPECT_EQ(num_bytes, 6u);
  EXPECT_EQ(Read(consumer, 100), "world");
}

TEST_F(DataPipeTest, AllOrNoneRead) {
  auto [producer, consumer] = CreatePipe();
  EXPECT_EQ(Write(producer, "abc"), QUIB_RESULT_OK);
  QuibResult result;
  // Only 3 bytes for an all-or-none read of 4: out of range while the producer could still write
  // more.
  Read(consumer, 4, kAllOrNone, &result);
  EXPECT_EQ(result, QUIB_RESULT_OUT_OF_RANGE);
  EXPECT_EQ(thunks_.Close(producer), QUIB_RESULT_OK);
  // Once the producer is closed no more bytes can come, so the same request fails its precondition
  // instead.
  Read(consumer, 4, kAllOrNone, &result);
  EXPECT_EQ(result, QUIB_RESULT_FAILED_PRECONDITION);
  // An all-or-none read that fits still succeeds after the producer closed.
  EXPECT_EQ(Read(consumer, 3, kAllOrNone), "abc");
}

TEST_F(DataPipeTest, TwoPhaseWrite) {
  auto [producer, consumer] = CreatePipe(2, 8);
  void* buffer = nullptr;
  uint32_t size = 0;
  // Ending a two-phase write that was never begun fails its precondition.
  EXPECT_EQ(thunks_.EndWriteData(producer, 0, nullptr), QUIB_RESULT_FAILED_PRECONDITION);
  ASSERT_EQ(thunks_.BeginWriteData(producer, nullptr, &buffer, &size), QUIB_RESULT_OK);
  EXPECT_EQ(size, 8u);
  // While a two-phase write is open, both a second begin and a plain write report busy, and the
  // producer stops being writable.
  EXPECT_EQ(thunks_.BeginWriteData(producer, nullptr, &buffer, &size), QUIB_RESULT_BUSY);
  EXPECT_EQ(Write(producer, "ab"), QUIB_RESULT_BUSY);
  EXPECT_EQ(Signals(producer).satisfied_signals & kW, 0u);
  std::memcpy(buffer, "abcd", 4);
  EXPECT_EQ(thunks_.EndWriteData(producer, 4, nullptr), QUIB_RESULT_OK);
  EXPECT_EQ(Signals(producer).satisfied_signals & kW, kW);
  EXPECT_EQ(Read(consumer, 8), "abcd");

  // A bad count commits nothing and still ends the two-phase write.
  for (const uint32_t bad : {3u, 6u}) {  // not whole elements; beyond the ring's end
    ASSERT_EQ(thunks_.BeginWriteData(producer, nullptr, &buffer, &size), QUIB_RESULT_OK);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(thunks_.EndWriteData(producer, bad, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
    // Ending again fails its precondition, showing the refused end already closed the two-phase
    // write.
    EXPECT_EQ(thunks_.EndWriteData(producer, 0, nullptr), QUIB_RESULT_FAILED_PRECONDITION);
  }
  EXPECT_EQ(Query(consumer), 0u);
  const QuibOptionsHeader flagged = {8, 1};
  // Fails on the unknown flag even with no two-phase write open, so flags are checked before
  // state.
  EXPECT_EQ(thunks_.EndWriteData(producer, 0, &flagged), QUIB_RESULT_UNIMPLEMENTED);
}

TEST_F(DataPipeTest, TwoPhaseRead) {
  auto [producer, consumer] = CreatePipe(2, 8);
  const void* buffer = nullptr;
  uint32_t size = 0;
  // Nothing to read yet; the begin asks to wait and opens nothing, as the end call shows.
  EXPECT_EQ(thunks_.BeginReadData(consumer, nullptr, &buffer, &size), QUIB_RESULT_SHOULD_WAIT);
  EXPECT_EQ(thunks_.EndReadData(consumer, 0, nullptr), QUIB_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(Write(producer, "abcdef"), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.BeginReadData(consumer, nullptr, &buffer, &size), QUIB_RESULT_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(buffer), size), "abcdef");
  // During a two-phase read the consumer is not readable, and other reads report busy.
  EXPECT_EQ(Signals(consumer).satisfied_signals & kR, 0u);
  EXPECT_EQ(thunks_.BeginReadData(consumer, nullptr, &buffer, &size), QUIB_RESULT_BUSY);
  QuibResult result;
  Read(consumer, 2, 0, &result);
  EXPECT_EQ(result, QUIB_RESULT_BUSY);

  // A consumer in a two-phase read cannot travel.
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  // The append is refused, the consumer stays in this process, and the message is destroyed empty;
  // the reads below still use the consumer.
  EXPECT_EQ(thunks_.AppendMessageData(message, 0, &consumer, 1, &kCommit, nullptr, nullptr),
            QUIB_RESULT_BUSY);
  thunks_.DestroyMessage(message);

  // 8 exceeds the 6 bytes offered and 3 is not whole elements of 2; each refusal closes the
  // two-phase read, since a new begin then succeeds.
  EXPECT_EQ(thunks_.EndReadData(consumer, 8, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(thunks_.BeginReadData(consumer, nullptr, &buffer, &size), QUIB_RESULT_OK);
  EXPECT_EQ(thunks_.EndReadData(consumer, 3, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(thunks_.BeginReadData(consumer, nullptr, &buffer, &size), QUIB_RESULT_OK);
  // Consumes "abcd", leaving "ef".
  EXPECT_EQ(thunks_.EndReadData(consumer, 4, nullptr), QUIB_RESULT_OK);
  EXPECT_EQ(Read(consumer, 8), "ef");
  // The producer got the space back.
  uint32_t written = 0;
  // With the ring emptied the producer can write the whole capacity of 8 again.
  EXPECT_EQ(Write(producer, Pattern(8), 0, &written), QUIB_RESULT_OK);
  EXPECT_EQ(written, 8u);
}

TEST_F(DataPipeTest, DrainedPipeOfAClosedProducer) {
  auto [producer, consumer] = CreatePipe();
  EXPECT_EQ(Write(producer, "last words"), QUIB_RESULT_OK);
  EXPECT_EQ(thunks_.Close(producer), QUIB_RESULT_OK);
  // Closing the producer with bytes still unread sets PEER_CLOSED alongside READABLE and
  // NEW_DATA_READABLE.
  EXPECT_EQ(Signals(consumer).satisfied_signals, kR | kNew | kPC);
  EXPECT_EQ(Read(consumer, 100), "last words");
  QuibResult result;
  Read(consumer, 1, 0, &result);
  // Once drained, both plain and two-phase reads fail their precondition rather than asking to
  // wait.
  EXPECT_EQ(result, QUIB_RESULT_FAILED_PRECONDITION);
  const void* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(thunks_.BeginReadData(consumer, nullptr, &buffer, &size),
            QUIB_RESULT_FAILED_PRECONDITION);
  const QuibHandleSignalsState state = Signals(consumer);
  // Only PEER_CLOSED is left, and nothing else can become satisfied.
  EXPECT_EQ(state.satisfied_signals, kPC);
  EXPECT_EQ(state.satisfiable_signals, kPC);
}

TEST_F(DataPipeTest, ProducerOfAClosedConsumer) {
  auto [producer, consumer] = CreatePipe();
  EXPECT_EQ(thunks_.Close(consumer), QUIB_RESULT_OK);
  // Writes to a pipe with no consumer fail their precondition; nothing is buffered.
  EXPECT_EQ(Write(producer, "lost"), QUIB_RESULT_FAILED_PRECONDITION);
  void* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(thunks_.BeginWriteData(producer, nullptr, &buffer, &size),
            QUIB_RESULT_FAILED_PRECONDITION);
  const QuibHandleSignalsState state = Signals(producer);
  EXPECT_EQ(state.satisfied_signals, kPC);
  EXPECT_EQ(state.satisfiable_signals, kPC);
}

TEST_F(DataPipeTest, SignalsOfNewEnds) {
  auto [producer, consumer] = CreatePipe();
  QuibHandleSignalsState state = Signals(producer);
  EXPECT_EQ(state.satisfied_signals, kW);
  // A new producer is writable and could still see its peer close or go remote.
  EXPECT_EQ(state.satisfiable_signals, kW | kPC | kPR);
  state = Signals(consumer);
  EXPECT_EQ(state.satisfied_signals, 0u);
  EXPECT_EQ(state.satisfiable_signals, kR | kNew | kPC | kPR);

  EXPECT_EQ(Write(producer, "new"), QUIB_RESULT_OK);
  EXPECT_EQ(Signals(consumer).satisfied_signals, kR | kNew);
  // Looking, even only by a query, clears NEW_DATA_READABLE.
  EXPECT_EQ(Query(consumer), 3u);
  EXPECT_EQ(Signals(consumer).satisfied_signals, kR);
  EXPECT_EQ(Write(producer, "more"), QUIB_RESULT_OK);
  // Any newly written bytes set NEW_DATA_READABLE again.
  EXPECT_EQ(Signals(consumer).satisfied_signals, kR | kNew);
}

TEST_F(DataPipeTest, WrongKindsAndArguments) {
  auto [producer, consumer] = CreatePipe();
  uint32_t num_bytes = 1;
  char byte = 'x';
  // Read on a producer and write on a consumer are refused as the wrong kind of handle.
  EXPECT_EQ(thunks_.ReadData(producer, nullptr, &byte, &num_bytes), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.WriteData(consumer, &byte, &num_bytes, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.WriteData(producer, &byte, nullptr, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  // A null buffer with a non-zero count is refused.
  EXPECT_EQ(thunks_.WriteData(producer, nullptr, &num_bytes, nullptr),
            QUIB_RESULT_INVALID_ARGUMENT);
  const QuibOptionsHeader short_options = {7, 0};
  const QuibOptionsHeader unknown_flag = {8, 2};
  // An options header shorter than 8 bytes is invalid, while an unknown flag is unimplemented.
  EXPECT_EQ(thunks_.WriteData(producer, &byte, &num_bytes, &short_options),
            QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.WriteData(producer, &byte, &num_bytes, &unknown_flag),
            QUIB_RESULT_UNIMPLEMENTED);
  const void* buffer = nullptr;
  EXPECT_EQ(thunks_.BeginReadData(consumer, &unknown_flag, &buffer, &num_bytes),
            QUIB_RESULT_UNIMPLEMENTED);
  EXPECT_EQ(thunks_.EndReadData(consumer, 0, &unknown_flag), QUIB_RESULT_UNIMPLEMENTED);
  // A zero-byte write moves nothing and succeeds.
  num_bytes = 0;
  // With a count of 0 a null buffer is accepted.
  EXPECT_EQ(thunks_.WriteData(producer, nullptr, &num_bytes, nullptr), QUIB_RESULT_OK);
  EXPECT_EQ(Query(consumer), 0u);
}

TEST_F(DataPipeTest, ConsumerMovedKeepsUnreadBytes) {
  // Capacity 16: after writing 10 and reading 4, six bytes "456789" stay unread at offsets 4 to 9.
  auto [producer, consumer] = CreatePipe(1, 16);
  EXPECT_EQ(Write(producer, "0123456789"), QUIB_RESULT_OK);
  EXPECT_EQ(Read(consumer, 4), "0123");
  const QuibHandle moved = SendThroughMessagePipe(consumer);
  ASSERT_NE(moved, QUIB_HANDLE_INVALID);
  uint32_t num_bytes = 1;
  char byte;
  // The handle sent away is no longer valid here.
  EXPECT_EQ(thunks_.ReadData(consumer, nullptr, &byte, &num_bytes), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(Signals(moved).satisfied_signals, kR | kNew);
  EXPECT_EQ(Read(moved, 100), "456789");
  // Both directions still work: the producer's space came back, and new
  // bytes wrap around the ring.
  uint32_t written = 0;
  // The moved consumer returned all 16 bytes of space; this write starts at offset 10 and wraps
  // past the ring's end.
  EXPECT_EQ(Write(producer, Pattern(16), 0, &written), QUIB_RESULT_OK);
  EXPECT_EQ(written, 16u);
  EXPECT_EQ(Read(moved, 100), Pattern(16));
}

TEST_F(DataPipeTest, ProducerMovedKeepsItsPlace) {
  // Capacity 8 with 6 unread bytes leaves 2 free.
  auto [producer, consumer] = CreatePipe(1, 8);
  EXPECT_EQ(Write(producer, "abcdef"), QUIB_RESULT_OK);
  const QuibHandle moved = SendThroughMessagePipe(producer);
  ASSERT_NE(moved, QUIB_HANDLE_INVALID);
  uint32_t written = 0;
  // The moved producer kept the unread count: only "gh" fits of the 5 bytes offered.
  EXPECT_EQ(Write(moved, "ghijk", 0, &written), QUIB_RESULT_OK);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(Read(consumer, 100), "abcdefgh");
  EXPECT_EQ(thunks_.Close(moved), QUIB_RESULT_OK);
  QuibResult result;
  // Closing the moved producer reaches the consumer, which fails its precondition once drained.
  Read(consumer, 1, 0, &result);
  EXPECT_EQ(result, QUIB_RESULT_FAILED_PRECONDITION);
}

// A consumer held in transit reads no control messages; once the transit is
// cancelled it takes what came meanwhile, and learns that the producer
// closed behind its last message.
TEST_F(DataPipeTest, CancelledTransitCatchesUp) {
  auto [producer, consumer] = CreatePipe();
  // The dispatcher behind the handle, so transit calls can be made directly; they run inside this
  // request context.
  base::RefPtr<Dispatcher> dispatcher = core()->GetDispatcher(consumer);
  RequestContext request_context;
  ASSERT_TRUE(dispatcher->BeginTransit());
  // A second transit cannot begin while one is held.
  EXPECT_FALSE(dispatcher->BeginTransit());
  EXPECT_EQ(Write(producer, "while away"), QUIB_RESULT_OK);
  EXPECT_EQ(thunks_.Close(producer), QUIB_RESULT_OK);
  // Bytes written and the close made during the transit are both seen once it is cancelled.
  dispatcher->CancelTransit();
  EXPECT_EQ(Read(consumer, 100), "while away");
  QuibResult result;
  Read(consumer, 1, 0, &result);
  EXPECT_EQ(result, QUIB_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(Signals(consumer).satisfied_signals, kPC);
}

TEST_F(DataPipeTest, ControlMessagesAreTraced) {
  auto [producer, consumer] = CreatePipe();
  // Records events of the "ipc" category from here until Stop.
  base::TraceRecorderForTesting recorder({"ipc"});
  EXPECT_EQ(Write(producer, "abc"), QUIB_RESULT_OK);
  EXPECT_EQ(Write(producer, "de"), QUIB_RESULT_OK);
  EXPECT_EQ(Read(consumer, 5), "abcde");
  recorder.Stop();
  // One event per control message: two writes give two DATA_WAS_WRITTEN, and a single read of all
  // 5 bytes gives one DATA_WAS_READ.
  EXPECT_EQ(recorder.GetEvents("DataPipeConsumerDispatcher received DATA_WAS_WRITTEN").size(), 2u);
  const auto read_events = recorder.GetEvents("DataPipeProducerDispatcher received DATA_WAS_READ");
  ASSERT_EQ(read_events.size(), 1u);
  EXPECT_EQ(read_events[0].category, "ipc");
}

// The serialized end as another process receives it.
TEST_F(DataPipeTest, SerializedForm) {
  // Elements of 2 in a ring of 12; after reading "ab", four bytes "cdef" stay unread from offset
  // 2.
  auto [producer, consumer] = CreatePipe(2, 12);
  EXPECT_EQ(Write(producer, "abcdef"), QUIB_RESULT_OK);
  EXPECT_EQ(Read(consumer, 2), "ab");
  base::RefPtr<Dispatcher> dispatcher = core()->GetDispatcher(consumer);
  uint32_t num_bytes = 0;
  uint32_t num_ports = 0;
  uint32_t num_handles = 0;
  // Asks how much space the record needs: 56 bytes, one port (the control port) and one handle
  // (the ring's section).
  dispatcher->StartSerialize(&num_bytes, &num_ports, &num_handles);
  EXPECT_EQ(num_bytes, 56u);
  EXPECT_EQ(num_ports, 1u);
  EXPECT_EQ(num_handles, 1u);
  uint8_t data[56];
  // Filled with 0xCC so any byte EndSerialize leaves unwritten fails the checks below.
  std::memset(data, 0xCC, sizeof(data));
  ports::PortName port;
  PlatformHandle section;
  RequestContext request_context;
  // The end must be in transit before it can be serialized.
  ASSERT_TRUE(dispatcher->BeginTransit());
  ASSERT_TRUE(dispatcher->EndSerialize(data, &port, &section));
  EXPECT_TRUE(section.is_valid());

  uint32_t words[4];
  // Bytes 0 to 15 are the creation options: struct size 16, flags (not checked), element size 2
  // and capacity 12.
  std::memcpy(words, data, 16);
  EXPECT_EQ(words[0], 16u);
  EXPECT_EQ(words[2], 2u);
  EXPECT_EQ(words[3], 12u);
  uint64_t pipe_id;
  std::memcpy(&pipe_id, data + 16, 8);
  EXPECT_EQ(pipe_id, static_cast<DataPipeDispatcher*>(dispatcher.get())->pipe_id());
  uint32_t offset;
  uint32_t count;
  // Bytes 24 to 31 hold the read offset 2 and the unread count 4.
  std::memcpy(&offset, data + 24, 4);
  std::memcpy(&count, data + 28, 4);
  EXPECT_EQ(offset, 2u);
  EXPECT_EQ(count, 4u);
  // Byte 32 is the peer-closed flag, clear here; bytes 33 to 48 are not checked, and 49 to 55 must
  // be zero.
  EXPECT_EQ(data[32], 0);
  for (int i = 49; i < 56; ++i) EXPECT_EQ(data[i], 0) << i;

  // The same end, rebuilt here.
  base::RefPtr<Dispatcher> rebuilt = Dispatcher::Deserialize(
      Dispatcher::Type::kDataPipeConsumer, data, sizeof(data), &port, 1, &section, 1);
  ASSERT_NE(rebuilt, nullptr);
  // The original end is closed only after the rebuilt end exists.
  dispatcher->CompleteTransitAndClose();
  std::string bytes(4, '\0');
  uint32_t size = 4;
  // The rebuilt end starts at offset 2 of the same ring and reads "cdef".
  EXPECT_EQ(rebuilt->ReadData(0, bytes.data(), &size), QUIB_RESULT_OK);
  EXPECT_EQ(bytes, "cdef");
  rebuilt->Close();
}

// A fixture for ends rebuilt from crafted data: the test holds the peer of
// the end's control port and a duplicate of its ring.
class CraftedDataPipeEndTest : public DataPipeTest {
 protected:
  // Defaults: element 1, capacity 64, offset 0, nothing unread, peer open; each test changes only
  // the fields it needs.
  struct Crafted {
    QuibCreateDataPipeOptions options = {16, 0, 1, 64};
    uint32_t offset = 0;
    uint32_t count = 0;
    uint8_t peer_closed = 0;
  };

  void SetUp() override {
    // end_port_ is named in every rebuilt end's record; peer_port_ stays with the test to send
    // control messages.
    ASSERT_EQ(node()->CreatePortPair(&peer_port_, &end_port_), ports::kPortsOk);
  }
  // Closes the test's port; each HostileControlMessagesCloseTheConsumer round calls it and SetUp
  // itself around a core restart.
  void TearDown() override { core()->GetNodeController()->ClosePort(peer_port_); }

  ports::Node* node() { return core()->GetNodeController()->node(); }

  // Builds the 56-byte record in the layout SerializedForm checks, with a fixed pipe id and the
  // section's GUID at bytes 33 to 48; bytes 49 to 55 stay zero.
  std::vector<uint8_t> Serialize(const Crafted& crafted, const base::RandomToken& guid) {
    std::vector<uint8_t> data(56, 0);
    std::memcpy(data.data(), &crafted.options, 16);
    const uint64_t pipe_id = 77;
    std::memcpy(data.data() + 16, &pipe_id, 8);
    std::memcpy(data.data() + 24, &crafted.offset, 4);
    std::memcpy(data.data() + 28, &crafted.count, 4);
    data[32] = crafted.peer_closed;
    const uint64_t high = guid.high();
    const uint64_t low = guid.low();
    std::memcpy(data.data() + 33, &high, 8);
    std::memcpy(data.data() + 41, &low, 8);
    return data;
  }

  // Rebuilds an end of `type` over a new ring of the crafted capacity, or
  // over `section` when given.
  base::RefPtr<Dispatcher> Rebuild(Dispatcher::Type type, const Crafted& crafted,
                                   HANDLE section = nullptr) {
    // Without a given section, a new region of the crafted capacity is made and mapped, so the
    // test can put bytes into the ring, and a duplicate of its handle is handed over.
    if (section == nullptr) {
      ring_ = base::UnsafeSharedRegion::Create(crafted.options.capacity_num_bytes);
      ring_mapping_ = ring_.Map();
      base::UnsafeSharedRegion duplicate = ring_.Duplicate();
      section = base::UnsafeSharedRegion::TakeHandleForSerialization(std::move(duplicate))
                    .PassHandle()
                    .Take();
    }
    // The record always carries ring_'s GUID, so a caller that passes its own section must first
    // set ring_ to the region behind it.
    const std::vector<uint8_t> data = Serialize(crafted, ring_.GetGuid());
    const ports::PortName port = end_port_.name();
    // The handle is owned from here and passed into Deserialize, so each rebuild needs a handle of
    // its own.
    PlatformHandle handle{base::OwnedHandle(section)};
    return Dispatcher::Deserialize(type, data.data(), data.size(), &port, 1, &handle, 1);
  }

  // Sends a control message of any payload from the test's port.
  void SendRaw(const void* payload, size_t size) {
    std::unique_ptr<ports::UserMessageEvent> message;
    // A serialized message with `size` bytes of payload and no handles; the payload need not be a
    // valid control message.
    ASSERT_EQ(UserMessageImpl::CreateSerializedEventMessage(size, {}, &message), QUIB_RESULT_OK);
    std::memcpy(message->GetMessageAs<UserMessageImpl>()->user_payload(), payload, size);
    RequestContext request_context;
    core()->GetNodeController()->SendUserMessage(peer_port_, std::move(message));
  }
  void Send(DataPipeCommand command, uint32_t num_bytes) {
    RequestContext request_context;
    // A well-formed control message carrying `command` and `num_bytes`.
    SendDataPipeControlMessage(core()->GetNodeController(), peer_port_, command, num_bytes);
  }

  ports::PortRef peer_port_;
  ports::PortRef end_port_;
  base::UnsafeSharedRegion ring_;
  base::WritableSharedMapping ring_mapping_;
};

TEST_F(CraftedDataPipeEndTest, ReadsWholeElementsOfAnAnnouncedCount) {
  // A peer announced 10 bytes of elements of 4.
  Crafted crafted;
  // Elements of 4 in a ring of 12, with 10 bytes claimed as unread from offset 0.
  crafted.options = {16, 0, 4, 12};
  crafted.count = 10;
  base::RefPtr<Dispatcher> consumer = Rebuild(Dispatcher::Type::kDataPipeConsumer, crafted);
  ASSERT_NE(consumer, nullptr);
  // The test writes the claimed bytes straight into the shared ring through its mapping.
  std::memcpy(ring_mapping_.memory(), "abcdefghij", 10);
  RequestContext request_context;
  char bytes[12] = {};
  uint32_t size = 12;
  EXPECT_EQ(consumer->ReadData(0, bytes, &size), QUIB_RESULT_OK);
  // Only two whole elements are read; the 2 bytes left make no element.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::string(bytes, size), "abcdefgh");
  size = 4;
  // The 2 remaining bytes are never offered, so the consumer waits as if the ring were empty.
  EXPECT_EQ(consumer->ReadData(0, bytes, &size), QUIB_RESULT_SHOULD_WAIT);
  // Nor does a two-phase read lend the two bytes that make no element.
  const void* buffer = nullptr;
  EXPECT_EQ(consumer->BeginReadData(&buffer, &size), QUIB_RESULT_SHOULD_WAIT);
  EXPECT_EQ(consumer->EndReadData(0), QUIB_RESULT_FAILED_PRECONDITION);
  consumer->Close();
}

TEST_F(CraftedDataPipeEndTest, HostileControlMessagesCloseTheConsumer) {
  const uint32_t bad_short = 0;
  struct Case {
    const char* name;
    std::function<void()> send;
  };
  // Each case breaks one rule: 65 bytes exceeds the capacity of 64; 4 + 10 + 0xFFFFFFFF wraps
  // around in 32 bits; DATA_WAS_READ is a producer's message; a 4-byte payload is too short.
  const Case cases[] = {
      {"beyond capacity", [this] { Send(DataPipeCommand::kDataWasWritten, 65); }},
      {"overflowing",
       [this] {
         Send(DataPipeCommand::kDataWasWritten, 10);
         Send(DataPipeCommand::kDataWasWritten, 0xFFFFFFFF);
       }},
      {"wrong command", [this] { Send(DataPipeCommand::kDataWasRead, 1); }},
      {"short payload", [&] { SendRaw(&bad_short, 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh core, a new port pair and a new ring, so an end closed by an earlier
    // case cannot affect the next.
    TearDown();
    test_core_.Restart();
    SetUp();
    Crafted crafted;
    base::RefPtr<Dispatcher> consumer = Rebuild(Dispatcher::Type::kDataPipeConsumer, crafted);
    ASSERT_NE(consumer, nullptr);
    // A valid announcement of 4 bytes first, so the hostile message is judged against an end
    // already holding data.
    Send(DataPipeCommand::kDataWasWritten, 4);
    EXPECT_EQ(consumer->GetHandleSignalsState().satisfied_signals & kPC, 0u);
    c.send();
    // The hostile message leaves the consumer peer-closed.
    EXPECT_EQ(consumer->GetHandleSignalsState().satisfied_signals & kPC, kPC);
    RequestContext request_context;
    consumer->Close();
  }
}

TEST_F(CraftedDataPipeEndTest, ProducerDropsAnOverlargeDataWasRead) {
  Crafted crafted;
  crafted.options = {16, 0, 1, 16};
  // Offset 12 in a ring of 16.
  crafted.count = 4;  // 12 bytes written, unread
  crafted.offset = 12;
  base::RefPtr<Dispatcher> producer = Rebuild(Dispatcher::Type::kDataPipeProducer, crafted);
  ASSERT_NE(producer, nullptr);
  // 13 is one more than the 12 bytes outstanding: the report is dropped, and the producer stays
  // writable and not peer-closed.
  Send(DataPipeCommand::kDataWasRead, 13);
  EXPECT_EQ(producer->GetHandleSignalsState().satisfied_signals, kW);
  // After this report of 12, the 17-byte write fills exactly 16, the whole capacity, so the
  // crafted state had 12 bytes outstanding.
  Send(DataPipeCommand::kDataWasRead, 12);
  RequestContext request_context;
  char bytes[17] = {};
  uint32_t size = 17;
  EXPECT_EQ(producer->WriteData(bytes, &size, 0), QUIB_RESULT_OK);
  EXPECT_EQ(size, 16u);
  producer->Close();
}

TEST_F(CraftedDataPipeEndTest, BadSerializedEndsAreRefused) {
  struct Case {
    const char* name;
    Crafted crafted;
  };
  // Every case starts from the default Crafted and breaks one field below: capacity 0, element 0,
  // element 65 over capacity 64, offset equal to capacity, and count 65 over capacity.
  Case cases[] = {{"capacity 0", {}},
                  {"element 0", {}},
                  {"element above capacity", {}},
                  {"offset at capacity", {}},
                  {"count above capacity", {}}};
  cases[0].crafted.options.capacity_num_bytes = 0;
  cases[1].crafted.options.element_num_bytes = 0;
  cases[2].crafted.options.element_num_bytes = 65;
  cases[3].crafted.offset = 64;
  cases[4].crafted.count = 65;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh 64-byte section for each case, set as ring_ so the record's GUID matches the
    // section.
    ring_ = base::UnsafeSharedRegion::Create(64);
    HANDLE section =
        base::UnsafeSharedRegion::TakeHandleForSerialization(ring_.Duplicate()).PassHandle().Take();
    EXPECT_EQ(Rebuild(Dispatcher::Type::kDataPipeConsumer, c.crafted, section), nullptr);
  }

  // Wrong sizes and counts.
  const std::vector<uint8_t> data = Serialize(Crafted(), base::RandomToken(1, 2));
  const ports::PortName port = end_port_.name();
  PlatformHandle none;
  // Records one byte short, with no port, and with no handle.
  EXPECT_EQ(DataPipeConsumerDispatcher::Deserialize(data.data(), 55, &port, 1, &none, 1), nullptr);
  EXPECT_EQ(DataPipeConsumerDispatcher::Deserialize(data.data(), 56, &port, 0, &none, 1), nullptr);
  EXPECT_EQ(DataPipeConsumerDispatcher::Deserialize(data.data(), 56, &port, 1, &none, 0), nullptr);
  // An empty section, and a port this node does not know.
  EXPECT_EQ(DataPipeProducerDispatcher::Deserialize(data.data(), 56, &port, 1, &none, 1), nullptr);
  const ports::PortName unknown(1, 2);
  ring_ = base::UnsafeSharedRegion::Create(64);
  PlatformHandle section(base::OwnedHandle(
      base::UnsafeSharedRegion::TakeHandleForSerialization(ring_.Duplicate()).PassHandle()));
  // A valid section but a port name this node does not have.
  EXPECT_EQ(DataPipeConsumerDispatcher::Deserialize(data.data(), 56, &unknown, 1, &section, 1),
            nullptr);
}

// A peer may send a section that does not match its record; the end is
// refused without stopping this process.
TEST_F(CraftedDataPipeEndTest, ReadOnlySectionIsRefused) {
  base::UnsafeSharedRegion ring = base::UnsafeSharedRegion::Create(64);
  HANDLE read_only = nullptr;
  // A second handle to the same section, limited to reading and querying, so it cannot be mapped
  // for writing.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ring.GetPlatformRegion().Handle(),
                                ::GetCurrentProcess(), &read_only, FILE_MAP_READ | SECTION_QUERY,
                                FALSE, 0));
  // ring_ takes the region so the record's GUID matches the read-only section.
  ring_ = std::move(ring);
  EXPECT_EQ(Rebuild(Dispatcher::Type::kDataPipeConsumer, Crafted(), read_only), nullptr);
  HANDLE read_only2 = nullptr;
  // Rebuild took ownership of the first read-only handle, so the producer case needs its own
  // duplicate.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ring_.GetPlatformRegion().Handle(),
                                ::GetCurrentProcess(), &read_only2, FILE_MAP_READ | SECTION_QUERY,
                                FALSE, 0));
  EXPECT_EQ(Rebuild(Dispatcher::Type::kDataPipeProducer, Crafted(), read_only2), nullptr);
}

}  // namespace
}  // namespace quib
