// What the cross-process benchmarks share: the bare-pipe peer (overlapped
// ReadFile/WriteFile waited for on an I/O completion port, the least any
// channel over a pipe can do) with the echo loop of its child, starting the
// benchmark executable itself as the child, and the latency counters.

#ifndef BENCH_IPC_BENCH_SUPPORT_H_
#define BENCH_IPC_BENCH_SUPPORT_H_

#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/win/owned_handle.h"
#include "bench/qpc_clock.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace bench {

// The bare pipe as the best user code would drive it for one message at a
// time: per message one overlapped WriteFile of the whole frame (a 4-byte
// length and the payload in one buffer) and, to receive one, overlapped
// ReadFile calls into a buffer that holds a whole frame, so one read
// normally suffices. It waits on an I/O completion port, as our channel
// does, but skips the port when an operation completes at once, so a
// message costs one system call to send and one or two to receive.
class RawPipe {
 public:
  explicit RawPipe(HANDLE pipe)
      : pipe_(pipe), port_(::CreateIoCompletionPort(pipe, nullptr, 0, 1)) {
    CHECK(port_.IsValid());
    skips_port_on_success_ = ::SetFileCompletionNotificationModes(
        pipe, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE);
  }

  // One WriteFile of all of `data`; waits only when it did not complete at
  // once.
  void Write(const char* data, size_t size) {
    OVERLAPPED overlapped = {};
    const BOOL done =
        ::WriteFile(pipe_.get(), data, static_cast<DWORD>(size), nullptr, &overlapped);
    CHECK(done || ::GetLastError() == ERROR_IO_PENDING);
    CHECK(Finish(done, &overlapped) == size);
  }
  // One ReadFile of at most `size` bytes; the count read, 0 at the end of
  // the stream.
  size_t ReadSome(char* data, size_t size) {
    OVERLAPPED overlapped = {};
    const BOOL done = ::ReadFile(pipe_.get(), data, static_cast<DWORD>(size), nullptr, &overlapped);
    if (!done && ::GetLastError() != ERROR_IO_PENDING) return 0;
    return Finish(done, &overlapped);
  }
  // Reads exactly `size` bytes; false at the end of the stream.
  bool Read(char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      const size_t read = ReadSome(data + done, size - done);
      if (read == 0) return false;
      done += read;
    }
    return true;
  }
  // The next frame, length included, into `frame`; false at the end of the
  // stream. Bytes of a following frame stay buffered for the next call.
  bool ReadFrame(std::vector<char>* frame) {
    for (;;) {
      uint32_t length = 0;
      if (buffered_ >= sizeof(length)) {
        std::memcpy(&length, in_.data(), sizeof(length));
        const size_t whole = sizeof(length) + length;
        if (buffered_ >= whole) {
          frame->assign(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(whole));
          std::memmove(in_.data(), in_.data() + whole, buffered_ - whole);
          buffered_ -= whole;
          return true;
        }
        if (in_.size() < whole) in_.resize(whole);
      }
      const size_t read = ReadSome(in_.data() + buffered_, in_.size() - buffered_);
      if (read == 0) return false;
      buffered_ += read;
    }
  }

  // Sends every frame straight back, in one write, until the other side
  // hangs up.
  void EchoFrames() {
    std::vector<char> frame;
    while (ReadFrame(&frame)) Write(frame.data(), frame.size());
  }
  // One round trip of `message` through EchoFrames on the other side:
  // the frame is built and written with one call, the echo read into
  // `back` (length included).
  void RoundTrip(const std::vector<char>& message, std::vector<char>* frame,
                 std::vector<char>* back) {
    const auto length = static_cast<uint32_t>(message.size());
    frame->resize(sizeof(length) + message.size());
    std::memcpy(frame->data(), &length, sizeof(length));
    std::memcpy(frame->data() + sizeof(length), message.data(), message.size());
    Write(frame->data(), frame->size());
    CHECK(ReadFrame(back));
    CHECK_EQ(back->size(), frame->size());
  }

 private:
  // The bytes an operation moved: at once when it completed synchronously
  // and the port is skipped, else from its completion packet.
  DWORD Finish(BOOL completed_at_once, OVERLAPPED* expected) {
    if (completed_at_once && skips_port_on_success_) {
      DWORD bytes = 0;
      CHECK(::GetOverlappedResult(pipe_.get(), expected, &bytes, FALSE));
      return bytes;
    }
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
    CHECK(overlapped == expected);
    return bytes;
  }

  base::OwnedHandle pipe_;
  base::OwnedHandle port_;
  bool skips_port_on_success_ = false;
  // Received bytes not yet returned as a frame.
  std::vector<char> in_ = std::vector<char>(64 * 1024 + sizeof(uint32_t));
  size_t buffered_ = 0;
};

