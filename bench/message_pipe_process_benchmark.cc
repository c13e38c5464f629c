// Message-pipe round trips between two processes joined by an invitation,
// against the bare pipe in the same run. Both block while they wait.
//   MessagePipeRoundTrip/<size>/ours: in the child a trap handler on "Quib
//     IPC" reads each message and writes a copy back; in the parent a trap
//     handler, on the parent's "Quib IPC" when the echo arrives, reads it
//     and writes the next message. Each IPC thread sleeps on its completion
//     port between messages.
//   MessagePipeRoundTrip/<size>/raw_pipe: the same bytes framed with a
//     4-byte length, one overlapped WriteFile to send and one ReadFile to
//     receive, the thread sleeping on a completion port (RawPipe).
//   MessagePipeRoundTrip/in_process_64B/ours: both ends in one process;
//     the echo's trap handler runs at the end of the writer's own call, so
//     the echo is there when the write returns and nothing waits.
// The executable starts itself as the child.

#include <benchmark/benchmark.h>
#include <windows.h>

#include <atomic>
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
using bench::TripRecorder;

constexpr int kInProcessRoundTrips = 4000;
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

// --- The pinging end: a trap handler on the parent's IPC thread ---

QuibHandle g_ping_pipe = 0;
QuibHandle g_ping_trap = 0;
size_t g_ping_size = 0;
std::atomic<TripRecorder*> g_ping_recorder{nullptr};

// Ends a trip per echo and writes the next message while trips are due.
void PingHandler(const QuibTrapEvent* event) {
  if (event->result != QUIB_RESULT_OK) return;
  std::vector<char> bytes;
  for (;;) {
    while (TakeMessage(g_ping_pipe, &bytes)) {
      CHECK_EQ(bytes.size(), g_ping_size);
      TripRecorder* const recorder = g_ping_recorder.load();
      if (recorder == nullptr || !recorder->End()) continue;
      recorder->Start();
      WriteCopy(g_ping_pipe, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    if (Thunks().ArmTrap(g_ping_trap, nullptr, nullptr, nullptr) == QUIB_RESULT_OK) return;
  }
}

void CrossProcessOurs(benchmark::State& state, size_t size) {
  const QuibSystemThunks& thunks = Thunks();
  HANDLE child = bench::InviteChild("quib-echo", kPipeName, &g_ping_pipe);
  // The first trip also waits for the child and the handshake.
  TripRecorder warm_up(1);
  g_ping_size = 4;
  g_ping_recorder.store(&warm_up);
  CHECK_EQ(thunks.CreateTrap(&PingHandler, nullptr, &g_ping_trap), QUIB_RESULT_OK);
  CHECK_EQ(thunks.AddTrigger(g_ping_trap, g_ping_pipe, QUIB_HANDLE_SIGNAL_READABLE,
                             QUIB_TRIGGER_CONDITION_SIGNALS_SATISFIED, 0, nullptr),
           QUIB_RESULT_OK);
  CHECK_EQ(thunks.ArmTrap(g_ping_trap, nullptr, nullptr, nullptr), QUIB_RESULT_OK);
  WriteCopy(g_ping_pipe, "warm", 4);
  warm_up.WaitForAll();
  const std::vector<char> message(size, 'p');
  for (auto _ : state) {
    TripRecorder recorder(bench::kRoundTrips);
    g_ping_size = size;
    g_ping_recorder.store(&recorder);
    recorder.Start();
    WriteCopy(g_ping_pipe, message.data(), static_cast<uint32_t>(size));
    recorder.WaitForAll();
    g_ping_recorder.store(nullptr);
    recorder.Report(state);
  }
  thunks.Close(g_ping_trap);
  thunks.Close(g_ping_pipe);
  FinishChild(child);
}

void InProcessOurs(benchmark::State& state, size_t size) {
  const QuibSystemThunks& thunks = Thunks();
  QuibHandle pipe = 0;
  QuibHandle echo = 0;
  CHECK_EQ(thunks.CreateMessagePipe(nullptr, &pipe, &echo), QUIB_RESULT_OK);
  StartEcho(echo);
  const std::vector<char> message(size, 'p');
  std::vector<char> back;
  std::vector<double> samples;
  for (auto _ : state) {
    const int64_t start = QpcNow();
    WriteCopy(pipe, message.data(), static_cast<uint32_t>(size));
    CHECK(TakeMessage(pipe, &back));
    samples.push_back(QpcToMicroseconds(QpcNow() - start));
    CHECK_EQ(back.size(), size);
  }
  SetLatencyCounters(state, std::move(samples));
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
    bench::RegisterLatencyCase(prefix + "ours", CrossProcessOurs, size.size);
    bench::RegisterLatencyCase(prefix + "raw_pipe", bench::RawPingPong, size.size);
  }
  benchmark::RegisterBenchmark("MessagePipeRoundTrip/in_process_64B/ours", InProcessOurs, 64)
      ->UseRealTime()
      ->Iterations(kInProcessRoundTrips)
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
