// Corvel against the C runtime's malloc (msvcrt.dll's own, reached through
// GetProcAddress: the allocator shim defines malloc in this module), HeapAlloc
// on the process heap and mimalloc, all in one run; "shim" is malloc, free
// and realloc through the allocator shim into Corvel. "ours" is the malloc
// root, which has no thread cache (as in the shipped modules);
// "ours_cached" is a root of the same kind with per-thread caches, the one
// root of this process that enables them.
//
//   RandomPairs: 1024 live blocks per thread; each step frees a random one
//     and allocates a new block of random size in its place (sizes uniform
//     in 16-512 B, or log-uniform in 16 B-32 KiB), writing its first byte.
//     1 thread, and 8 threads each with their own blocks, run by a team of
//     threads that outlives the measurement.
//   ReallocGrowth: one block grown by reallocation, in 64-byte steps to
//     64 KiB, or by a quarter at a time to 8 MiB, touching each new end.
//   Fragmentation: 200 MB of mixed sizes, then 90% of the blocks freed at
//     random; the counter "committed_MiB" is the private memory still
//     committed by the process, after the last round, above what it had
//     before the first. (The remaining blocks are freed outside the
//     measurement.)
//
//   ShimPath: one allocation and its free, 64 B, repeated: Corvel's malloc
//     root called directly, the cached root called directly, malloc and
//     free through the shim, and new and delete through the shim; the ratio
//     of the last two to the first is what the shim's dispatch costs.
//
// Items per second are the figures to compare; every case warms up before
// it is measured.

#include <benchmark/benchmark.h>
#include <mimalloc.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator/corvel/corvel_root.h"

namespace {

struct Allocator {
  const char* name;
  void* (*alloc)(size_t);
  void (*free)(void*);
  void* (*realloc)(void*, size_t);
};

HANDLE ProcessHeap() {
  static const HANDLE heap = GetProcessHeap();
  return heap;
}

// msvcrt.dll's heap functions, which this module no longer links to.
struct CrtHeap {
  void* (*malloc)(size_t);
  void (*free)(void*);
  void* (*realloc)(void*, size_t);
};

template <typename Function>
Function* CrtFunction(const char* name) {
  static const HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
  return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(crt, name)));
}

const CrtHeap& Crt() {
  static const CrtHeap heap = {CrtFunction<void*(size_t)>("malloc"),
                               CrtFunction<void(void*)>("free"),
                               CrtFunction<void*(void*, size_t)>("realloc")};
  return heap;
}

// A root like the malloc root but with thread caches.
base::CorvelRoot* CachedRoot() {
  static base::CorvelRoot* const root = [] {
    auto* created = new base::CorvelRoot();
    base::RootOptions options = base::kMallocRootOptions;
    options.thread_cache = 1;
    created->Init(options);
    return created;
  }();
  return root;
}

const Allocator kAllocators[] = {
    {"ours", [](size_t size) { return base::MallocRootAlloc(size); },
     [](void* pointer) { base::MallocRootFree(pointer); },
     [](void* pointer, size_t size) { return base::GetMallocRoot()->Realloc(0, pointer, size); }},
    {"ours_cached", [](size_t size) { return CachedRoot()->Alloc(0, size); },
     [](void* pointer) { base::CorvelRoot::Free(pointer); },
     [](void* pointer, size_t size) { return CachedRoot()->Realloc(0, pointer, size); }},
    {"shim", [](size_t size) { return std::malloc(size); },
     [](void* pointer) { std::free(pointer); },
     [](void* pointer, size_t size) { return std::realloc(pointer, size); }},
    {"msvcrt_malloc", [](size_t size) { return Crt().malloc(size); },
     [](void* pointer) { Crt().free(pointer); },
     [](void* pointer, size_t size) { return Crt().realloc(pointer, size); }},
    {"HeapAlloc", [](size_t size) { return HeapAlloc(ProcessHeap(), 0, size); },
     [](void* pointer) { HeapFree(ProcessHeap(), 0, pointer); },
     [](void* pointer, size_t size) {
       return pointer ? HeapReAlloc(ProcessHeap(), 0, pointer, size)
                      : HeapAlloc(ProcessHeap(), 0, size);
     }},
    {"mimalloc", [](size_t size) { return mi_malloc(size); },
     [](void* pointer) { mi_free(pointer); },
     [](void* pointer, size_t size) { return mi_realloc(pointer, size); }},
};

enum class SizeRange { kSmall, kWide };

// Random sizes, uniform for the small range and log-uniform for the wide
// one (so that small blocks stay the common case, as in real programs).
std::vector<uint32_t> RandomSizes(SizeRange range, size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint32_t> sizes(count);
  std::uniform_int_distribution<uint32_t> small(16, 512);
  std::uniform_real_distribution<double> wide(std::log(16.0), std::log(32768.0));
  for (uint32_t& size : sizes) {
    size =
        range == SizeRange::kSmall ? small(random) : static_cast<uint32_t>(std::exp(wide(random)));
  }
  return sizes;
}