// The switch that starts the benchmark executable as a child:
// "--ipc-child=<mode> <pipe handle> <argument>".
inline constexpr char kChildSwitch[] = "--ipc-child=";

// Starts this executable as the child in `mode`, on the remote end of a new
// pipe; returns the process and hands back the local end.
inline HANDLE StartChild(const char* mode, HANDLE* local_pipe, uint64_t argument = 0) {
  quib::PlatformChannel channel;
  *local_pipe = channel.TakeLocalEndpoint().TakePlatformHandle().Release();
  quib::PlatformHandle remote = channel.TakeRemoteEndpoint().TakePlatformHandle();
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  wchar_t command_line[MAX_PATH + 128];
  std::swprintf(command_line, MAX_PATH + 128, L"\"%ls\" %hs%hs %llu %llu", path, kChildSwitch, mode,
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(remote.GetHandle())),
                static_cast<unsigned long long>(argument));
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  CHECK(::CreateProcessW(path, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                         &process));
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

inline void FinishChild(HANDLE process) {
  ::WaitForSingleObject(process, 30'000);
  ::CloseHandle(process);
}

// True when this process was started by StartChild; then `*mode`,
// `*pipe` and `*argument` are what it was given.
inline bool ParseChildSwitch(int argc, char** argv, const char** mode, HANDLE* pipe,
                             uint64_t* argument) {
  if (argc != 4 || std::strncmp(argv[1], kChildSwitch, sizeof(kChildSwitch) - 1) != 0) {
    return false;
  }
  *mode = argv[1] + sizeof(kChildSwitch) - 1;
  *pipe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[2], nullptr, 10)));
  *argument = std::strtoull(argv[3], nullptr, 10);
  return true;
}

// Reports samples in microseconds as their median under `median_key` and
// their 99th percentile under `p99_key`; the report reads what a figure
// means from the key.
inline void SetPercentileCounters(benchmark::State& state, std::vector<double> samples_us,
                                  const char* median_key, const char* p99_key) {
  std::sort(samples_us.begin(), samples_us.end());
  state.counters[median_key] = samples_us[samples_us.size() / 2];
  state.counters[p99_key] = samples_us[samples_us.size() * 99 / 100];
}

// Reports round-trip samples as the median and the 99th percentile.
inline void SetLatencyCounters(benchmark::State& state, std::vector<double> samples_us) {
  SetPercentileCounters(state, std::move(samples_us), "median_us", "p99_us");
}

// Reports samples of the time to read a whole queue of messages, one a
// round, as the median and the 99th percentile.
inline void SetReadAllCounters(benchmark::State& state, std::vector<double> samples_us) {
  SetPercentileCounters(state, std::move(samples_us), "read_all_median_us", "read_all_p99_us");
}

