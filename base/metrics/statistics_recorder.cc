// The histogram and ranges registry, the graph text and the exit dump.

#include "base/metrics/statistics_recorder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "base/logging/log_message.h"
#include "base/logging/vlog.h"
#include "base/memory/exit_callback_registry.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// Guards the recorder and its tables; a zeroed lock needs no construction.
constinit Lock g_recorder_lock;

// The recorder that the static methods use. Each new recorder saves the previous value and its
// destructor restores it, so temporary recorders stack. In the code shown, it is read and written
// only under g_recorder_lock.
StatisticsRecorder* g_recorder = nullptr;

// The first InitLogOnShutdown sets this, so the exit callback is registered at most once per
// process, even when temporary recorders are built later.
std::atomic<bool> g_log_on_shutdown_checked{false};

// Where the exit dump says it comes from.
constexpr int kDumpLine = 453;

// Reads the verbose level of this source file. It is asked once when the callback is registered
// and again inside the dump, so the level must be 1 or more both times.
bool DumpWanted() { return GetVlogLevel(__FILE__, sizeof(__FILE__)) >= 1; }

}  // namespace

size_t StatisticsRecorder::NameHasher::operator()(const char* name) const {
  uint64_t hash = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    // Multiplies by 131 and adds each byte read as signed, so a byte of 0x80 or above lowers the
    // sum. For "ab" the hash is 97 * 131 + 98 = 12805. The arithmetic wraps modulo 2^64 before the
    // cast to size_t.
    hash = hash * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(*c)));
  }
  return static_cast<size_t>(hash);
}

bool StatisticsRecorder::NameEqual::operator()(const char* a, const char* b) const {
  // Keys are compared by content, so a key in another buffer with the same text finds the entry.
  // Both strings must end in NUL.
  return std::strcmp(a, b) == 0;
}

// The constructor swaps the global, so every caller shown constructs while holding
// g_recorder_lock.
StatisticsRecorder::StatisticsRecorder() : previous_(g_recorder) {
  g_recorder = this;
  // This also runs under that lock, and only the first call in the process does anything.
  InitLogOnShutdown();
}

StatisticsRecorder::~StatisticsRecorder() {
  LockScope scope(g_recorder_lock);
  // The previous recorder, possibly null, becomes current again. The histograms and ranges this
  // recorder registered are not deleted here.
  g_recorder = previous_;
}

StatisticsRecorder* StatisticsRecorder::EnsureInstanceLocked() {
  // The new recorder installs itself in g_recorder from its constructor, so the result of new is
  // not kept.
  if (g_recorder == nullptr) new StatisticsRecorder;
  return g_recorder;
}

void StatisticsRecorder::ImportGlobalPersistentHistograms() {
  if (GlobalHistogramAllocator* const allocator = GlobalHistogramAllocator::Get()) {
    allocator->ImportHistogramsToStatisticsRecorder();
  }
}

std::unique_ptr<StatisticsRecorder> StatisticsRecorder::CreateTemporaryForTesting() {
  LockScope scope(g_recorder_lock);
  // The returned recorder hides the current one until it is destroyed.
  return std::unique_ptr<StatisticsRecorder>(new StatisticsRecorder);
}

HistogramBase* StatisticsRecorder::RegisterOrDeleteDuplicate(HistogramBase* histogram) {
  HistogramBase* registered = nullptr;
  {
    LockScope scope(g_recorder_lock);
    StatisticsRecorder* const recorder = EnsureInstanceLocked();
    // emplace leaves an existing entry untouched, so .first->second is the earlier object when the
    // name was already taken, and `histogram` otherwise. The key is the histogram's own name
    // pointer, which must stay valid while the histogram is registered.
    registered =
        recorder->histograms_.emplace(histogram->histogram_name(), histogram).first->second;
  }
  // The loser of a race is destroyed outside the lock, before anyone saw it.
  if (registered != histogram) delete histogram;
  return registered;
}

