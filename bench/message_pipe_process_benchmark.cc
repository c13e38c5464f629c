// Message-pipe round trips between two processes joined by an invitation,
// against the bare pipe in the same run.
//   MessagePipeRoundTrip/<size>/ours: the parent writes a message on its
//     end and polls the end until the echo is readable; in the child a
//     trap handler on "Quib IPC" reads each message and writes a copy back.
//   MessagePipeRoundTrip/<size>/raw_pipe: the same bytes with a 4-byte
//     length over overlapped ReadFile/WriteFile on completion ports.
//   MessagePipeRoundTrip/in_process_64B/ours: both ends in one process;
//     the trap handler runs at the end of the writer's own call.
// The executable starts itself as the child.

#include <benchmark/benchmark.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/check.h"
#include "bench/ipc_bench_support.h"
#include "bench/qpc_clock.h"
#include "bench/quib_bench_support.h"
#include "quib/core/system_thunks.h"

namespace {

using bench::FinishChild;
using bench::QpcNow;
using bench::QpcToMicroseconds;
using bench::RawPipe;
using bench::SetLatencyCounters;
using bench::Thunks;

constexpr int kRoundTrips = 400;
constexpr char kPipeName[] = "bench";
constexpr QuibOptionsHeader kCommit = {8, 1};

void WriteCopy(QuibHandle pipe, const void* bytes, uint32_t size) {
  const QuibSystemThunks& thunks = Thunks();
  QuibMessageHandle message = 0;
  thunks.CreateMessage(nullptr, &message);
  void* buffer = nullptr;
  uint32_t buffer_size = 0;
  thunks.AppendMessageData(message, size, nullptr, 0, &kCommit, &buffer, &buffer_size);
  std::memcpy(buffer, bytes, size);
  CHECK_EQ(thunks.WriteMessage(pipe, message, nullptr), QUIB_RESULT_OK);
}

// Takes the next message's bytes into `bytes`; false when none is there.
bool TakeMessage(QuibHandle pipe, std::vector<char>* bytes) {
  const QuibSystemThunks& thunks = Thunks();
  QuibMessageHandle message = 0;
  if (thunks.ReadMessage(pipe, nullptr, &message) != QUIB_RESULT_OK) return false;
  void* buffer = nullptr;
  uint32_t size = 0;
  uint32_t num_handles = 0;
  thunks.GetMessageData(message, nullptr, &buffer, &size, nullptr, &num_handles);
  bytes->assign(static_cast<const char*>(buffer), static_cast<const char*>(buffer) + size);
  thunks.DestroyMessage(message);
  return true;
}

// --- The echoing end: a trap handler ---

QuibHandle g_echo_pipe = 0;
QuibHandle g_echo_trap = 0;

void EchoHandler(const QuibTrapEvent* event) {
  if (event->result != QUIB_RESULT_OK) return;
  std::vector<char> bytes;
  for (;;) {
    while (TakeMessage(g_echo_pipe, &bytes)) {
      WriteCopy(g_echo_pipe, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // Arming fails while the pipe is readable again: drain once more.
    if (Thunks().ArmTrap(g_echo_trap, nullptr, nullptr, nullptr) == QUIB_RESULT_OK) return;
  }
}

void StartEcho(QuibHandle pipe) {
  const QuibSystemThunks& thunks = Thunks();
  g_echo_pipe = pipe;
  CHECK_EQ(thunks.CreateTrap(&EchoHandler, nullptr, &g_echo_trap), QUIB_RESULT_OK);
  CHECK_EQ(thunks.AddTrigger(g_echo_trap, pipe, QUIB_HANDLE_SIGNAL_READABLE,
                             QUIB_TRIGGER_CONDITION_SIGNALS_SATISFIED, 0, nullptr),
           QUIB_RESULT_OK);
  CHECK_EQ(thunks.ArmTrap(g_echo_trap, nullptr, nullptr, nullptr), QUIB_RESULT_OK);
}

int RunChild(const std::string& mode, HANDLE pipe) {
  if (mode == "raw-echo") {
    RawPipe(pipe).EchoFrames();
    return 0;
  }
  const QuibHandle message_pipe = bench::AcceptInvitedPipe(pipe, kPipeName);
  const QuibSystemThunks& thunks = Thunks();
  StartEcho(message_pipe);
  // The parent hangs up when it is done.
  QuibHandleSignalsState state = {};
  do {
    ::Sleep(10);
    thunks.QueryHandleSignalsState(message_pipe, &state);
  } while ((state.satisfied_signals & QUIB_HANDLE_SIGNAL_PEER_CLOSED) == 0);
  // The IPC thread may still be answering; the parent waits for nothing
  // more.
  ::ExitProcess(0);
}

// --- Benchmarks ---

// Polls `pipe` until a message arrives and takes it.
void AwaitMessage(QuibHandle pipe, std::vector<char>* bytes) {
  while (!TakeMessage(pipe, bytes)) {
  }
}

void RoundTripsOurs(benchmark::State& state, QuibHandle pipe, size_t size) {
  const std::vector<char> message(size, 'p');
  std::vector<char> back;
  std::vector<double> samples;
  for (auto _ : state) {
    const int64_t start = QpcNow();
    WriteCopy(pipe, message.data(), static_cast<uint32_t>(size));
    AwaitMessage(pipe, &back);
    samples.push_back(QpcToMicroseconds(QpcNow() - start));
    CHECK_EQ(back.size(), size);
  }
  SetLatencyCounters(state, std::move(samples));
}

void CrossProcessOurs(benchmark::State& state, size_t size) {
  const QuibSystemThunks& thunks = Thunks();
  QuibHandle pipe = 0;
  HANDLE child = bench::InviteChild("quib-echo", kPipeName, &pipe);
  // The first trip also waits for the handshake.
  std::vector<char> back;
  WriteCopy(pipe, "warm", 4);
  AwaitMessage(pipe, &back);
  RoundTripsOurs(state, pipe, size);
  thunks.Close(pipe);
  FinishChild(child);
}

void InProcessOurs(benchmark::State& state, size_t size) {
  const QuibSystemThunks& thunks = Thunks();
  QuibHandle pipe = 0;
  QuibHandle echo = 0;
  CHECK_EQ(thunks.CreateMessagePipe(nullptr, &pipe, &echo), QUIB_RESULT_OK);
  StartEcho(echo);
  RoundTripsOurs(state, pipe, size);
  thunks.Close(g_echo_trap);
  thunks.Close(echo);
  thunks.Close(pipe);
}

void RegisterAll() {
  const struct {
    size_t size;
    const char* name;
  } kSizes[] = {{64, "64B"}, {4096, "4KiB"}};
  for (const auto& size : kSizes) {
    const std::string prefix = std::string("MessagePipeRoundTrip/") + size.name + "/";
    benchmark::RegisterBenchmark((prefix + "ours").c_str(), CrossProcessOurs, size.size)
        ->UseRealTime()
        ->Iterations(kRoundTrips)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((prefix + "raw_pipe").c_str(), bench::RawPingPong, size.size)
        ->UseRealTime()
        ->Iterations(kRoundTrips)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("MessagePipeRoundTrip/in_process_64B/ours", InProcessOurs, 64)
      ->UseRealTime()
      ->Iterations(kRoundTrips * 10)
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = nullptr;
  HANDLE pipe = nullptr;
  uint64_t unused = 0;
  if (bench::ParseChildSwitch(argc, argv, &mode, &pipe, &unused)) return RunChild(mode, pipe);
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Children are gone; the IPC system need not wind down.
  ::ExitProcess(0);
}