// One thread's live blocks and its pregenerated random steps.
class LiveSet {
 public:
  static constexpr size_t kBlocks = 1024;
  static constexpr size_t kSteps = 1 << 16;

  LiveSet(const Allocator& allocator, SizeRange range, uint32_t seed)
      : allocator_(allocator),
        sizes_(RandomSizes(range, kSteps, seed)),
        blocks_(kBlocks),
        indices_(kSteps) {
    std::mt19937 random(seed ^ 0x9E3779B9);
    for (uint32_t& index : indices_) index = random() % kBlocks;
    for (size_t i = 0; i < kBlocks; ++i) blocks_[i] = Allocate(sizes_[i]);
  }
  ~LiveSet() {
    for (void* block : blocks_) allocator_.free(block);
  }
  LiveSet(const LiveSet&) = delete;
  LiveSet& operator=(const LiveSet&) = delete;

  void Run(size_t steps) {
    for (size_t i = 0; i < steps; ++i) {
      const size_t step = cursor_++ & (kSteps - 1);
      void*& block = blocks_[indices_[step]];
      allocator_.free(block);
      block = Allocate(sizes_[step]);
    }
  }

 private:
  void* Allocate(size_t size) {
    auto* block = static_cast<char*>(allocator_.alloc(size));
    *block = 1;
    return block;
  }

  const Allocator& allocator_;
  std::vector<uint32_t> sizes_;
  std::vector<void*> blocks_;
  std::vector<uint32_t> indices_;
  size_t cursor_ = 0;
};

// Threads that run one job each time the team is started, and wait for the
// next start in between, so that thread creation stays out of the figures.
class ThreadTeam {
 public:
  ThreadTeam(int size, std::function<void(int)> job) : job_(std::move(job)) {
    for (int i = 0; i < size; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~ThreadTeam() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
      ++generation_;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Runs the job on every thread and returns when all are done.
  void RunOnce() {
    std::unique_lock<std::mutex> hold(mutex_);
    running_ = static_cast<int>(threads_.size());
    ++generation_;
    start_.notify_all();
    done_.wait(hold, [this] { return running_ == 0; });
  }

 private:
  void Loop(int index) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(mutex_);
        start_.wait(hold, [&] { return generation_ != seen; });
        seen = generation_;
        if (stopping_) return;
      }
      job_(index);
      std::lock_guard<std::mutex> hold(mutex_);
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::function<void(int)> job_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  uint64_t generation_ = 0;
  int running_ = 0;
  bool stopping_ = false;
};

void RandomPairs(benchmark::State& state, const Allocator* allocator, SizeRange range,
                 int threads) {
  // Enough steps per start that the team's hand-over is noise.
  const size_t steps = threads == 1 ? 1024 : 65536;
  std::vector<std::unique_ptr<LiveSet>> sets;
  for (int i = 0; i < threads; ++i) {
    sets.push_back(std::make_unique<LiveSet>(*allocator, range, 1234 + i));
  }
  ThreadTeam team(threads, [&](int index) { sets[index]->Run(steps); });
  team.RunOnce();  // Warm-up.
  base::CorvelRoot* const counted = allocator == &kAllocators[0]   ? base::GetMallocRoot()
                                    : allocator == &kAllocators[1] ? CachedRoot()
                                                                   : nullptr;
  const uint64_t syscalls = counted ? counted->syscall_count.load() : 0;
  for (auto _ : state) {
    if (threads == 1) {
      sets[0]->Run(steps);
    } else {
      team.RunOnce();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * steps * threads));
  if (counted) {
    // Commits and decommits: what the empty-span policy costs.
    state.counters["syscalls"] = counted->syscall_count.load() - syscalls;
  }
}

void ReallocGrowth(benchmark::State& state, const Allocator* allocator, bool geometric) {
  const size_t limit = geometric ? 8 << 20 : 64 << 10;
  auto grow = [&] {
    void* block = nullptr;
    size_t steps = 0;
    for (size_t size = 16; size <= limit; size = geometric ? size + size / 4 : size + 64) {
      block = allocator->realloc(block, size);
      static_cast<char*>(block)[size - 1] = 1;
      ++steps;
    }
    allocator->free(block);
    return steps;
  };
  grow();
  size_t steps = 0;
  for (auto _ : state) steps += grow();
  state.SetItemsProcessed(static_cast<int64_t>(steps));
}

// Private memory the process has committed, summed over its address space.
uint64_t CommittedPrivateBytes() {
  uint64_t total = 0;
  uintptr_t address = 0;
  MEMORY_BASIC_INFORMATION info;
  while (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info))) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
    address = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
  }
  return total;
}

