// Messages between two processes over one named pipe: our channel against
// the bare pipe, each side waiting on an I/O completion port.
//   PipePingPong: a message to a child that sends it straight back, per
//     round trip (median, p99), at 64 B, 4 KiB and 64 KiB.
//   PipeStream: 64 KiB messages to a child that only counts them.
// The raw peer (RawPipe) sends a message with one overlapped WriteFile of
// the framed bytes and receives it with one ReadFile, on the thread that
// waits on the completion port. Ours runs a `Channel` on an I/O thread on
// both sides; in the ping-pong the parent's delegate, called on that
// thread, sends the next message, so that in both a reply wakes one thread
// blocked on a port, which sends again. The executable starts itself as
// the child.

#include <benchmark/benchmark.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/message_loop/message_pump.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/threading/thread.h"
#include "base/win/owned_handle.h"
#include "bench/ipc_bench_support.h"
#include "bench/qpc_clock.h"
#include "quib/core/channel.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace {

using bench::FinishChild;
using bench::QpcNow;
using bench::QpcToMicroseconds;
using bench::RawPipe;
using bench::StartChild;
using bench::TripRecorder;
using quib::Channel;

constexpr size_t kStreamChunk = 64 * 1024;
constexpr size_t kStreamChunks = 512;

// --- Our channel on an I/O thread ---

// Counts the frames a channel delivers; optionally sends each straight back.
// With a recorder it ends a round trip per frame and sends the frame back
// as the next trip while more are due.
class CountingDelegate : public Channel::Delegate {
 public:
  explicit CountingDelegate(bool echo) : echo_(echo) {}
  void set_channel(Channel* channel) { channel_ = channel; }
  // Set before the first trip's message is sent.
  void set_recorder(TripRecorder* recorder) { recorder_.store(recorder); }

  void OnChannelMessage(const void* payload, size_t payload_size,
                        std::vector<quib::PlatformHandle>) override {
    bool reply = echo_;
    TripRecorder* const recorder = recorder_.load();
    if (recorder != nullptr && recorder->End()) {
      recorder->Start();
      reply = true;
    }
    if (reply) {
      Channel::MessagePtr reply = Channel::Message::Create(payload_size, 0);
      std::memcpy(reply->mutable_payload(), payload, payload_size);
      channel_->Write(std::move(reply));
    }
    base::LockScope lock(lock_);
    ++received_;
    changed_.Broadcast();
  }
  void OnChannelError(quib::ChannelError) override {
    base::LockScope lock(lock_);
    ended_ = true;
    changed_.Broadcast();
  }
  // Its frames carry no handles.
  void OnChannelMessageDropped(Channel::MessagePtr) override {}
  void OnChannelMessageHandlesLost(const void*, size_t, size_t) override {}
  // False when the channel ended first.
  bool WaitForCount(int64_t count) {
    base::LockScope lock(lock_);
    while (received_ < count && !ended_) changed_.Wait(lock_);
    return received_ >= count;
  }
  void WaitForEnd() {
    base::LockScope lock(lock_);
    while (!ended_) changed_.Wait(lock_);
  }

 private:
  const bool echo_;
  Channel* channel_ = nullptr;
  std::atomic<TripRecorder*> recorder_{nullptr};
  base::Lock lock_;
  base::ConditionVariable changed_;
  int64_t received_ = 0;
  bool ended_ = false;
};

class ChannelSide {
 public:
  ChannelSide(HANDLE pipe, bool echo) : io_thread_("Quib IPC"), delegate_(echo) {
    CHECK(io_thread_.StartWithOptions(base::ThreadOptions(base::MessagePumpType::kIo, 0)));
    channel_ = Channel::Create(&delegate_,
                               quib::ConnectionParams(quib::PlatformChannelEndpoint(
                                   quib::PlatformHandle(base::OwnedHandle(pipe)))),
                               quib::ChannelHandlePolicy::kRejectHandles, io_thread_.task_runner());
    delegate_.set_channel(channel_.get());
    channel_->Start();
  }
  ~ChannelSide() {
    channel_->ShutDown();
    io_thread_.Stop();
  }

  void Send(const std::string& payload) {
    Channel::MessagePtr message = Channel::Message::Create(payload.size(), 0);
    std::memcpy(message->mutable_payload(), payload.data(), payload.size());
    channel_->Write(std::move(message));
  }
  CountingDelegate& delegate() { return delegate_; }

 private:
  base::Thread io_thread_;
  CountingDelegate delegate_;
  base::RefPtr<Channel> channel_;
};

// --- The child ---

int RunChild(const char* mode, HANDLE pipe, uint64_t stream_bytes) {
  const std::string kind = mode;
  if (kind == "raw-sink") return bench::RawSink(pipe, stream_bytes);
  if (kind == "raw-echo") {
    RawPipe(pipe).EchoFrames();
    return 0;
  }
  ChannelSide side(pipe, /*echo=*/kind == "channel-echo");
  if (kind == "channel-sink") {
    if (!side.delegate().WaitForCount(static_cast<int64_t>(stream_bytes / kStreamChunk))) return 1;
    side.Send("k");
  }
  side.delegate().WaitForEnd();
  return 0;
}

// --- Benchmarks ---

void PingPongOurs(benchmark::State& state, size_t size) {
  HANDLE pipe = nullptr;
  HANDLE child = StartChild("channel-echo", &pipe);
  {
    ChannelSide side(pipe, /*echo=*/false);
    const std::string message(size, 'p');
    // The first trip also waits for the child to start.
    side.Send(message);
    CHECK(side.delegate().WaitForCount(1));
    for (auto _ : state) {
      TripRecorder recorder(bench::kRoundTrips);
      side.delegate().set_recorder(&recorder);
      recorder.Start();
      side.Send(message);
      recorder.WaitForAll();
      side.delegate().set_recorder(nullptr);
      recorder.Report(state);
    }
  }
  FinishChild(child);
}

void StreamOurs(benchmark::State& state) {
  const uint64_t total = uint64_t{kStreamChunk} * kStreamChunks;
  for (auto _ : state) {
    HANDLE pipe = nullptr;
    HANDLE child = StartChild("channel-sink", &pipe, total);
    {
      ChannelSide side(pipe, /*echo=*/false);
      const std::string chunk(kStreamChunk, 's');
      const int64_t start = QpcNow();
      for (size_t i = 0; i < kStreamChunks; ++i) side.Send(chunk);
      CHECK(side.delegate().WaitForCount(1));
      state.SetIterationTime(QpcToMicroseconds(QpcNow() - start) / 1e6);
    }
    FinishChild(child);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void RegisterAll() {
  const struct {
    size_t size;
    const char* name;
  } kSizes[] = {{64, "64B"}, {4096, "4KiB"}, {65536, "64KiB"}};
  for (const auto& size : kSizes) {
    const std::string prefix = std::string("PipePingPong/") + size.name + "/";
    bench::RegisterLatencyCase(prefix + "ours", PingPongOurs, size.size);
    bench::RegisterLatencyCase(prefix + "raw_pipe", bench::RawPingPong, size.size);
  }
  benchmark::RegisterBenchmark("PipeStream/64KiB/ours", StreamOurs)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PipeStream/64KiB/raw_pipe", bench::RawStream,
                               uint64_t{kStreamChunk} * kStreamChunks)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = nullptr;
  HANDLE pipe = nullptr;
  uint64_t stream_bytes = 0;
  if (bench::ParseChildSwitch(argc, argv, &mode, &pipe, &stream_bytes)) {
    return RunChild(mode, pipe, stream_bytes);
  }
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
