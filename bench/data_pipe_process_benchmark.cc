// Data-pipe bandwidth between two processes joined by an invitation,
// against a plain copy and the bare pipe in the same run.
//   DataPipeBandwidth/stream_<capacity>_plain/ours: the parent writes 256 MiB
//     with WriteData from a buffer; the child, which received the consumer
//     over the invitation's pipe, reads it with ReadData into a buffer.
//   DataPipeBandwidth/stream_<capacity>_two_phase/ours: the parent copies the
//     same bytes into the ring's free window (BeginWriteData/EndWriteData);
//     the child takes each readable window in place.
//   DataPipeBandwidth/stream/memcpy: the same bytes copied in 64 KiB pieces
//     from one buffer to another in this process.
//   DataPipeBandwidth/stream/raw_pipe: the same bytes in 64 KiB writes over
//     overlapped ReadFile/WriteFile on completion ports to a child that only
//     reads.
// Each side of a data pipe sleeps while the ring is full or empty, on an
// event that a trap on the writable or readable signal sets, as the bare
// pipe's sides sleep on their completion ports. Each figure includes the
// child's acknowledgement of the last byte. The executable starts itself as
// the child.

#include <benchmark/benchmark.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/check.h"
#include "bench/ipc_bench_support.h"
#include "bench/quib_bench_support.h"
#include "quib/core/system_thunks.h"

namespace {

using bench::FinishChild;
using bench::Thunks;

constexpr uint64_t kStreamBytes = uint64_t{256} << 20;
constexpr size_t kPiece = bench::kRawStreamPiece;
constexpr char kPipeName[] = "bench";
constexpr QuibOptionsHeader kCommit = {8, 1};

void WriteMessage(QuibHandle pipe, uint64_t value, QuibHandle* handle) {
  const QuibSystemThunks& thunks = Thunks();
  QuibMessageHandle message = 0;
  thunks.CreateMessage(nullptr, &message);
  void* buffer = nullptr;
  uint32_t size = 0;
  CHECK_EQ(thunks.AppendMessageData(message, sizeof(value), handle, handle == nullptr ? 0 : 1,
                                    &kCommit, &buffer, &size),
           QUIB_RESULT_OK);
  std::memcpy(buffer, &value, sizeof(value));
  CHECK_EQ(thunks.WriteMessage(pipe, message, nullptr), QUIB_RESULT_OK);
}

// Waits for the next message on `pipe`: its value, and its handle when it
// carries one.
uint64_t AwaitMessage(QuibHandle pipe, QuibHandle* handle = nullptr) {
  const QuibSystemThunks& thunks = Thunks();
  QuibMessageHandle message = 0;
  bench::SignalWaiter readable(pipe, QUIB_HANDLE_SIGNAL_READABLE);
  while (thunks.ReadMessage(pipe, nullptr, &message) != QUIB_RESULT_OK) readable.Wait();
  void* buffer = nullptr;
  uint32_t size = 0;
  QuibHandle handles[1] = {};
  uint32_t num_handles = handle == nullptr ? 0 : 1;
  CHECK_EQ(thunks.GetMessageData(message, nullptr, &buffer, &size, handles, &num_handles),
           QUIB_RESULT_OK);
  uint64_t value = 0;
  CHECK_EQ(size, sizeof(value));
  std::memcpy(&value, buffer, sizeof(value));
  if (handle != nullptr) *handle = handles[0];
  thunks.DestroyMessage(message);
  return value;
}

// --- The children ---

// Reads the consumer it is sent until its producer closes, then reports
// the byte count.
int RunDataPipeSink(HANDLE transport, bool two_phase) {
  const QuibHandle pipe = bench::AcceptInvitedPipe(transport, kPipeName);
  const QuibSystemThunks& thunks = Thunks();
  for (;;) {
    QuibHandle consumer = 0;
    const uint64_t capacity = AwaitMessage(pipe, &consumer);
    if (capacity == 0) break;
    std::vector<char> buffer(capacity);
    bench::SignalWaiter readable(consumer, QUIB_HANDLE_SIGNAL_READABLE);
    uint64_t total = 0;
    for (;;) {
      QuibResult result;
      if (two_phase) {
        const void* data = nullptr;
        uint32_t size = 0;
        result = thunks.BeginReadData(consumer, nullptr, &data, &size);
        if (result == QUIB_RESULT_OK) {
          total += size;
          CHECK_EQ(thunks.EndReadData(consumer, size, nullptr), QUIB_RESULT_OK);
        }
      } else {
        uint32_t size = static_cast<uint32_t>(buffer.size());
        result = thunks.ReadData(consumer, nullptr, buffer.data(), &size);
        if (result == QUIB_RESULT_OK) total += size;
      }
      if (result == QUIB_RESULT_FAILED_PRECONDITION) break;
      if (result == QUIB_RESULT_SHOULD_WAIT) readable.Wait();
    }
    thunks.Close(consumer);
    WriteMessage(pipe, total, nullptr);
  }
  ::ExitProcess(0);
}

int RunChild(const std::string& mode, HANDLE pipe, uint64_t argument) {
  if (mode == "raw-sink") return bench::RawSink(pipe, argument);
  return RunDataPipeSink(pipe, mode == "quib-sink-two-phase");
}

// --- Benchmarks ---

// A child in `mode` invited over a new pipe; the parent's end of its
// message pipe.
struct InvitedChild {
  HANDLE process = nullptr;
  QuibHandle pipe = 0;

