// Writing and reading one 64-byte message on one message pipe, in one
// thread, through the function table: a message made, filled, committed,
// written, read, its bytes taken and the message destroyed. The floor is a
// hand-off of the same bytes through a locked std::deque.
//
// The same on the ports layer alone, between two nodes of one process,
// each event handed over at once: the names a node looks up on the way.
// Its tables hash names with the process's secret key; the peer's nodes
// are made to hash with the fixed, unkeyed form instead.
//
// Reading a long queue: N 8-byte messages written on one pipe, then all
// read, the reads timed. Reading 800,000 is held against reading 100,000,
// to show the cost per message does not grow with the queue (linear is 8
// times); a locked std::deque of the same 800,000 is the floor.

#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/synchronization/lock.h"
#include "bench/ipc_bench_support.h"
#include "bench/qpc_clock.h"
#include "quib/core/entrypoints.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/name.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/node_delegate.h"
#include "quib/core/ports/user_message.h"
#include "quib/core/system_thunks.h"

namespace {

constexpr size_t kMessageBytes = 64;

const QuibSystemThunks& Thunks() {
  static const QuibSystemThunks thunks = [] {
    QuibSystemThunks table = {};
    table.size = sizeof(table);
    quib::GetSystemThunks(&table);
    CHECK_EQ(table.Initialize(nullptr), QUIB_RESULT_OK);
    return table;
  }();
  return thunks;
}

void WriteReadOurs(benchmark::State& state) {
  const QuibSystemThunks& thunks = Thunks();
  QuibHandle writer = 0;
  QuibHandle reader = 0;
  CHECK_EQ(thunks.CreateMessagePipe(nullptr, &writer, &reader), QUIB_RESULT_OK);
  const QuibOptionsHeader commit = {8, 1};
  char bytes[kMessageBytes] = {1, 2, 3};
  for (auto _ : state) {
    QuibMessageHandle message = 0;
    thunks.CreateMessage(nullptr, &message);
    void* buffer = nullptr;
    uint32_t size = 0;
    thunks.AppendMessageData(message, kMessageBytes, nullptr, 0, &commit, &buffer, &size);
    std::memcpy(buffer, bytes, kMessageBytes);
    thunks.WriteMessage(writer, message, nullptr);
    QuibMessageHandle received = 0;
    thunks.ReadMessage(reader, nullptr, &received);
    uint32_t num_handles = 0;
    thunks.GetMessageData(received, nullptr, &buffer, &size, nullptr, &num_handles);
    std::memcpy(bytes, buffer, size);
    thunks.DestroyMessage(received);
  }
  benchmark::DoNotOptimize(bytes);
  thunks.Close(writer);
  thunks.Close(reader);
}

void WriteReadLockDeque(benchmark::State& state) {
  base::Lock lock;
  std::deque<std::vector<char>> queue;
  char bytes[kMessageBytes] = {1, 2, 3};
  for (auto _ : state) {
    {
      base::AutoLock hold(lock);
      queue.emplace_back(bytes, bytes + kMessageBytes);
    }
    std::vector<char> received;
    {
      base::AutoLock hold(lock);
      received = std::move(queue.front());
      queue.pop_front();
    }
    std::memcpy(bytes, received.data(), received.size());
  }
  benchmark::DoNotOptimize(bytes);
}

namespace ports = quib::ports;

// A body of kMessageBytes bytes.
class Body : public ports::UserMessage {
 public:
  static const TypeInfo kUserMessageTypeInfo;
  explicit Body(const char* bytes) : UserMessage(&kUserMessageTypeInfo) {
    std::memcpy(bytes_, bytes, kMessageBytes);
  }
  size_t GetSizeIfSerialized() const override { return kMessageBytes; }
  const char* bytes() const { return bytes_; }

 private:
  char bytes_[kMessageBytes];
};

const ports::UserMessage::TypeInfo Body::kUserMessageTypeInfo = {};

// Two nodes of one process with a port each, each the other's peer; what
// one sends is handed to the other once the call that sent it returns.
class LinkedNodes : public ports::NodeDelegate {
 public:
  LinkedNodes() : a_(ports::NodeName{0xA, 1}, this), b_(ports::NodeName{0xB, 1}, this) {
    CHECK_EQ(a_.CreateUninitializedPort(&on_a_), ports::kPortsOk);
    CHECK_EQ(b_.CreateUninitializedPort(&on_b_), ports::kPortsOk);
    CHECK_EQ(a_.InitializePort(on_a_, b_.name(), on_b_.name(), b_.name(), on_b_.name()),
             ports::kPortsOk);
    CHECK_EQ(b_.InitializePort(on_b_, a_.name(), on_a_.name(), a_.name(), on_a_.name()),
             ports::kPortsOk);
  }

  // Sends `bytes` from A's port and reads them at B's into `bytes`.
  void WriteRead(char* bytes) {
    auto message = std::make_unique<ports::UserMessageEvent>(0);
    message->AttachMessage(std::make_unique<Body>(bytes));
    CHECK_EQ(a_.SendUserMessage(on_a_, std::move(message)), ports::kPortsOk);
    Deliver();
    std::unique_ptr<ports::UserMessageEvent> received;
    CHECK_EQ(b_.GetMessage(on_b_, &received), ports::kPortsOk);
    std::memcpy(bytes, received->GetMessageAs<Body>()->bytes(), kMessageBytes);
    Deliver();
  }

