/*
 * Holds the process-wide trace log, which decides per category whether events are recorded,
 * exported to ETW or filtered, by writing a state byte and a filter mask into each category
 * record. AddTraceEventInternal takes a slot from the calling thread's buffer, or from a shared
 * chunk under lock_, and returns a handle. UpdateTraceEventDurationInternal uses that handle to
 * find the event again and set its end. Turning recording off writes metadata events and then
 * tells observers with lock_ released. lock_ guards the buffer and configuration, observer_lock_
 * the observer lists and thread_info_lock_ thread names and echo state. A per-thread flag makes
 * tracing calls made from inside tracing return early.
 */
#include "base/trace_event/trace_log.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/logging/logging.h"
#include "base/task/current_task_runner.h"
#include "base/task/current_thread.h"
#include "base/task/task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_name_registry.h"
#include "base/trace_event/etw_export_win.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/thread_local_event_buffer.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"
#include "base/trace_event/trace_event_filter.h"
#include "base/trace_event/trace_event_impl.h"
#include "base/trace_event/trace_event_memory_overhead.h"
#include "base/win/windows_version.h"

namespace base {
namespace {

// At most this many filters: their bits fill the u32 filter mask.
constexpr size_t kMaxEventFilters = 32;

// Colours of the console echo, cycled through by thread name.
constexpr int kThreadColorCount = 6;

// The value stored in a flag slot.
void* const kSlotSet = reinterpret_cast<void*>(uintptr_t{1});

// The default ETW query, which asks the ETW exporter about the category group.
bool AskTheExport(const char* group) { return EtwExport::IsCategoryGroupEnabled(group); }

// Swappable at runtime; a null query passed to the setter puts this default back.
constinit std::atomic<internal::EtwCategoryGroupQuery> g_etw_query{&AskTheExport};
constinit std::atomic<const internal::TraceExportForTesting*> g_export{nullptr};
// Null means no hook; readers load them with acquire ordering on every use.
constinit std::atomic<TrackEventHook> g_track_event_hook{nullptr};
constinit std::atomic<EventEndHook> g_event_end_hook{nullptr};

// Builds an allowlist filter from the config's list argument; a missing or non-list argument fails
// the CHECK, and repeated names collapse in the set.
std::unique_ptr<TraceEventFilter> MakeEventNameFilter(const TraceEventFilterConfig& config) {
  const DynamicValue* allowlist =
      config.arguments.Find(TraceEventFilterConfig::kEventNameAllowlistArgument);
  CHECK(allowlist != nullptr && allowlist->is_list());
  std::set<std::string> names;
  for (const DynamicValue& name : allowlist->GetList()) names.insert(name.GetString());
  return std::make_unique<EventNameFilter>(std::move(names));
}

int32_t CurrentThreadId() { return static_cast<int32_t>(PlatformThread::CurrentId()); }

// Returns 0 where per-thread CPU time is not supported.
int64_t ThreadNow() {
  return ThreadCpuTime::IsSupported() ? ThreadCpuTime::Now().ToInternalValue() : 0;
}

// Calls `visit` for each filter whose bit is set in the category's mask.
template <typename Visitor>
void ForEachFilterOf(const TraceCategory* category, Visitor&& visit) {
  // Bit i selects filter i; e.g. mask 0b101 visits filters 0 and 2, and bits past the list's end
  // are ignored.
  const uint32_t mask = category->filter_mask();
  const std::vector<std::unique_ptr<TraceEventFilter>>& filters = GetEventFilterList();
  for (size_t i = 0; i < filters.size() && i < kMaxEventFilters; ++i) {
    if ((mask & (uint32_t{1} << i)) != 0) visit(*filters[i]);
  }
}

// Whether a name is among the ","-separated parts of `names` (empty parts
// dropped, blanks kept).
bool ContainsName(const std::string& names, const std::string& name) {
  // Walks the parts between commas; e.g. in "a,,b" the empty middle part is skipped by end >
  // start, and "b" is found in the last part.
  size_t start = 0;
  // Using <= lets the part after the last comma be checked; moving past the end ends the loop.
  while (start <= names.size()) {
    size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    if (end > start && names.compare(start, end - start, name) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Holds the calling thread's re-entry flag for a scope.
class InTraceEventScope {
 public:
  // Sets the flag on entry and clears it on exit; callers create it only after checking that the
  // flag is clear, so scopes do not nest.
  explicit InTraceEventScope(ThreadLocalSlot& slot) : slot_(slot) { slot_.Set(kSlotSet); }
  ~InTraceEventScope() { slot_.Set(nullptr); }
  InTraceEventScope(const InTraceEventScope&) = delete;
  InTraceEventScope& operator=(const InTraceEventScope&) = delete;

 private:
  ThreadLocalSlot& slot_;
};

// Releases the main lock at the end of a scope when it was taken.
class ConditionalUnlock {
 public:
  // locked is held by reference, so a lock taken after construction, as TakeEventSlot does, is
  // still released at scope end.
  ConditionalUnlock(Lock& lock, bool& locked) : lock_(lock), locked_(locked) {}
  ~ConditionalUnlock() {
    if (locked_) lock_.Release();
  }
  ConditionalUnlock(const ConditionalUnlock&) = delete;
  ConditionalUnlock& operator=(const ConditionalUnlock&) = delete;

 private:
  Lock& lock_;
  bool& locked_;
};

}  // namespace

namespace internal {

void SetEtwCategoryGroupQueryForTesting(EtwCategoryGroupQuery query) {
  g_etw_query.store(query != nullptr ? query : &AskTheExport, std::memory_order_release);
}

bool IsEtwCategoryGroupEnabled(const char* category_group) {
  return g_etw_query.load(std::memory_order_acquire)(category_group);
}

const TraceExportForTesting* SetTraceExportForTesting(const TraceExportForTesting* hooks) {
  // Returns the hooks that were set before, so a test can put them back.
  return g_export.exchange(hooks, std::memory_order_acq_rel);
}

}  // namespace internal

TraceLog* TraceLog::GetInstance() {
  // A single instance is built by the first call; every later call returns the same pointer.
  static TraceLog* const instance = new TraceLog;
  return instance;
}

TraceLog::TraceLog() {
  process_id_ = static_cast<uint32_t>(::GetCurrentProcessId());
  // Mixes the process id into a 64-bit value that is XORed into the bind ids of mangled flow
  // events.
  process_id_hash_ = (uint64_t{14695981039346656037u} ^ process_id_) * uint64_t{1099511628211u};
  buffer_ = CreateTraceBuffer(trace_options(), config_.buffer_size_in_events);
  // Registered as a memory dump provider; OnMemoryDump reports the buffer's and pending metadata's
  // memory.
  MemoryDumpManager::GetInstance()->RegisterDumpProvider(this, "TraceLog", nullptr);
}

TraceLog::~TraceLog() = default;

void TraceLog::UpdateCategoryState(TraceCategory* category) {
  // The state is rebuilt from scratch on each call, so bits of modes that are now off drop out.
  const uint8_t modes = enabled_modes();
  uint8_t state = 0;
  if ((modes & kRecordingMode) != 0) {
    // The metadata category is recorded whenever recording is on, whatever the category filter
    // says.
    const bool is_metadata = category == TraceCategoryRegistry::GetCategoryByIndex(
                                             TraceCategoryRegistry::kMetadataCategoryIndex);
    if (is_metadata || config_.category_filter.IsCategoryGroupEnabled(category->name())) {
      state |= TraceCategory::kEnabledForRecording;
    }
  }
  // The ETW bit does not depend on the enabled modes.
  if (internal::IsEtwCategoryGroupEnabled(category->name())) {
    state |= TraceCategory::kEnabledForEtwExport;
  }
  uint32_t filter_mask = 0;
  if ((modes & kFilteringMode) != 0) {
    // Config i sets bit i, matching the filter list that CreateEventFilters builds in the same
    // order; e.g. configs 0 and 2 matching give mask 0b101.
    for (size_t i = 0; i < filter_configs_.size() && i < kMaxEventFilters; ++i) {
      if (!filter_configs_[i].category_filter.IsCategoryGroupEnabled(category->name())) continue;
      state |= TraceCategory::kEnabledForFiltering;
      filter_mask |= uint32_t{1} << i;
    }
  }
  // Trace points read the byte first: its filters must be in place before.
  category->set_filter_mask(filter_mask);
  category->set_state(state);
}

void TraceLog::UpdateCategoryStates() {
  CreateEventFilters();
  // The filters are built first, so every mask bit set below names a filter that already exists.
  for (TraceCategory& category : TraceCategoryRegistry::CategoryTableSpan()) {
    UpdateCategoryState(&category);
  }
}

void TraceLog::UpdateEtwCategoryStates() {
  for (TraceCategory& category : TraceCategoryRegistry::CategoryTableSpan()) {
    // Only the ETW bit is recomputed; the recording and filtering bits are kept as they are.
    uint8_t state = category.state() & ~TraceCategory::kEnabledForEtwExport;
    if (internal::IsEtwCategoryGroupEnabled(category.name())) {
      state |= TraceCategory::kEnabledForEtwExport;
    }
    category.set_state(state);
  }
}

void TraceLog::CreateEventFilters() {
  if ((enabled_modes() & kFilteringMode) == 0) return;
  std::vector<std::unique_ptr<TraceEventFilter>>& filters = GetEventFilterList();
  // An existing list is kept, so new filter configs take effect only after the list is cleared, as
  // SetEnabledForTesting does.
  if (!filters.empty()) return;
  for (const TraceEventFilterConfig& config : filter_configs_) {
    if (filters.size() >= kMaxEventFilters) break;
    std::unique_ptr<TraceEventFilter> filter;
    if (config.predicate_name == TraceEventFilterConfig::kEventNameAllowlistPredicate) {
      filter = MakeEventNameFilter(config);
    } else {
      // Any predicate other than the name allowlist needs a factory hook, and that hook must
      // return a filter.
      CHECK(filter_factory_hook_ != nullptr);
      filter = filter_factory_hook_(config.predicate_name);
      CHECK(filter != nullptr);
    }
    filters.push_back(std::move(filter));
  }
}

void TraceLog::SetFilterFactoryHook(FilterFactoryHook hook) {
  LockScope scope(lock_);
  filter_factory_hook_ = hook;
}

void TraceLog::SetAddTraceEventOverrides(AddEventHook add_event, FlushHook flush,
                                         UpdateDurationHook update_duration) {
  LockScope scope(lock_);
  add_event_hook_ = add_event;
  flush_hook_ = flush;
  update_duration_hook_ = update_duration;
}

void TraceLog::AddEnabledStateObserver(EnabledStateObserver* observer) {
  LockScope scope(observer_lock_);
  state_observers_.push_back(observer);
}

bool TraceLog::IsEnabledStateObserver(EnabledStateObserver* observer) {
  LockScope scope(observer_lock_);
  return std::find(state_observers_.begin(), state_observers_.end(), observer) !=
         state_observers_.end();
}

void TraceLog::RemoveEnabledStateObserver(EnabledStateObserver* observer) {
  LockScope scope(observer_lock_);
  std::erase(state_observers_, observer);
}

void TraceLog::AddAsyncEnabledStateObserver(WeakHandle<AsyncEnabledStateObserver> observer) {
  // The runner is taken before locking; async observers are later told on the sequence that added
  // them.
  RefPtr<SequencedTaskRunner> runner = GetCurrentSequenceTaskRunner();
  LockScope scope(observer_lock_);
  async_state_observers_.push_back(AsyncObserver{std::move(observer), std::move(runner)});
}

void TraceLog::RemoveAsyncEnabledStateObserver(AsyncEnabledStateObserver* observer) {
  LockScope scope(observer_lock_);
  std::erase_if(async_state_observers_, [observer](const AsyncObserver& entry) {
    // Entries are matched by the weak handle's target pointer.
    return entry.observer.target() == observer;
  });
}

void TraceLog::SetProcessSortIndex(int32_t index) {
  LockScope scope(lock_);
  process_sort_index_ = index;
}

void TraceLog::SetProcessLabel(int32_t id, const std::string& label) {
  LockScope scope(lock_);
  // Setting a label again for the same id replaces the old one.
  process_labels_[id] = label;
}

void TraceLog::SetThreadSortIndex(int32_t thread_id, int32_t index) {
  LockScope scope(lock_);
  thread_sort_indices_[thread_id] = index;
}

std::string TraceLog::GetThreadName(int32_t thread_id) {
  LockScope scope(thread_info_lock_);
  const auto it = thread_names_.find(thread_id);
  // An unknown thread gives an empty name.
  return it == thread_names_.end() ? std::string() : it->second;
}

void TraceLog::SetEnabledForTesting(TraceConfig config, uint8_t modes, int32_t options) {
  LockScope scope(lock_);
  if ((modes & kFilteringMode) != 0) {
    // Replacing the configs clears the built filters, so UpdateCategoryStates rebuilds them from
    // the new configs.
    filter_configs_ = std::move(config.event_filters);
    GetEventFilterList().clear();
  }
  if ((modes & kRecordingMode) != 0) {
    // The old buffer is kept only when the options and size are unchanged and it still has room;
    // otherwise a new one is made.
    const bool same_buffer = options == trace_options() &&
                             config.buffer_size_in_events == config_.buffer_size_in_events &&
                             !buffer_->IsFull();
    config_ = std::move(config);
    // The shared chunk goes back to the buffer before the buffer may be replaced.
    if (shared_chunk_ != nullptr)
      buffer_->GiveBackChunk(shared_chunk_index_, std::move(shared_chunk_));
    if (!same_buffer) {
      options_.store(options, std::memory_order_relaxed);
      buffer_ = CreateTraceBuffer(options, config_.buffer_size_in_events);
    }
    buffer_full_time_ = 0;
    // Chunks that threads still hold belong to an earlier recording.
    generation_.fetch_add(1, std::memory_order_relaxed);
  }
  // Modes are ORed in, so enabling one mode keeps the others on.
  modes_.store(enabled_modes() | modes, std::memory_order_relaxed);
  UpdateCategoryStates();
}

void TraceLog::SetDisabledForTesting(uint8_t modes) {
  LockScope scope(lock_);
  SetDisabledWhileLocked(modes);
  // The next filtering starts from its own configurations.
  if ((enabled_modes() & kFilteringMode) == 0) GetEventFilterList().clear();
}

void TraceLog::ReturnChunksForTesting() {
  delete static_cast<ThreadLocalEventBuffer*>(tls_event_buffer_.Get());
  LockScope scope(lock_);
  if (shared_chunk_ != nullptr)
    buffer_->GiveBackChunk(shared_chunk_index_, std::move(shared_chunk_));
}

const TraceBufferChunk* TraceLog::NextChunkForTestingLocked() {
  return buffer_->NextChunkForFlush();
}

TraceEvent* TraceLog::GetEventByHandleForTestingLocked(uint64_t handle) {
  // Seq 0 marks no event, which is what dropped events hand out as handle 0.
  if (TraceEventSlotHandle::Seq(handle) == 0) return nullptr;
  if (shared_chunk_ != nullptr && TraceEventSlotHandle::ChunkIndex(handle) == shared_chunk_index_) {
    // A seq that differs means the chunk was reused since the handle was made, so the old event is
    // gone.
    if (TraceEventSlotHandle::Seq(handle) != shared_chunk_->seq()) return nullptr;
    return shared_chunk_->GetEventAt(TraceEventSlotHandle::Position(handle));
  }
  return buffer_->FindEvent(handle);
}

uint64_t TraceLog::AddEventForTesting(TraceEvent&& event) {
  {
    LockScope scope(lock_);
    // Checked under its own short lock; TakeEventSlot may take lock_ again below.
    if (buffer_->IsFull()) return 0;
  }
  uint64_t handle = 0;
  bool locked = false;
  // Declared before TakeEventSlot so a lock it takes is released on every return path.
  ConditionalUnlock unlock(lock_, locked);
  TraceEvent* const slot = TakeEventSlot(&handle, &locked);
  if (slot == nullptr) return 0;
  *slot = std::move(event);
  return handle;
}

uint64_t TraceLog::AddTraceEvent(char phase, const TraceCategory* category, const char* name,
                                 const char* scope, uint64_t id, uint64_t bind_id,
                                 int32_t thread_id, MonotonicTime timestamp,
                                 TraceEventArguments* arguments, uint32_t flags) {
  return GetInstance()->AddTraceEventInternal(phase, category, name, scope, id, bind_id, thread_id,
                                              timestamp, arguments, flags);
}

void TraceLog::UpdateTraceEventDuration(const TraceCategory* category, const char* name,
                                        uint64_t handle) {
  // A disabled category returns before reaching the instance, so a handle of 0 from a disabled add
  // costs nothing here.
  if (category->state() == 0) return;
  GetInstance()->UpdateTraceEventDurationInternal(category, name, handle);
}

bool TraceLog::ShouldAddEvent(char phase, const TraceCategory* category, const char* name,
                              uint64_t id, int32_t thread_id,
                              const TraceEventArguments* arguments) {
  return ShouldAddEventInternal(phase, category, name, id, thread_id, arguments, false);
}

bool TraceLog::ShouldAddEventInternal(char phase, const TraceCategory* category, const char* name,
                                      uint64_t id, int32_t thread_id,
                                      const TraceEventArguments* arguments, bool typed) {
  const uint8_t state = category->state();
  // A tracing call made from inside tracing, such as from a filter or exporter, is refused.
  if (state == 0 || tls_in_trace_event_.Get() != nullptr) return false;
  // A thread's name is recorded only for events it adds for itself.
  if (thread_id == CurrentThreadId()) UpdateThreadName(thread_id);
  if ((state & TraceCategory::kEnabledForEtwExport) != 0) {
    EtwExport::AddEvent(phase, category, name != nullptr ? name : "", id, arguments);
    // A test may stand in for the outside controller.
    if (const internal::TraceExportForTesting* hooks = g_export.load(std::memory_order_acquire)) {
      hooks->add_event(phase, category, name != nullptr ? name : "", id, arguments, typed);
    }
  }
  return true;
}

void TraceLog::UpdateThreadName(int32_t thread_id) {
  const char* const name = ThreadNameRegistry::CurrentThreadName();
  // Compares pointers with the last name stored for this thread: the same pointer is skipped, and
  // null or empty names are ignored.
  if (name == tls_current_thread_name_.Get() || name == nullptr || *name == '\0') return;
  tls_current_thread_name_.Set(const_cast<char*>(name));
  LockScope scope(thread_info_lock_);
  const auto [it, inserted] = thread_names_.try_emplace(thread_id, name);
  // Later names for a thread are joined with commas without repeats; e.g. "Main" then "IO" gives
  // "Main,IO".
  if (inserted || ContainsName(it->second, name)) return;
  if (!it->second.empty()) it->second.push_back(',');
  it->second.append(name);
}

ThreadLocalEventBuffer* TraceLog::ThreadLocalBufferForRecording() {
  auto* buffer = static_cast<ThreadLocalEventBuffer*>(tls_event_buffer_.Get());
  // Threads that block their task loop or have no task runner get no new buffer and use whatever
  // is in the slot, possibly nothing, which sends them to the shared chunk.
  if (tls_blocks_task_loop_.Get() != nullptr || !CurrentThread::IsSet() ||
      !HasCurrentThreadTaskRunner()) {
    return buffer;
  }
  // A buffer from an earlier recording is dropped and a fresh one is made for the current
  // generation.
  if (buffer != nullptr && buffer->generation() != generation_.load(std::memory_order_relaxed)) {
    delete buffer;  // Clears the slot.
    buffer = nullptr;
  }
  if (buffer == nullptr) {
    buffer = new ThreadLocalEventBuffer(this);
    tls_event_buffer_.Set(buffer);
  }
  return buffer;
}

TraceEvent* TraceLog::TakeEventSlot(uint64_t* handle, bool* locked) {
  // The thread's own buffer needs no lock; without one, lock_ is taken and left held, and *locked
  // tells the caller to release it.
  if (auto* buffer = static_cast<ThreadLocalEventBuffer*>(tls_event_buffer_.Get())) {
    return buffer->AddTraceEvent(handle);
  }
  lock_.Acquire();
  *locked = true;
  return AddEventToSharedChunkWhileLocked(handle, true);
}

uint64_t TraceLog::AddTraceEventInternal(char phase, const TraceCategory* category,
                                         const char* name, const char* scope, uint64_t id,
                                         uint64_t bind_id, int32_t thread_id,
                                         MonotonicTime timestamp, TraceEventArguments* arguments,
                                         uint32_t flags) {
  const bool for_current_thread = thread_id == CurrentThreadId();
  int64_t thread_timestamp = 0;
  // Thread CPU time is read only for the calling thread's own events that carry neither an
  // explicit timestamp nor a process id.
  if ((flags & (TraceEvent::kFlagExplicitTimestamp | TraceEvent::kFlagHasProcessId)) == 0 &&
      for_current_thread) {
    thread_timestamp = ThreadNow();
  }
  if (!ShouldAddEvent(phase, category, name, id, thread_id, arguments)) return 0;
  InTraceEventScope in_trace_event(tls_in_trace_event_);

  // The bind id is mixed with the process value only when the mangle flag comes with a flow-in or
  // flow-out flag.
  if ((flags & TraceEvent::kFlagMangleId) != 0 &&
      (flags & (TraceEvent::kFlagFlowIn | TraceEvent::kFlagFlowOut)) != 0) {
    bind_id ^= process_id_hash_;
  }
  // Stored times are relative to time_offset_, the same offset the duration update subtracts.
  const int64_t offset_timestamp =
      (timestamp - Duration::FromMicroseconds(time_offset_)).ToInternalValue();
  const uint8_t state = category->state();
  const bool recording = (state & TraceCategory::kEnabledForRecording) != 0;
  // Called only to set up the thread's buffer, so TakeEventSlot below finds it in the slot.
  if (recording) ThreadLocalBufferForRecording();

  if (recording && add_event_hook_ != nullptr) {
    TraceEvent event(thread_id, offset_timestamp, thread_timestamp, phase, category, name, scope,
                     id, bind_id, arguments, flags);
    uint64_t handle = 0;
    // The hook is told whether the thread has its own buffer; its handle is returned, and
    // filtering and local storage are skipped.
    add_event_hook_(&event, tls_event_buffer_.Get() != nullptr, &handle);
    return handle;
  }

  std::unique_ptr<TraceEvent> filtered;
  bool refused = false;
  if ((state & TraceCategory::kEnabledForFiltering) != 0) {
    // The event is built once and every filter of the category sees it; it is kept if any one
    // filter keeps it.
    filtered = std::make_unique<TraceEvent>(thread_id, offset_timestamp, thread_timestamp, phase,
                                            category, name, scope, id, bind_id, arguments, flags);
    bool kept = false;
    ForEachFilterOf(category, [&](const TraceEventFilter& filter) {
      kept |= filter.FilterTraceEvent(*filtered);
    });
    // When every filter refuses, no slot is taken and the handle stays 0.
    if (!kept) {
      filtered.reset();
      refused = true;
    }
  }

  uint64_t handle = 0;
  bool locked = false;
  std::string console_text;
  {
    ConditionalUnlock unlock(lock_, locked);
    TraceEvent* slot = nullptr;
    if (recording && !refused) slot = TakeEventSlot(&handle, &locked);
    if (slot != nullptr) {
      if (filtered != nullptr) {
        *slot = std::move(*filtered);
      } else {
        slot->Reset(thread_id, offset_timestamp, thread_timestamp, phase, category, name, scope, id,
                    bind_id, arguments, flags);
      }
    }
    // Echo runs inside the lock scope because the slot may sit in the shared chunk that lock_
    // guards.
    if ((trace_options() & kTraceOptionEcho) != 0) {
      // A complete event is echoed as a begin so that its later end, echoed from the duration
      // update, pairs with it.
      console_text =
          EchoEventToConsole(phase == kPhaseComplete ? kPhaseBegin : phase, offset_timestamp, slot);
    }
  }
  // Logged after the lock is released.
  if (!console_text.empty()) LOG(ERROR) << console_text;
  return handle;
}

void TraceLog::UpdateTraceEventDurationInternal(const TraceCategory* category, const char* name,
                                                uint64_t handle) {
  // Uses the same offset as the stored start, so the duration is a plain difference of the two
  // times.
  const int64_t now =
      (MonotonicTime::Now() - Duration::FromMicroseconds(time_offset_)).ToInternalValue();
  const int64_t thread_now = ThreadNow();
  const uint8_t state = category->state();
  // Same re-entry guard as for adding events.
  if (state == 0 || tls_in_trace_event_.Get() != nullptr) return;
  InTraceEventScope in_trace_event(tls_in_trace_event_);

  if ((state & TraceCategory::kEnabledForEtwExport) != 0) {
    EtwExport::AddCompleteEndEvent(category, name);
    if (const internal::TraceExportForTesting* hooks = g_export.load(std::memory_order_acquire)) {
      hooks->add_complete_end_event(category, name);
    }
  }
  if ((state & TraceCategory::kEnabledForRecording) != 0) {
    if (update_duration_hook_ != nullptr) {
      // With the hook set, the handle is left to the hook, and the local lookup, the echo and the
      // filters' EndEvent are all skipped.
      update_duration_hook_(category, name, handle, CurrentThreadId(), false,
                            MonotonicTime::FromInternalValue(now),
                            ThreadCpuTime::FromInternalValue(thread_now));
      return;
    }
    std::string console_text;
    {
      bool locked = false;
      ConditionalUnlock unlock(lock_, locked);
      // The lookup may take lock_, which the ConditionalUnlock then releases.
      if (TraceEvent* const event = GetEventByHandleInternal(handle, &locked)) {
        event->UpdateDuration(now, thread_now);
        if ((trace_options() & kTraceOptionEcho) != 0) {
          console_text = EchoEventToConsole(kPhaseEnd, now, event);
        }
      }
    }
    if (!console_text.empty()) LOG(ERROR) << console_text;
  }
  if ((state & TraceCategory::kEnabledForFiltering) != 0) {
    // Each filter selected by the mask is told that the event has ended.
    ForEachFilterOf(category,
                    [&](const TraceEventFilter& filter) { filter.EndEvent(category, name); });
  }
}

TraceEvent* TraceLog::GetEventByHandleInternal(uint64_t handle, bool* locked) {
  if (TraceEventSlotHandle::Seq(handle) == 0) return nullptr;
  // The thread's own buffer is searched first without the lock.
  if (auto* buffer = static_cast<ThreadLocalEventBuffer*>(tls_event_buffer_.Get())) {
    if (TraceEvent* const event = buffer->GetEventByHandle(handle)) return event;
  }
  // lock_ is taken at most once, even if the caller already holds it through this flag.
  if (!*locked) {
    lock_.Acquire();
    *locked = true;
  }
  return GetEventByHandleForTestingLocked(handle);
}

TraceEvent* TraceLog::AddEventToSharedChunkWhileLocked(uint64_t* handle,
                                                       bool check_buffer_is_full) {
  for (;;) {
    // A full chunk goes back to the buffer before another is taken.
    if (shared_chunk_ != nullptr && shared_chunk_->IsFull()) {
      buffer_->GiveBackChunk(shared_chunk_index_, std::move(shared_chunk_));
    }
    if (shared_chunk_ != nullptr) break;
    shared_chunk_ = buffer_->TakeChunk(&shared_chunk_index_);
    if (shared_chunk_ == nullptr || !check_buffer_is_full) break;
    // Observers are told with the lock released, and other threads may
    // fill the new chunk meanwhile: look at it again.
    DisableIfBufferFullLocked();
    check_buffer_is_full = false;
  }
  // No chunk left means the event is dropped and the handle is not written.
  if (shared_chunk_ == nullptr) return nullptr;
  size_t position = 0;
  TraceEvent* const event = shared_chunk_->AddTraceEvent(&position);
  if (handle != nullptr) {
    *handle = TraceEventSlotHandle::Make(shared_chunk_->seq(), shared_chunk_index_, position);
  }
  return event;
}

void TraceLog::DisableIfBufferFullLocked() {
  if (!buffer_->IsFull()) return;
  // Only the first time the buffer fills is kept.
  if (buffer_full_time_ == 0) {
    buffer_full_time_ =
        (MonotonicTime::Now() - Duration::FromMicroseconds(time_offset_)).ToInternalValue();
  }
  SetDisabledWhileLocked(kRecordingMode);
}

void TraceLog::SetDisabledWhileLocked(uint8_t modes) {
  const uint8_t before = enabled_modes();
  // Nothing happens when these modes are already off, or while observers are being told, which
  // stops a nested disable from an observer.
  if ((before & modes) == 0 || notifying_observers_) return;
  modes_.store(before & ~modes, std::memory_order_relaxed);
  if ((modes & kFilteringMode) != 0) filter_configs_.clear();
  if ((modes & kRecordingMode) != 0) config_ = TraceConfig();
  UpdateCategoryStates();
  // Metadata and observers follow only when recording itself goes off.
  if ((before & kRecordingMode) == 0 || (modes & kRecordingMode) == 0) return;

  // Metadata is written before the lock is released, and the pending events are cleared once
  // written.
  AddMetadataEventsWhileLocked();
  pending_metadata_events_.clear();
  // Marks the notification so disable calls made while lock_ is released return early.
  notifying_observers_ = true;
  lock_.Release();
  // Observers are called from a copy, with the observer lock released: an
  // observer may remove itself, or one not told yet, when told.
  std::vector<EnabledStateObserver*> observers;
  {
    LockScope scope(observer_lock_);
    observers = state_observers_;
  }
  for (EnabledStateObserver* observer : observers) {
    // Each check takes observer_lock_ again, so an observer removed by one told earlier is
    // skipped.
    if (!IsEnabledStateObserver(observer)) continue;
    observer->OnTraceLogDisabled();
  }
  {
    LockScope scope(observer_lock_);
    for (const AsyncObserver& entry : async_state_observers_) {
      entry.task_runner->PostTask(
          CodeLocation("SetDisabledWhileLocked", "trace_log", 1214, nullptr),
          BindOnce(
              [](WeakHandle<AsyncEnabledStateObserver> observer) {
                // Runs on the observer's own sequence; an observer destroyed by then is skipped.
                if (observer) observer->OnTraceLogDisabled();
              },
              entry.observer));
    }
  }
  // Taken again so the caller still holds lock_ on return.
  lock_.Acquire();
  notifying_observers_ = false;
}

void TraceLog::AddMetadataEventWhileLocked(TraceEvent&& event) {
  if (add_event_hook_ != nullptr) {
    // The hook receives true for the local-buffer flag and no handle.
    add_event_hook_(&event, true, nullptr);
    return;
  }
  // Added without the buffer-full check, so writing metadata cannot start another disable; with no
  // chunk left the event is dropped.
  if (TraceEvent* const slot = AddEventToSharedChunkWhileLocked(nullptr, false)) {
    *slot = std::move(event);
  }
}

void TraceLog::AddMetadataEventsWhileLocked() {
  // Pending events are written in reverse order of how they are held.
  for (auto it = pending_metadata_events_.rbegin(); it != pending_metadata_events_.rend(); ++it) {
    AddMetadataEventWhileLocked(std::move(**it));
  }
  const TraceCategory* const metadata = GetTraceCategory("__metadata");
  // Raw monotonic time, without the time_offset_ that event timestamps subtract.
  const int64_t now = MonotonicTime::Now().ToInternalValue();
  const int32_t current_thread = CurrentThreadId();
  auto add = [&](int32_t thread_id, const char* name, TraceEventArguments arguments) {
    AddMetadataEventWhileLocked(TraceEvent(thread_id, now, 0, kPhaseMetadata, metadata, name,
                                           nullptr, 0, 0, &arguments, 0));
  };

  TraceEventArguments cpus;
  cpus.AddInt("number", WindowsVersionInfo::Get().processors());
  // The CPU count is written against thread 0.
  add(0, "num_cpus", std::move(cpus));
  if (process_sort_index_ != 0) {
    TraceEventArguments sort_index;
    sort_index.AddInt("sort_index", process_sort_index_);
    add(current_thread, "process_sort_index", std::move(sort_index));
  }
  if (!process_labels_.empty()) {
    std::string joined;
    // Labels are joined in the map's order; e.g. "a" and "b" give "a,b".
    for (const auto& [id, label] : process_labels_) {
      if (!joined.empty()) joined.push_back(',');
      joined.append(label);
    }
    TraceEventArguments labels;
    labels.AddCopyString("labels", joined.c_str());
    add(current_thread, "process_labels", std::move(labels));
  }
  for (const auto& [thread_id, index] : thread_sort_indices_) {
    // A zero index is left out, as with the process index above.
    if (index == 0) continue;
    TraceEventArguments sort_index;
    sort_index.AddInt("sort_index", index);
    add(thread_id, "thread_sort_index", std::move(sort_index));
  }
  if (buffer_full_time_ != 0) {
    TraceEventArguments overflowed;
    overflowed.AddInt("overflowed_at_ts", buffer_full_time_);
    add(current_thread, "trace_buffer_overflowed", std::move(overflowed));
  }
}

std::string TraceLog::EchoEventToConsole(char phase, int64_t timestamp, const TraceEvent* event) {
  LockScope scope(thread_info_lock_);
  const int32_t thread_id = event != nullptr ? event->thread_id() : CurrentThreadId();
  // A per-thread stack of begin times; its depth sets the indent.
  std::stack<int64_t>& begins = thread_begin_times_[thread_id];
  std::optional<int64_t> duration;
  // An end whose begin came before echo was on has nothing to pair with.
  if (phase == kPhaseEnd && !begins.empty()) {
    // E.g. a begin at 1000 and an end at 3500 give 2500, printed as " (2.500 ms)"; popping first
    // prints the end at its begin's depth.
    duration = timestamp - begins.top();
    begins.pop();
  }
  const auto name_it = thread_names_.find(thread_id);
  const std::string thread_name = name_it != thread_names_.end() ? name_it->second : "";
  const auto [color_it, inserted] = thread_colors_.try_emplace(thread_name, 0);
  // Colours are handed out per name in order of first use: the first name gets 1, the sixth 6 and
  // the seventh 1 again; an empty name gets one too.
  if (inserted)
    color_it->second = static_cast<int>(thread_colors_.size() - 1) % kThreadColorCount + 1;

  // Starts an ANSI colour escape for the thread's colour; the escape at the end resets it.
  std::string text = thread_name + ": \x1b[0;3" + std::to_string(color_it->second) + "m";
  for (size_t i = 0; i < begins.size(); ++i) text += "| ";
  if (event != nullptr) event->AppendPrettyPrinted(&text);
  if (duration.has_value()) {
    char milliseconds[32];
    std::snprintf(milliseconds, sizeof(milliseconds), " (%.3f ms)",
                  static_cast<double>(*duration) / 1000.0);
    text += milliseconds;
  }
  text += "\x1b[0;m";
  // Pushed after the text is built, so a begin prints at the outer depth and the events inside it
  // are indented.
  if (phase == kPhaseBegin) begins.push(timestamp);
  return text;
}

bool TraceLog::OnMemoryDump(const MemoryDumpArgs& /*args*/, ProcessMemoryDump* dump) {
  TraceEventMemoryOverhead overhead;
  // Counts the log object itself, then the buffer and pending metadata under lock_.
  overhead.Add(TraceEventMemoryOverhead::kOther, sizeof(*this));
  {
    LockScope scope(lock_);
    buffer_->AddMemoryOverhead(&overhead);
    for (const std::unique_ptr<TraceEvent>& event : pending_metadata_events_) {
      event->AddMemoryOverhead(&overhead);
    }
  }
  overhead.AddSelf();
  overhead.DumpInto("tracing/main_trace_log", dump);
  return true;
}

TraceEventHandle TraceLog::AddTraceEventViaOverride(char phase, const TraceCategory* category,
                                                    const char* name,
                                                    const MonotonicTime* timestamp, uint64_t id,
                                                    bool has_id, const TraceTrack* track) {
  const TrackEventHook hook = g_track_event_hook.load(std::memory_order_acquire);
  // With no hook, no event is made and an empty handle is returned.
  if (hook == nullptr) return TraceEventHandle();
  TraceLog* const log = GetInstance();
  const int32_t thread_id = CurrentThreadId();
  // Passes typed = true, so the test export hooks can tell these events apart.
  if (!log->ShouldAddEventInternal(phase, category, name, id, thread_id, nullptr, true)) {
    return TraceEventHandle();
  }
  if (has_id) {
    // Events with an id are rewritten to the async phases 'b', 'e' and 'n'.
    if (phase == kPhaseBegin) phase = 'b';
    if (phase == kPhaseEnd) phase = 'e';
    if (phase == kPhaseInstant) phase = 'n';
  }
  uint32_t flags = 0;
  if (timestamp != nullptr) flags |= TraceEvent::kFlagExplicitTimestamp;
  // Checked after the rewrite, so only instants without an id get the thread scope.
  if (phase == kPhaseInstant) flags |= kFlagScopeThread;
  const MonotonicTime when = timestamp != nullptr ? *timestamp : MonotonicTime::Now();
  TraceEvent event(thread_id, when.ToInternalValue(), 0, phase, category, name, nullptr, id, 0,
                   nullptr, flags);
  return hook(&event, track);
}

TrackEventHook SetTrackEventHook(TrackEventHook hook) {
  return g_track_event_hook.exchange(hook, std::memory_order_acq_rel);
}

EventEndHook SetEventEndHook(EventEndHook hook) {
  return g_event_end_hook.exchange(hook, std::memory_order_acq_rel);
}

void InvokeEventEndHook() {
  if (const EventEndHook hook = g_event_end_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace base
