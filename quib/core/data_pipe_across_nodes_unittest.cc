// Data-pipe ends on two nodes of one process, joined by a real channel the
// way an invitation joins processes: the control messages cross the channel
// and arrive on the I/O thread.

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/memory/shared_memory/unsafe_shared_region.h"
#include "gtest/gtest.h"
#include "quib/core/data_pipe_consumer_dispatcher.h"
#include "quib/core/data_pipe_dispatcher.h"
#include "quib/core/data_pipe_producer_dispatcher.h"
#include "quib/core/node_controller.h"
#include "quib/core/node_controller_test_support.h"
#include "quib/core/request_context.h"

namespace quib {
namespace {

using test::TestNodeNetwork;
using test::WaitUntil;

constexpr QuibHandleSignals kR = QUIB_HANDLE_SIGNAL_READABLE;
constexpr QuibHandleSignals kPC = QUIB_HANDLE_SIGNAL_PEER_CLOSED;
constexpr QuibHandleSignals kPR = QUIB_HANDLE_SIGNAL_PEER_REMOTE;
constexpr QuibHandleSignals kW = QUIB_HANDLE_SIGNAL_WRITABLE;

// The broker B holds the producer, its client C the consumer.
class DataPipeAcrossNodesTest : public testing::Test {
 protected:
  static constexpr uint32_t kCapacity = 1024;

  DataPipeAcrossNodesTest() {
    b_ = network_.AddBroker();
    c_ = network_.Add();
    network_.ConnectToBroker(b_, c_);
  }

  // A consumer on C whose control port's peer is `*producer_port` on B; a
  // producer over it when `with_producer`.
  void CreateEnds(ports::PortRef* producer_port, bool with_producer) {
    ports::PortRef consumer_port;
    ASSERT_TRUE(network_.CreatePortPairAcross(b_, c_, producer_port, &consumer_port));
    base::UnsafeSharedRegion region = base::UnsafeSharedRegion::Create(kCapacity);
    ASSERT_TRUE(region.IsValid());
    const QuibCreateDataPipeOptions options = {16, 0, 1, kCapacity};
    consumer_ =
        DataPipeConsumerDispatcher::Create(c_, consumer_port, region.Duplicate(), options, 42);
    ASSERT_NE(consumer_, nullptr);
    if (!with_producer) return;
    producer_ =
        DataPipeProducerDispatcher::Create(b_, *producer_port, std::move(region), options, 42);
    ASSERT_NE(producer_, nullptr);
  }

  void TearDown() override {
    RequestContext request_context;
    if (producer_ != nullptr) producer_->Close();
    if (consumer_ != nullptr) consumer_->Close();
  }

  QuibHandleSignals Satisfied(const base::RefPtr<Dispatcher>& end) {
    return end->GetHandleSignalsState().satisfied_signals;
  }

  TestNodeNetwork network_;
  NodeController* b_ = nullptr;
  NodeController* c_ = nullptr;
  base::RefPtr<Dispatcher> producer_;
  base::RefPtr<Dispatcher> consumer_;
};

TEST_F(DataPipeAcrossNodesTest, BytesCrossInOrderThroughASmallRing) {
  ports::PortRef producer_port;
  ASSERT_NO_FATAL_FAILURE(CreateEnds(&producer_port, /*with_producer=*/true));
  RequestContext request_context;

  std::string sent(5000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  size_t written = 0;
  const bool done = WaitUntil([&] {
    if (written < sent.size()) {
      uint32_t size = static_cast<uint32_t>(std::min<size_t>(700, sent.size() - written));
      if (producer_->WriteData(sent.data() + written, &size, 0) == QUIB_RESULT_OK) written += size;
    }
    char buffer[600];
    uint32_t size = sizeof(buffer);
    if (consumer_->ReadData(0, buffer, &size) == QUIB_RESULT_OK) received.append(buffer, size);
    return received.size() == sent.size();
  });
  ASSERT_TRUE(done) << written << " written, " << received.size() << " read";
  EXPECT_EQ(received, sent);
  // Each end learnt from the other's messages that it lives elsewhere.
  EXPECT_TRUE(WaitUntil([&] { return Satisfied(producer_) == (kW | kPR); }));
  EXPECT_EQ(Satisfied(consumer_), kPR);

  // The producer's close reaches the consumer behind its last bytes.
  uint32_t size = 3;
  ASSERT_EQ(producer_->WriteData("end", &size, 0), QUIB_RESULT_OK);
  ASSERT_EQ(producer_->Close(), QUIB_RESULT_OK);
  producer_ = nullptr;
  EXPECT_TRUE(WaitUntil([&] { return (Satisfied(consumer_) & kPC) != 0; }));
  char tail[8];
  size = sizeof(tail);
  ASSERT_EQ(consumer_->ReadData(0, tail, &size), QUIB_RESULT_OK);
  EXPECT_EQ(std::string(tail, size), "end");
  size = 1;
  EXPECT_EQ(consumer_->ReadData(0, tail, &size), QUIB_RESULT_FAILED_PRECONDITION);
  const QuibHandleSignalsState state = consumer_->GetHandleSignalsState();
  EXPECT_EQ(state.satisfied_signals, kPC);
  EXPECT_EQ(state.satisfiable_signals, kPC);
}

// A peer on another node announces more bytes than the ring holds.
TEST_F(DataPipeAcrossNodesTest, HostileDataWasWrittenClosesTheConsumer) {
  ports::PortRef peer_port;
  ASSERT_NO_FATAL_FAILURE(CreateEnds(&peer_port, /*with_producer=*/false));
  {
    RequestContext request_context;
    SendDataPipeControlMessage(b_, peer_port, DataPipeCommand::kDataWasWritten, 100);
  }
  EXPECT_TRUE(WaitUntil([&] { return (Satisfied(consumer_) & kR) != 0; }));
  {
    RequestContext request_context;
    SendDataPipeControlMessage(b_, peer_port, DataPipeCommand::kDataWasWritten, kCapacity);
  }
  EXPECT_TRUE(WaitUntil([&] { return (Satisfied(consumer_) & kPC) != 0; }));
  // What was announced before stays readable; nothing more arrives.
  RequestContext request_context;
  uint32_t size = 0;
  ASSERT_EQ(consumer_->ReadData(QUIB_READ_DATA_FLAG_QUERY, nullptr, &size), QUIB_RESULT_OK);
  EXPECT_EQ(size, 100u);
  b_->ClosePort(peer_port);
}

}  // namespace
}  // namespace quib
