// Unpacking a 10 MB deflated archive (four 4 MiB entries and 600 small ones)
// with UnzipFile, against its two halves done bare: zlib inflating the same
// entries into memory, and WriteFile of the same bytes into new files of the
// same names. Every figure is the archive's uncompressed bytes per second.

#include <benchmark/benchmark.h>
#include <windows.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/base_paths.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/path_service.h"
#include "zip/unzip.h"

namespace {

// One entry as the bare peers see it.
struct Entry {
  // Path relative to the destination folder; each byte of the name in the central directory
  // becomes one UTF-16 unit.
  std::wstring name;
  size_t data_offset = 0;
  size_t compressed_size = 0;
  size_t size = 0;
};

// Loaded once. contents holds each entry's inflated data, in the order of entries, and total_size
// the sum of their sizes, which the throughput figures use.
struct BenchArchive {
  base::FsPath path;
  std::string bytes;
  std::vector<Entry> entries;
  std::vector<std::string> contents;
  int64_t total_size = 0;
};

// Little-endian, as the ZIP format stores its numbers: bytes 0x34 then 0x12 give 0x1234.
uint32_t Read16(const std::string& bytes, size_t at) {
  return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8;
}

uint32_t Read32(const std::string& bytes, size_t at) {
  return Read16(bytes, at) | Read16(bytes, at + 2) << 16;
}

std::string Inflate(const std::string& bytes, const Entry& entry) {
  std::string out(entry.size, '\0');
  z_stream stream = {};
  // Negative window bits select raw deflate with no zlib header, the form in which ZIP entries are
  // stored.
  CHECK(inflateInit2(&stream, -MAX_WBITS) == Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + entry.data_offset));
  stream.avail_in = static_cast<uInt>(entry.compressed_size);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // One call with Z_FINISH: the output buffer is exactly the entry's recorded size, and the check
  // fails unless the stream ends within it.
  CHECK(inflate(&stream, Z_FINISH) == Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

// Reads the archive and its central directory (deflated entries, no
// comment, no zip64: what make_unzip_archive.py writes).
BenchArchive LoadArchive() {
  BenchArchive archive;
  CHECK(base::PathService::Get(base::kDirExe, &archive.path));
  archive.path = archive.path.Append(L"unzip_bench_data").Append(L"bench.zip");
  base::File file(archive.path, base::File::kFileOpenExisting | base::File::kFileRead);
  CHECK(file.IsValid());
  archive.bytes.resize(static_cast<size_t>(file.GetLength()));
  CHECK(file.ReadAtCurrentPos(archive.bytes.data(), static_cast<int32_t>(archive.bytes.size())) ==
        static_cast<int32_t>(archive.bytes.size()));
  const std::string& bytes = archive.bytes;
  // The end record is 22 bytes long when the archive has no comment, so it starts 22 bytes before
  // the end of the file.
  const size_t end = bytes.size() - 22;
  CHECK(Read32(bytes, end) == 0x06054b50);
  // Offset 10 of the end record holds the total entry count, and offset 16 holds where the central
  // directory starts.
  const uint32_t count = Read16(bytes, end + 10);
  size_t at = Read32(bytes, end + 16);
  for (uint32_t i = 0; i < count; ++i) {
    CHECK(Read32(bytes, at) == 0x02014b50 && Read16(bytes, at + 10) == Z_DEFLATED);
    const uint32_t name_length = Read16(bytes, at + 28);
    const size_t local = Read32(bytes, at + 42);
    Entry entry;
    entry.name.assign(bytes.begin() + static_cast<ptrdiff_t>(at + 46),
                      bytes.begin() + static_cast<ptrdiff_t>(at + 46 + name_length));
    entry.compressed_size = Read32(bytes, at + 20);
    entry.size = Read32(bytes, at + 24);
    // Data follows the 30-byte local header and that header's own name and extra field, whose
    // lengths can differ from the central header's; for a local header at 1000 with a 10-byte name
    // and no extra field, data starts at 1040.
    entry.data_offset = local + 30 + Read16(bytes, local + 26) + Read16(bytes, local + 28);
    archive.total_size += static_cast<int64_t>(entry.size);
    // Inflated here, outside any timing, so WriteFiles has the exact bytes to write.
    archive.contents.push_back(Inflate(bytes, entry));
    archive.entries.push_back(std::move(entry));
    // The next central header lies 46 fixed bytes on, plus the name, extra field and comment; a
    // 12-byte name with neither of the others puts it 58 bytes on.
    at += 46 + name_length + Read16(bytes, at + 30) + Read16(bytes, at + 32);
  }
  return archive;
}

// A new, empty destination folder for each iteration.
base::FsPath NextDestination() {
  // Counts across all iterations and benchmarks, so no two iterations share a folder; the process
  // id keeps concurrent runs apart.
  static int counter = 0;
  base::FsPath temp;
  CHECK(base::GetTempDir(&temp));
  const base::FsPath dest = temp.Append(L"unzip_bench_" + std::to_wstring(::GetCurrentProcessId()) +
                                        L"_" + std::to_wstring(counter++));
  // Clears anything left at that path by an earlier run, so the folder starts empty.
  CHECK(base::DeletePathRecursively(dest));
  return dest;
}

void RemoveUntimed(benchmark::State& state, const base::FsPath& dest) {
  state.PauseTiming();
  CHECK(base::DeletePathRecursively(dest));
  state.ResumeTiming();
}

void UnzipFileIntoFolder(benchmark::State& state, const BenchArchive& archive) {
  for (auto _ : state) {
    const base::FsPath dest = NextDestination();
    CHECK(zip::UnzipFile(archive.path, dest));
    RemoveUntimed(state, dest);
  }
}

void InflateIntoMemory(benchmark::State& state, const BenchArchive& archive) {
  for (auto _ : state) {
    for (const Entry& entry : archive.entries) {
      std::string out = Inflate(archive.bytes, entry);
      benchmark::DoNotOptimize(out.data());
    }
  }
}

void WriteFiles(benchmark::State& state, const BenchArchive& archive) {
  for (auto _ : state) {
    const base::FsPath dest = NextDestination();
    for (size_t i = 0; i < archive.entries.size(); ++i) {
      const base::FsPath path = dest.Append(archive.entries[i].name);
      // Entry names may contain folders, which must exist before the file is created.
      CHECK(base::CreateDirectory(path.DirName()));
      // CREATE_NEW fails on an existing file, which is another reason each iteration needs a fresh
      // folder.
      const HANDLE file = ::CreateFileW(path.value().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
      CHECK(file != INVALID_HANDLE_VALUE);
      const std::string& content = archive.contents[i];
      DWORD written = 0;
      CHECK(::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written,
                        nullptr) &&
            written == content.size());
      ::CloseHandle(file);
    }
    RemoveUntimed(state, dest);
  }
}

// Runs from the initializer of kRegistered, before main, so the archive is loaded and inflated at
// program start, and any failing CHECK stops the program there.
void RegisterAll() {
  // Lives until the process ends: the registered benchmarks refer to it.
  static const BenchArchive* const archive = new BenchArchive(LoadArchive());
  const struct {
    const char* name;
    void (*body)(benchmark::State&, const BenchArchive&);
  } implementations[] = {
      {"Unzip/10MB_archive/ours", &UnzipFileIntoFolder},
      {"Unzip/10MB_archive/zlib_inflate", &InflateIntoMemory},
      {"Unzip/10MB_archive/write_file", &WriteFiles},
  };
  for (const auto& implementation : implementations) {
    // The lambda holds its own copy of the entry, because the local array is gone once RegisterAll
    // returns.
    benchmark::RegisterBenchmark(
        implementation.name,
        [implementation](benchmark::State& state) {
          implementation.body(state, *archive);
          // Counted as the archive's uncompressed bytes per iteration, so all three report the
          // same unit whatever they actually touch.
          state.SetBytesProcessed(state.iterations() * archive->total_size);
        })
        ->UseRealTime()
        ->MinTime(1.5)
        ->Unit(benchmark::kMillisecond);
  }
}

// The comma expression calls RegisterAll during static initialization; the value itself is unused.
const int kRegistered = (RegisterAll(), 0);

}  // namespace
