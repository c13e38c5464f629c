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
#include "base/functional/bind.h"
#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "base/win/owned_handle.h"
#include "base/win/owned_process.h"
#include "bench/ipc_bench_support.h"
#include "bench/qpc_clock.h"
#include "quib/core/channel.h"
#include "quib/core/configuration.h"
#include "quib/core/node_channel.h"
#include "quib/core/node_controller.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace {

constexpr size_t kPeers = 65;
constexpr size_t kAnnouncements = 20'000;
// Long enough for anything but a broker that never answers.
constexpr DWORD kAnswerWaitMs = 60'000;

// A new handle of this process that a channel may be given.
base::OwnedProcess OpenOwnProcess() {
  HANDLE process = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, ::GetCurrentProcessId());
  CHECK(process != nullptr);
  return base::OwnedProcess(process);
}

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

// The broker on its own I/O thread with `kPeers` peers over real pipes,
// whose far ends this object holds.
class Broker {
 public:
  Broker() : io_thread_("Quib IPC") {
    quib::Configuration configuration;
    configuration.is_broker_process = true;
    quib::internal::SetConfiguration(configuration);
    CHECK(io_thread_.StartWithOptions(base::ThreadOptions(base::MessagePumpType::kIo, 0)));
    io_thread_.WaitUntilThreadStarted();
    controller_ = new quib::NodeController();
    controller_->SetIOTaskRunner(io_thread_.task_runner());
    for (uint64_t i = 0; i < kPeers; ++i) peer_ends_.push_back(AddPeer({0x9EE6, i + 1}));
  }
  ~Broker() {
    RunOnIOThread(base::BindOnce(
        [](quib::NodeController* controller) { controller->DropAllPeers(); }, controller_));
    io_thread_.Stop();
    delete controller_;
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Makes `name` a peer whose process is this one; returns the far end of
  // its pipe.
  quib::PlatformHandle AddPeer(const quib::ports::NodeName& name) {
    quib::PlatformChannel pipe;
    quib::PlatformChannelEndpoint local = pipe.TakeLocalEndpoint();
    RunOnIOThread(base::BindOnce(
        [](quib::NodeController* controller, const quib::ports::NodeName& name,
           quib::PlatformChannelEndpoint* local) {
          base::RefPtr<quib::NodeChannel> channel = quib::NodeChannel::Create(
              controller, quib::ConnectionParams(std::move(*local)),
              quib::ChannelHandlePolicy::kAcceptHandles, controller->io_task_runner(), nullptr);
          channel->SetRemoteProcessHandle(OpenOwnProcess());
          controller->AddPeer(name, channel, /*start_channel=*/true, /*allow_name_reuse=*/false);
        },
        controller_, name, &local));
    return pipe.TakeRemoteEndpoint().TakePlatformHandle();
  }

  // Posts an empty task to the I/O thread; the microseconds until it ran.
  double PostedTaskWait() {
    base::WaitableEvent ran;
    int64_t ran_at = 0;
    const int64_t posted_at = bench::QpcNow();
    io_thread_.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                      [](base::WaitableEvent* ran, int64_t* at) {
                                                        *at = bench::QpcNow();
                                                        ran->Signal();
                                                      },
                                                      &ran, &ran_at));
    ran.Wait();
    return bench::QpcToMicroseconds(ran_at - posted_at);
  }

  void RunOnIOThread(base::OnceClosure task) {
    base::WaitableEvent done;
    io_thread_.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](base::OnceClosure task, base::WaitableEvent* done) {
                         std::move(task).Run();
                         done->Signal();
                       },
                       std::move(task), &done));
    done.Wait();
  }

 private:
  base::Thread io_thread_;
  quib::NodeController* controller_ = nullptr;
  std::vector<quib::PlatformHandle> peer_ends_;
};

Broker& TheBroker() {
  static Broker* const broker = new Broker();
  return *broker;
}

// Writes `bytes` to the overlapped pipe end `pipe` without waiting; the
// returned event is set when the write ends.
base::OwnedHandle StartWrite(HANDLE pipe, const std::string& bytes, OVERLAPPED* overlapped) {
  base::OwnedHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  *overlapped = {};
  overlapped->hEvent = done.get();
  if (!::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, overlapped)) {
    CHECK_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  return done;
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
  Broker& broker = TheBroker();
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
    base::OwnedHandle written = StartWrite(sender_end.GetHandle(), storm, &overlapped);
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
  Broker& broker = TheBroker();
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