void Fragmentation(benchmark::State& state, const Allocator* allocator) {
  constexpr size_t kTotal = 200'000'000;
  std::mt19937 random(42);
  std::uniform_real_distribution<double> log_size(std::log(16.0), std::log(32768.0));
  std::uniform_int_distribution<uint32_t> large(64 << 10, 1 << 20);
  std::vector<uint32_t> sizes;
  for (size_t total = 0; total < kTotal;) {
    const uint32_t size =
        random() % 100 == 0 ? large(random) : static_cast<uint32_t>(std::exp(log_size(random)));
    sizes.push_back(size);
    total += size;
  }
  std::vector<uint32_t> order(sizes.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  const size_t kept = order.size() / 10;

  std::vector<void*> blocks(sizes.size());
  double committed_mib = 0;
  // Memory an allocator keeps from one round to the next counts as
  // committed, so the baseline is taken once, before the first run of the
  // case (the library runs it more than once to pick an iteration count).
  static uint64_t baselines[std::size(kAllocators)];
  uint64_t& before = baselines[allocator - kAllocators];
  if (!before) before = CommittedPrivateBytes();
  for (auto _ : state) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      blocks[i] = allocator->alloc(sizes[i]);
      static_cast<char*>(blocks[i])[0] = 1;
    }
    for (size_t i = kept; i < order.size(); ++i) allocator->free(blocks[order[i]]);
    state.PauseTiming();
    committed_mib = static_cast<double>(CommittedPrivateBytes() - before) / (1 << 20);
    for (size_t i = 0; i < kept; ++i) allocator->free(blocks[order[i]]);
    state.ResumeTiming();
  }
  state.counters["committed_MiB"] = committed_mib;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sizes.size()));
}

// Opaque to the compiler, so that it keeps every allocation and free.
[[gnu::noinline]] void Touch(void* pointer) { *static_cast<volatile char*>(pointer) = 1; }

enum class ShimPath { kCorvelDirect, kCorvelCached, kShimMalloc, kShimNew };

void AllocFreePairs(benchmark::State& state, ShimPath path) {
  constexpr size_t kSize = 64;
  constexpr int kPairs = 1024;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      switch (path) {
        case ShimPath::kCorvelDirect: {
          void* block = base::MallocRootAlloc(kSize);
          Touch(block);
          base::MallocRootFree(block);
          break;
        }
        case ShimPath::kCorvelCached: {
          void* block = CachedRoot()->Alloc(0, kSize);
          Touch(block);
          base::CorvelRoot::Free(block);
          break;
        }
        case ShimPath::kShimMalloc: {
          void* block = std::malloc(kSize);
          Touch(block);
          std::free(block);
          break;
        }
        case ShimPath::kShimNew: {
          auto* block = new char[kSize];
          Touch(block);
          delete[] block;
          break;
        }
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPairs));
}

void RegisterAll() {
  const struct {
    ShimPath path;
    const char* name;
  } kPaths[] = {{ShimPath::kCorvelDirect, "ShimPath/64B_pairs/corvel_direct"},
                {ShimPath::kCorvelCached, "ShimPath/64B_pairs/corvel_cached"},
                {ShimPath::kShimMalloc, "ShimPath/64B_pairs/shim_malloc_free"},
                {ShimPath::kShimNew, "ShimPath/64B_pairs/shim_new_delete"}};
  for (const auto& path : kPaths) {
    benchmark::RegisterBenchmark(path.name, AllocFreePairs, path.path)->UseRealTime();
  }
  const struct {
    SizeRange range;
    const char* label;
  } kRanges[] = {{SizeRange::kSmall, "16-512B"}, {SizeRange::kWide, "16B-32KiB"}};
  for (int threads : {1, 8}) {
    for (const auto& range : kRanges) {
      for (const Allocator& allocator : kAllocators) {
        const std::string name = std::string("RandomPairs/") + range.label + "_" +
                                 std::to_string(threads) + (threads == 1 ? "thread/" : "threads/") +
                                 allocator.name;
        benchmark::RegisterBenchmark(name.c_str(), RandomPairs, &allocator, range.range, threads)
            ->UseRealTime();
      }
    }
  }
  for (bool geometric : {false, true}) {
    for (const Allocator& allocator : kAllocators) {
      const std::string name = std::string("ReallocGrowth/") +
                               (geometric ? "x1.25_to_8MiB/" : "64B_steps_to_64KiB/") +
                               allocator.name;
      benchmark::RegisterBenchmark(name.c_str(), ReallocGrowth, &allocator, geometric)
          ->UseRealTime();
    }
  }
  for (const Allocator& allocator : kAllocators) {
    const std::string name = std::string("Fragmentation/200MB_free90pct/") + allocator.name;
    benchmark::RegisterBenchmark(name.c_str(), Fragmentation, &allocator)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

const int kRegistered = (RegisterAll(), 0);

}  // namespace