// Times a run of round trips on whichever thread drives them, so that the
// thread waiting for a reply is the one that sends the next message, as in
// the bare-pipe peer; the benchmark's thread waits once for the whole run.
class TripRecorder {
 public:
  explicit TripRecorder(int trips)
      : trips_(trips), done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    CHECK(done_.IsValid());
    samples_us_.reserve(static_cast<size_t>(trips));
  }

  // Marks the start of the next trip.
  void Start() { start_ = QpcNow(); }
  // Ends the current trip; true when another is due.
  bool End() {
    samples_us_.push_back(QpcToMicroseconds(QpcNow() - start_));
    if (samples_us_.size() < static_cast<size_t>(trips_)) return true;
    ::SetEvent(done_.get());
    return false;
  }
  // Waits for the last trip, a minute at most (a benchmark, not a test:
  // a lost reply stops it with what was seen).
  void WaitForAll() {
    if (::WaitForSingleObject(done_.get(), 60'000) == WAIT_OBJECT_0) return;
    std::fprintf(stderr, "round trips done after a minute: %zu of %d\n", samples_us_.size(),
                 trips_);
    CHECK(false);
  }
  // The run as one manual-time iteration of the mean trip, with the
  // latency counters.
  void Report(benchmark::State& state) {
    double total_us = 0;
    for (double sample : samples_us_) total_us += sample;
    state.SetIterationTime(total_us / static_cast<double>(samples_us_.size()) / 1e6);
    SetLatencyCounters(state, samples_us_);
  }

 private:
  const int trips_;
  base::OwnedHandle done_;
  int64_t start_ = 0;
  std::vector<double> samples_us_;
};

// How many round trips one latency case times.
inline constexpr int kRoundTrips = 400;

// Registers one latency case: a single run of kRoundTrips trips, reported
// as the mean trip with the median and p99 counters.
template <typename... Args>
void RegisterLatencyCase(const std::string& name, void (*body)(benchmark::State&, Args...),
                         Args... args) {
  benchmark::RegisterBenchmark(name.c_str(), body, args...)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMicrosecond);
}

// The raw peer's round trips of `size` bytes with a child started in the
// mode "raw-echo", which must run RawPipe::EchoFrames. One thread writes a
// frame and blocks on the port for its echo, then writes the next.
inline void RawPingPong(benchmark::State& state, size_t size) {
  HANDLE pipe = nullptr;
  HANDLE child = StartChild("raw-echo", &pipe);
  {
    RawPipe raw(pipe);
    const std::vector<char> message(size, 'p');
    std::vector<char> frame;
    std::vector<char> back;
    // The first trip also waits for the child to start.
    raw.RoundTrip(message, &frame, &back);
    for (auto _ : state) {
      TripRecorder recorder(kRoundTrips);
      do {
        recorder.Start();
        raw.RoundTrip(message, &frame, &back);
      } while (recorder.End());
      recorder.Report(state);
    }
  }
  FinishChild(child);
}

// The bare-pipe stream peer: pieces of 64 KiB, the size a pipe streams best.
inline constexpr size_t kRawStreamPiece = 64 * 1024;

// The child of the stream peer (mode "raw-sink"): reads `total` bytes,
// a ReadFile of up to 64 KiB at a time into one buffer, answers one byte
// and waits for the parent to hang up.
inline int RawSink(HANDLE pipe, uint64_t total) {
  RawPipe raw(pipe);
  std::vector<char> buffer(kRawStreamPiece);
  for (uint64_t left = total; left > 0;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    if (!raw.Read(buffer.data(), piece)) return 1;
    left -= piece;
  }
  raw.Write("k", 1);
  raw.Read(buffer.data(), 1);
  return 0;
}

// The stream peer: `total` bytes to a new child in the mode "raw-sink" per
// iteration, one WriteFile per 64 KiB piece, each finished before the next
// (as our channel writes one frame at a time), timed from the first write
// to the child's answer (manual time).
inline void RawStream(benchmark::State& state, uint64_t total) {
  for (auto _ : state) {
    HANDLE pipe = nullptr;
    HANDLE child = StartChild("raw-sink", &pipe, total);
    {
      RawPipe raw(pipe);
      const std::vector<char> piece(kRawStreamPiece, 's');
      const int64_t start = QpcNow();
      for (uint64_t done = 0; done < total; done += kRawStreamPiece) {
        raw.Write(piece.data(),
                  static_cast<size_t>(std::min<uint64_t>(kRawStreamPiece, total - done)));
      }
      char ack = 0;
      CHECK(raw.Read(&ack, 1));
      state.SetIterationTime(QpcToMicroseconds(QpcNow() - start) / 1e6);
    }
    FinishChild(child);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

}  // namespace bench

#endif  // BENCH_IPC_BENCH_SUPPORT_H_