  void ForwardEvent(const ports::NodeName& node, ports::ScopedEvent event) override {
    pending_.emplace_back(node, std::move(event));
  }
  void BroadcastEvent(ports::ScopedEvent) override {}
  void PortStatusChanged(const ports::PortRef&) override {}

 private:
  void Deliver() {
    while (!pending_.empty()) {
      auto [to, event] = std::move(pending_.front());
      pending_.pop_front();
      ports::Node& node = to == a_.name() ? a_ : b_;
      node.AcceptEvent(to == a_.name() ? b_.name() : a_.name(), std::move(event));
    }
  }

  ports::Node a_;
  ports::Node b_;
  ports::PortRef on_a_;
  ports::PortRef on_b_;
  std::deque<std::pair<ports::NodeName, ports::ScopedEvent>> pending_;
};

void PortsWriteRead(benchmark::State& state, bool fixed_name_hash) {
  std::optional<ports::internal::ScopedFixedNameHashForTesting> fixed;
  if (fixed_name_hash) fixed.emplace();
  LinkedNodes nodes;
  char bytes[kMessageBytes] = {1, 2, 3};
  for (auto _ : state) nodes.WriteRead(bytes);
  benchmark::DoNotOptimize(bytes);
}

constexpr size_t kQueuedMessageBytes = 8;

// Writes `count` messages on `writer`.
void WriteMessages(const QuibSystemThunks& thunks, QuibHandle writer, size_t count) {
  const QuibOptionsHeader commit = {8, 1};
  const char bytes[kQueuedMessageBytes] = {1, 2, 3};
  for (size_t i = 0; i < count; ++i) {
    QuibMessageHandle message = 0;
    CHECK_EQ(thunks.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
    void* buffer = nullptr;
    uint32_t size = 0;
    thunks.AppendMessageData(message, kQueuedMessageBytes, nullptr, 0, &commit, &buffer, &size);
    std::memcpy(buffer, bytes, kQueuedMessageBytes);
    CHECK_EQ(thunks.WriteMessage(writer, message, nullptr), QUIB_RESULT_OK);
  }
}

// Reads `count` messages from `reader`; the microseconds it took.
double ReadMessages(const QuibSystemThunks& thunks, QuibHandle reader, size_t count) {
  char bytes[kQueuedMessageBytes] = {};
  const int64_t start = bench::QpcNow();
  for (size_t i = 0; i < count; ++i) {
    QuibMessageHandle received = 0;
    CHECK_EQ(thunks.ReadMessage(reader, nullptr, &received), QUIB_RESULT_OK);
    void* buffer = nullptr;
    uint32_t size = 0;
    uint32_t num_handles = 0;
    thunks.GetMessageData(received, nullptr, &buffer, &size, nullptr, &num_handles);
    std::memcpy(bytes, buffer, size);
    thunks.DestroyMessage(received);
  }
  const double us = bench::QpcToMicroseconds(bench::QpcNow() - start);
  benchmark::DoNotOptimize(bytes);
  return us;
}

void ReadQueuedOurs(benchmark::State& state, size_t count) {
  const QuibSystemThunks& thunks = Thunks();
  QuibHandle writer = 0;
  QuibHandle reader = 0;
  CHECK_EQ(thunks.CreateMessagePipe(nullptr, &writer, &reader), QUIB_RESULT_OK);
  std::vector<double> samples;
  for (auto _ : state) {
    WriteMessages(thunks, writer, count);
    samples.push_back(ReadMessages(thunks, reader, count));
  }
  bench::SetReadAllCounters(state, std::move(samples));
  thunks.Close(writer);
  thunks.Close(reader);
}

void ReadQueuedLockDeque(benchmark::State& state, size_t count) {
  base::Lock lock;
  std::deque<std::vector<char>> queue;
  const char bytes[kQueuedMessageBytes] = {1, 2, 3};
  std::vector<double> samples;
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) {
      base::AutoLock hold(lock);
      queue.emplace_back(bytes, bytes + kQueuedMessageBytes);
    }
    char received[kQueuedMessageBytes] = {};
    const int64_t start = bench::QpcNow();
    for (size_t i = 0; i < count; ++i) {
      std::vector<char> message;
      {
        base::AutoLock hold(lock);
        message = std::move(queue.front());
        queue.pop_front();
      }
      std::memcpy(received, message.data(), message.size());
    }
    samples.push_back(bench::QpcToMicroseconds(bench::QpcNow() - start));
    benchmark::DoNotOptimize(received);
  }
  bench::SetReadAllCounters(state, std::move(samples));
}

BENCHMARK(WriteReadOurs)->Name("MessagePipeWriteRead/64B/ours")->UseRealTime();
BENCHMARK(WriteReadLockDeque)->Name("MessagePipeWriteRead/64B/lock_deque")->UseRealTime();
BENCHMARK_CAPTURE(PortsWriteRead, ours, false)->Name("PortsWriteRead/64B/ours")->UseRealTime();
BENCHMARK_CAPTURE(PortsWriteRead, fixed_name_hash, true)
    ->Name("PortsWriteRead/64B/fixed_name_hash")
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadQueuedOurs, ours, 800'000)
    ->Name("ReadQueuedMessages/800000/ours")
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadQueuedOurs, read_100000, 100'000)
    ->Name("ReadQueuedMessages/800000/read_100000")
    ->Iterations(7)
    ->UseRealTime();
BENCHMARK_CAPTURE(ReadQueuedLockDeque, lock_deque, 800'000)
    ->Name("ReadQueuedMessages/800000/lock_deque")
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