  explicit InvitedChild(const char* mode) { process = bench::InviteChild(mode, kPipeName, &pipe); }
  ~InvitedChild() {
    WriteMessage(pipe, 0, nullptr);
    FinishChild(process);
    Thunks().Close(pipe);
  }
};

// Sends a new pipe's consumer to the child and streams kStreamBytes into
// it; returns when the child has counted them all.
void StreamOnce(const InvitedChild& child, uint32_t capacity, bool two_phase,
                const std::vector<char>& source) {
  const QuibSystemThunks& thunks = Thunks();
  const QuibCreateDataPipeOptions options = {sizeof(options), 0, 1, capacity};
  QuibHandle producer = 0;
  QuibHandle consumer = 0;
  CHECK_EQ(thunks.CreateDataPipe(&options, &producer, &consumer), QUIB_RESULT_OK);
  WriteMessage(child.pipe, capacity, &consumer);
  uint64_t written = 0;
  {
    // Gone before the producer it watches.
    bench::SignalWaiter writable(producer, QUIB_HANDLE_SIGNAL_WRITABLE);
    while (written < kStreamBytes) {
      const size_t offset = static_cast<size_t>(written % source.size());
      const uint32_t wanted =
          static_cast<uint32_t>(std::min<uint64_t>(source.size() - offset, kStreamBytes - written));
      QuibResult result;
      if (two_phase) {
        void* buffer = nullptr;
        uint32_t size = 0;
        result = thunks.BeginWriteData(producer, nullptr, &buffer, &size);
        if (result == QUIB_RESULT_OK) {
          size = std::min(size, wanted);
          std::memcpy(buffer, source.data() + offset, size);
          CHECK_EQ(thunks.EndWriteData(producer, size, nullptr), QUIB_RESULT_OK);
          written += size;
        }
      } else {
        uint32_t size = wanted;
        result = thunks.WriteData(producer, source.data() + offset, &size, nullptr);
        if (result == QUIB_RESULT_OK) written += size;
      }
      if (result == QUIB_RESULT_SHOULD_WAIT) writable.Wait();
      CHECK(result == QUIB_RESULT_OK || result == QUIB_RESULT_SHOULD_WAIT);
    }
  }
  thunks.Close(producer);
  CHECK_EQ(AwaitMessage(child.pipe), kStreamBytes);
}

void StreamOurs(benchmark::State& state, uint32_t capacity, bool two_phase) {
  InvitedChild child(two_phase ? "quib-sink-two-phase" : "quib-sink-plain");
  const std::vector<char> source(1 << 20, 's');
  // The first stream also waits for the handshake.
  StreamOnce(child, capacity, two_phase, source);
  for (auto _ : state) StreamOnce(child, capacity, two_phase, source);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

void StreamMemcpy(benchmark::State& state) {
  const std::vector<char> source(kPiece * 16, 's');
  std::vector<char> destination(kPiece * 16);
  for (auto _ : state) {
    for (uint64_t done = 0; done < kStreamBytes; done += kPiece) {
      const size_t offset = static_cast<size_t>(done % source.size());
      std::memcpy(destination.data() + offset, source.data() + offset, kPiece);
    }
    benchmark::DoNotOptimize(destination.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

void RegisterAll() {
  const struct {
    uint32_t capacity;
    const char* name;
  } kCapacities[] = {{64 * 1024, "64KiB"}, {1 << 20, "1MiB"}};
  for (const auto& capacity : kCapacities) {
    for (const bool two_phase : {false, true}) {
      const std::string name = std::string("DataPipeBandwidth/stream_") + capacity.name +
                               (two_phase ? "_two_phase" : "_plain") + "/ours";
      benchmark::RegisterBenchmark(name.c_str(), StreamOurs, capacity.capacity, two_phase)
          ->UseRealTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("DataPipeBandwidth/stream/memcpy", StreamMemcpy)
      ->UseRealTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("DataPipeBandwidth/stream/raw_pipe", bench::RawStream, kStreamBytes)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = nullptr;
  HANDLE pipe = nullptr;
  uint64_t argument = 0;
  if (bench::ParseChildSwitch(argc, argv, &mode, &pipe, &argument)) {
    return RunChild(mode, pipe, argument);
  }
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Children are gone; the IPC system need not wind down.
  ::ExitProcess(0);
}