const BucketRanges* StatisticsRecorder::RegisterOrDeleteDuplicateRanges(
    const BucketRanges* ranges) {
  const BucketRanges* registered = nullptr;
  {
    LockScope scope(g_recorder_lock);
    StatisticsRecorder* const recorder = EnsureInstanceLocked();
    // Equal content is found through the checksum hash and Equals, and the stored pointer wins
    // over the new one.
    registered = *recorder->ranges_.insert(ranges).first;
  }
  if (registered != ranges) delete ranges;
  return registered;
}

HistogramBase* StatisticsRecorder::FindHistogram(StringSpan name) {
  // Imported before the lock is taken, so histograms that other users of the persistent segment
  // created can be found.
  ImportGlobalPersistentHistograms();
  // Copied because the table compares NUL-terminated strings with strcmp, and a StringSpan need
  // not end in NUL.
  const std::string key(name.data(), name.size());
  LockScope scope(g_recorder_lock);
  StatisticsRecorder* const recorder = EnsureInstanceLocked();
  const auto it = recorder->histograms_.find(key.c_str());
  return it == recorder->histograms_.end() ? nullptr : it->second;
}

std::vector<HistogramBase*> StatisticsRecorder::GetHistograms() {
  ImportGlobalPersistentHistograms();
  std::vector<HistogramBase*> histograms;
  LockScope scope(g_recorder_lock);
  StatisticsRecorder* const recorder = EnsureInstanceLocked();
  histograms.reserve(recorder->histograms_.size());
  // The result is in hash-table order, not sorted; WriteGraph sorts it itself.
  for (const auto& [name, histogram] : recorder->histograms_) histograms.push_back(histogram);
  return histograms;
}

// Unlike GetHistograms, this does no import first.
std::vector<const BucketRanges*> StatisticsRecorder::GetBucketRanges() {
  LockScope scope(g_recorder_lock);
  StatisticsRecorder* const recorder = EnsureInstanceLocked();
  return std::vector<const BucketRanges*>(recorder->ranges_.begin(), recorder->ranges_.end());
}

void StatisticsRecorder::WriteGraph(StringSpan query, std::string* output) {
  if (query.empty()) {
    *output += "Collections of all histograms\n";
  } else {
    *output += "Collections of histograms for ";
    output->append(query.data(), query.size());
    *output += "\n";
  }
  // An empty view is found at position 0 of every name, so an empty query keeps every histogram.
  const std::string_view wanted(query.data(), query.size());
  // GetHistograms releases the lock on return, so the sorting and WriteAscii below run unlocked.
  std::vector<HistogramBase*> histograms = GetHistograms();
  std::erase_if(histograms, [wanted](const HistogramBase* histogram) {
    return std::string_view(histogram->histogram_name()).find(wanted) == std::string_view::npos;
  });
  std::sort(histograms.begin(), histograms.end(),
            [](const HistogramBase* a, const HistogramBase* b) {
              return std::strcmp(a->histogram_name(), b->histogram_name()) < 0;
            });
  for (const HistogramBase* histogram : histograms) {
    histogram->WriteAscii(output);
    *output += "\n";
  }
}

void StatisticsRecorder::InitLogOnShutdown() {
  // exchange returns the old flag, so only the first caller goes on to check the level.
  if (g_log_on_shutdown_checked.exchange(true, std::memory_order_relaxed)) return;
  // The level is read once here. When it is below 1 now, no dump is registered, even if the level
  // is raised later.
  if (DumpWanted())
    ExitCallbackRegistry::RegisterCallback(&StatisticsRecorder::DumpAtExit, nullptr);
}

void StatisticsRecorder::DumpAtExit(void* /*unused*/) {
  std::string output;
  WriteGraph("", &output);
  // The level is checked again at exit, so lowering it after registration suppresses the output.
  // The line reported is kDumpLine and the severity is -1.
  if (DumpWanted()) LogMessage(__FILE__, kDumpLine, -1).stream() << output;
}

}  // namespace base
