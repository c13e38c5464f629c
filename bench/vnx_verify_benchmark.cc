// Verifying a package of 9,999,999 bytes with one RSA and one ECDSA proof,
// against the least such a check must do: one SHA-256 pass over the same
// bytes already in memory, and reading the file in 4 KiB and 64 KiB blocks.

#include <benchmark/benchmark.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/files/fs_path.h"
#include "crypto/sha2.h"
#include "vnx_file/vnx_verifier.h"

namespace {

// The executable's own path, cut at its last backslash, with the package name appended:
// dir\bench.exe becomes dir\vnx_bench_package.vnx.
std::wstring PackagePath() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L'\\')) + L"\\vnx_bench_package.vnx";
}

// Reads the whole file in blocks of `block` bytes; the byte count.
int64_t ReadInBlocks(const std::wstring& path, DWORD block) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  // -1 when the file cannot be opened.
  if (file == INVALID_HANDLE_VALUE) return -1;
  std::vector<char> buffer(block);
  int64_t total = 0;
  DWORD read = 0;
  while (ReadFile(file, buffer.data(), block, &read, nullptr) && read > 0) total += read;
  CloseHandle(file);
  return total;
}

int64_t PackageSize() {
  // Measured once, with 64 KiB reads, and reused by every benchmark for its byte count.
  static const int64_t size = ReadInBlocks(PackagePath(), 65536);
  return size;
}

void VerifyOurs(benchmark::State& state) {
  const base::FsPath path(PackagePath());
  for (auto _ : state) {
    const vnx_file::VnxVerifyResult result =
        vnx_file::VerifyVnx3File(path, vnx_file::kPlain, {}, {}, nullptr, nullptr, nullptr);
    // Any result other than kOkFull stops this benchmark with an error instead of timing a failing
    // check.
    if (result != vnx_file::kOkFull) {
      state.SkipWithError("the package did not verify");
      return;
    }
  }
  // Throughput is derived from the file's size, so all four figures compare in bytes per second.
  state.SetBytesProcessed(state.iterations() * PackageSize());
}

void Sha256InMemory(benchmark::State& state) {
  // The whole file is read once before the timed loop, so only the hashing is measured.
  std::string bytes(static_cast<size_t>(PackageSize()), '\0');
  HANDLE file = CreateFileW(PackagePath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  DWORD read = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
  CloseHandle(file);
  uint8_t digest[32];
  for (auto _ : state) {
    crypto::Sha256HashToBuffer(bytes.data(), bytes.size(), digest, sizeof(digest));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * PackageSize());
}

// The block size is a template argument, giving one function per size to register.
template <DWORD kBlock>
void ReadBlocks(benchmark::State& state) {
  const std::wstring path = PackagePath();
  // Each iteration opens, reads and closes the file anew.
  for (auto _ : state) benchmark::DoNotOptimize(ReadInBlocks(path, kBlock));
  state.SetBytesProcessed(state.iterations() * PackageSize());
}

BENCHMARK(VerifyOurs)
    ->Name("VerifyVnx3File/9999999B/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256InMemory)
    ->Name("VerifyVnx3File/9999999B/sha256_in_memory")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBlocks<4096>)
    ->Name("VerifyVnx3File/9999999B/read_4KiB")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBlocks<65536>)
    ->Name("VerifyVnx3File/9999999B/read_64KiB")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
