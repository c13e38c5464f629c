// Reads a persistent histogram segment from the file named on its command
// line, read-only, and prints every histogram found through the iteration
// queue: "name total sum", one per line.

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/persistent_memory_allocator.h"

// Exit codes: 2 for a wrong argument count, 3 for a file that cannot be opened, 4 when the segment
// is found corrupt, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* const file = std::fopen(argv[1], "rb");
  if (file == nullptr) return 3;
  std::vector<uint64_t> memory;
  std::vector<char> bytes;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(file);
  // 64-bit words give the 8-byte-aligned base the allocator requires, and rounding up covers
  // lengths that are not a multiple of 8: a 1001-byte file takes 126 words, with the tail
  // zero-filled by resize.
  memory.resize((bytes.size() + 7) / 8);
  std::memcpy(memory.data(), bytes.data(), bytes.size());
  // Read-only keeps the file's own length as the bound, even when the header records a larger
  // segment size. Page size 0 makes the whole file one page.
  base::PersistentHistogramAllocator allocator(std::make_unique<base::PersistentMemoryAllocator>(
      memory.data(), bytes.size(), 0, 0, "", true));
  base::PersistentMemoryAllocator::Iterator iterator(allocator.memory_allocator());
  while (const auto ref = iterator.GetNextOfType(base::kTypeIdHistogram)) {
    std::unique_ptr<base::HistogramBase> histogram = allocator.GetHistogram(ref);
    // A queued histogram record that cannot be rebuilt is skipped rather than ending the listing.
    if (histogram == nullptr) continue;
    std::unique_ptr<base::HistogramSamples> samples = histogram->SnapshotSamples();
    std::printf("%s %d %lld\n", histogram->histogram_name(), samples->TotalCount(),
                static_cast<long long>(samples->sum()));
  }
  // The flag is set by the constructor when the header is absent or bad, or during iteration when
  // the queue points at an invalid block or loops.
  return allocator.memory_allocator()->IsCorrupt() ? 4 : 0;
}
