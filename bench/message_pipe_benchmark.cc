// Writing and reading one 64-byte message on one message pipe, in one
// thread, through the function table: a message made, filled, committed,
// written, read, its bytes taken and the message destroyed. The floor is a
// hand-off of the same bytes through a locked std::deque.

#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <vector>

#include "base/check.h"
#include "base/synchronization/lock.h"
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

BENCHMARK(WriteReadOurs)->Name("MessagePipeWriteRead/64B/ours")->UseRealTime();
BENCHMARK(WriteReadLockDeque)->Name("MessagePipeWriteRead/64B/lock_deque")->UseRealTime();

}  // namespace
