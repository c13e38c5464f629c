// Writing and reading one 64-byte message on one message pipe, in one
// thread, through the function table: a message made, filled, committed,
// written, read, its bytes taken and the message destroyed. The floor is a
// hand-off of the same bytes through a locked std::deque.
//
// Reading a long queue: N 8-byte messages written on one pipe, then all
// read, the reads timed. Reading 800,000 is held against reading 100,000,
// to show the cost per message does not grow with the queue (linear is 8
// times); a locked std::deque of the same 800,000 is the floor.

#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <vector>

#include "base/check.h"
#include "base/synchronization/lock.h"
#include "bench/ipc_bench_support.h"
#include "bench/qpc_clock.h"
#include "quib/core/entrypoints.h"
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
