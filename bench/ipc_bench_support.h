// What the cross-process benchmarks share: the bare-pipe peer (overlapped
// ReadFile/WriteFile on an I/O completion port, the least any channel over
// a pipe can do) with the echo loop of its child, starting the benchmark
// executable itself as the child, and the latency counters.

#ifndef BENCH_IPC_BENCH_SUPPORT_H_
#define BENCH_IPC_BENCH_SUPPORT_H_

#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "base/check.h"
#include "base/win/owned_handle.h"
#include "bench/qpc_clock.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace bench {

class RawPipe {
 public:
  explicit RawPipe(HANDLE pipe)
      : pipe_(pipe), port_(::CreateIoCompletionPort(pipe, nullptr, 0, 1)) {
    CHECK(port_.IsValid());
  }

  // Writes all of `data` and waits for the completion.
  void Write(const char* data, size_t size) {
    OVERLAPPED overlapped = {};
    if (!::WriteFile(pipe_.get(), data, static_cast<DWORD>(size), nullptr, &overlapped)) {
      CHECK(::GetLastError() == ERROR_IO_PENDING);
    }
    CHECK(Await(&overlapped) == size);
  }
  // Reads exactly `size` bytes; false at the end of the stream.
  bool Read(char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      OVERLAPPED overlapped = {};
      if (!::ReadFile(pipe_.get(), data + done, static_cast<DWORD>(size - done), nullptr,
                      &overlapped) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      const DWORD read = Await(&overlapped);
      if (read == 0) return false;
      done += read;
    }
    return true;
  }

  // Sends frames of a 4-byte length and the payload straight back until the
  // other side hangs up.
  void EchoFrames() {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      uint32_t size = 0;
      if (!Read(reinterpret_cast<char*>(&size), sizeof(size))) return;
      buffer.resize(std::max<size_t>(buffer.size(), size));
      if (!Read(buffer.data(), size)) return;
      Write(reinterpret_cast<const char*>(&size), sizeof(size));
      Write(buffer.data(), size);
    }
  }
  // One round trip of a frame of `message` through EchoFrames on the other
  // side; `back` gets the echo.
  void RoundTrip(const std::vector<char>& message, std::vector<char>* back) {
    const auto length = static_cast<uint32_t>(message.size());
    Write(reinterpret_cast<const char*>(&length), sizeof(length));
    Write(message.data(), message.size());
    uint32_t echoed = 0;
    CHECK(Read(reinterpret_cast<char*>(&echoed), sizeof(echoed)));
    back->resize(echoed);
    CHECK(Read(back->data(), echoed));
  }

 private:
  DWORD Await(OVERLAPPED* expected) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
    CHECK(overlapped == expected);
    return bytes;
  }

  base::OwnedHandle pipe_;
  base::OwnedHandle port_;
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

// Reports round-trip samples as the median and the 99th percentile.
inline void SetLatencyCounters(benchmark::State& state, std::vector<double> samples_us) {
  std::sort(samples_us.begin(), samples_us.end());
  state.counters["median_us"] = samples_us[samples_us.size() / 2];
  state.counters["p99_us"] = samples_us[samples_us.size() * 99 / 100];
}

// The raw peer's round trips of `size` bytes with a child started in the
// mode "raw-echo", which must run RawPipe::EchoFrames.
inline void RawPingPong(benchmark::State& state, size_t size) {
  HANDLE pipe = nullptr;
  HANDLE child = StartChild("raw-echo", &pipe);
  std::vector<double> samples;
  {
    RawPipe raw(pipe);
    const std::vector<char> message(size, 'p');
    std::vector<char> back;
    for (auto _ : state) {
      const int64_t start = QpcNow();
      raw.RoundTrip(message, &back);
      samples.push_back(QpcToMicroseconds(QpcNow() - start));
    }
  }
  FinishChild(child);
  SetLatencyCounters(state, std::move(samples));
}

// The bare-pipe stream peer: pieces of 64 KiB, the size a pipe streams best.
inline constexpr size_t kRawStreamPiece = 64 * 1024;

// The child of the stream peer (mode "raw-sink"): reads `total` bytes,
// answers one byte and waits for the parent to hang up.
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

// The stream peer: `total` bytes in 64 KiB writes to a new child in the
// mode "raw-sink" per iteration, timed from the first write to the child's
// answer (manual time).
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
