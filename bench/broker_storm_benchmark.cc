// How long a task posted to the broker's I/O thread waits while one of its
// 65 peers storms it with 20,000 announcements (`AddBrokerClient`) it
// refuses: each names a known peer, with a process that has no node. The
// peer is the same posted task on the idle I/O thread: the least a task
// can wait there. The storm is written in one piece over a real pipe, and
// the task is posted once the broker's first refusal has come back, so it
// lands while the storm is being read.

#include <benchmark/benchmark.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/win/owned_handle.h"
#include "bench/broker_bench_support.h"
#include "bench/ipc_bench_support.h"
#include "quib/core/channel.h"
#include "quib/core/node_channel.h"

namespace {

constexpr size_t kPeers = 65;
constexpr size_t kAnnouncements = 20'000;
// Long enough for anything but a broker that never answers.
constexpr DWORD kAnswerWaitMs = 60'000;

// A process without a node: this program, started suspended; ended with
// this object.
class SuspendedProcess {
 public:
  SuspendedProcess() {
    wchar_t path[MAX_PATH];
    CHECK(::GetModuleFileNameW(nullptr, path, MAX_PATH) != 0);
    std::wstring command = L"\"" + std::wstring(path) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    CHECK(::CreateProcessW(path, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                           nullptr, nullptr, &startup, &info));
    ::CloseHandle(info.hThread);
    process_ = base::OwnedHandle(info.hProcess);
  }
  ~SuspendedProcess() { ::TerminateProcess(process_.get(), 0); }
  SuspendedProcess(const SuspendedProcess&) = delete;
  SuspendedProcess& operator=(const SuspendedProcess&) = delete;

  HANDLE handle() const { return process_.get(); }

 private:
  base::OwnedHandle process_;
};

// One AddBrokerClient frame announcing `name` with the handle `value` of
// this process (the broker takes it out of its sender's process).
std::string AnnouncementFrame(const quib::ports::NodeName& name, HANDLE value) {
  quib::internal::FrameHeader header = {};
  const uint32_t entries[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)), 0};
  const quib::internal::NodeMessageHeader node_header = {quib::NodeMessageType::kAddBrokerClient,
                                                         0};
  const quib::internal::AddBrokerClientData data = {name};
  header.num_header_bytes = sizeof(header) + sizeof(entries);
  header.num_bytes = header.num_header_bytes + sizeof(node_header) + sizeof(data);
  header.message_type = static_cast<uint16_t>(quib::Channel::Message::Type::kNormal);
  header.num_handles = 1;
  std::string frame(reinterpret_cast<const char*>(&header), sizeof(header));
  frame.append(reinterpret_cast<const char*>(entries), sizeof(entries));
  frame.append(reinterpret_cast<const char*>(&node_header), sizeof(node_header));
  frame.append(reinterpret_cast<const char*>(&data), sizeof(data));
  return frame;
}

bench::Broker& TheBroker() {
  static bench::Broker* const broker = new bench::Broker(kPeers);
  return *broker;
}

// Waits until some bytes come back on `pipe`: the broker's first answer.
void WaitForAnswer(HANDLE pipe) {
  char byte = 0;
  OVERLAPPED overlapped = {};
  base::OwnedHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  overlapped.hEvent = done.get();
  DWORD read = 0;
  if (!::ReadFile(pipe, &byte, 1, nullptr, &overlapped)) {
    CHECK_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  CHECK_EQ(::WaitForSingleObject(done.get(), kAnswerWaitMs), WAIT_OBJECT_0);
  CHECK(::GetOverlappedResult(pipe, &overlapped, &read, FALSE));
}

void StormOurs(benchmark::State& state) {
  bench::Broker& broker = TheBroker();
  SuspendedProcess outsider;
  std::vector<double> samples;
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round's sender is a new peer: the last one may have been dropped.
    const quib::ports::NodeName sender{0x5707, ++round};
    quib::PlatformHandle sender_end = broker.AddPeer(sender);
    std::string storm;
    storm.reserve(kAnnouncements * 64);
    for (size_t i = 0; i < kAnnouncements; ++i) {
      HANDLE value = nullptr;
      CHECK(::DuplicateHandle(::GetCurrentProcess(), outsider.handle(), ::GetCurrentProcess(),
                              &value, 0, FALSE, DUPLICATE_SAME_ACCESS));
      // A known peer's name: refused whatever the process.
      storm += AnnouncementFrame({0x9EE6, 1 + i % kPeers}, value);
    }
    state.ResumeTiming();
    OVERLAPPED overlapped;
    base::OwnedHandle written = bench::StartWrite(sender_end.GetHandle(), storm, &overlapped);
    WaitForAnswer(sender_end.GetHandle());
    samples.push_back(broker.PostedTaskWait());
    state.PauseTiming();
    // The broker hangs up on the sender, or reads the storm to its end.
    ::CancelIoEx(sender_end.GetHandle(), &overlapped);
    DWORD moved = 0;
    ::GetOverlappedResult(sender_end.GetHandle(), &overlapped, &moved, TRUE);
    sender_end = quib::PlatformHandle();
    // What the broker never took stays here; it is not worth finding.
    state.ResumeTiming();
  }
  bench::SetLatencyCounters(state, std::move(samples));
}

void StormIdle(benchmark::State& state) {
  bench::Broker& broker = TheBroker();
  std::vector<double> samples;
  for (auto _ : state) samples.push_back(broker.PostedTaskWait());
  bench::SetLatencyCounters(state, std::move(samples));
}

// The goal's bound as a row of its own, so that the report judges the
// storm against it: a posted task answered within 100 ms.
void StormBudget(benchmark::State& state) {
  for (auto _ : state) {
  }
  state.counters["median_us"] = 100'000;
  state.counters["p99_us"] = 100'000;
}

}  // namespace

BENCHMARK(StormOurs)
    ->Name("BrokerAnnouncementStorm/20000_refused_65_peers/ours")
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(StormIdle)
    ->Name("BrokerAnnouncementStorm/20000_refused_65_peers/idle_io_thread")
    ->Iterations(200)
    ->UseRealTime();
BENCHMARK(StormBudget)
    ->Name("BrokerAnnouncementStorm/20000_refused_65_peers/budget_100ms")
    ->Iterations(1);
