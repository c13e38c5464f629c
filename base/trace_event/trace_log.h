// The process-wide trace log: the recorder behind every trace point.
//
// A trace point whose category state byte is non-zero calls `AddTraceEvent`;
// by the category's bits the event is exported to Windows event tracing,
// offered to the event filters and recorded into the trace buffers, threads
// with a task loop writing into a chunk of their own and the others into the
// shared chunk. The main lock also guards category creation, the modes and
// the configuration that decide each state byte. Nothing in production
// switches a mode on; tests do through `SetEnabledForTesting`.

#ifndef BASE_TRACE_EVENT_TRACE_LOG_H_
#define BASE_TRACE_EVENT_TRACE_LOG_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stack>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/memory/weak_handle.h"
#include "base/synchronization/lock.h"
#include "base/threading/thread_local_slot.h"
#include "base/time/time.h"
#include "base/trace_event/memory_dump_provider.h"
#include "base/trace_event/trace_arguments.h"
#include "base/trace_event/trace_buffer.h"
#include "base/trace_event/trace_config.h"

namespace base {

class SequencedTaskRunner;
class SingleThreadTaskRunner;
class ThreadLocalEventBuffer;
class TraceCategory;
class TraceEvent;
class TraceEventFilter;
class TraceEventHandle;
struct TraceTrack;

class TraceLog : public MemoryDumpProvider {
 public:
  // Bits of the mode byte.
  static constexpr uint8_t kRecordingMode = 1;
  static constexpr uint8_t kFilteringMode = 2;

  // Phases of `AddTraceEvent`.
  static constexpr char kPhaseInstant = 'I';
  static constexpr char kPhaseBegin = 'B';
  static constexpr char kPhaseEnd = 'E';
  static constexpr char kPhaseComplete = 'X';
  static constexpr char kPhaseCounter = 'C';
  static constexpr char kPhaseMetadata = 'M';
  static constexpr char kPhaseObjectCreated = 'N';
  static constexpr char kPhaseObjectSnapshot = 'O';
  static constexpr char kPhaseObjectDeleted = 'D';
  // Flags of `AddTraceEvent`: the id is meaningful; a thread-scoped instant
  // event.
  static constexpr uint32_t kFlagHasId = 0x02;
  static constexpr uint32_t kFlagScopeThread = 0x08;

  // Makes the filter for a predicate other than the event-name allow-list.
  using FilterFactoryHook = std::unique_ptr<TraceEventFilter> (*)(const std::string& predicate);
  // Takes a recorded event in place of the buffers: (event, whether the
  // thread has a thread-local buffer, out handle or null).
  using AddEventHook = void (*)(TraceEvent* event, bool thread_will_flush, uint64_t* handle);
  using FlushHook = void (*)();
  // Takes a duration update in place of the buffers: (category, name,
  // handle, thread id, explicit timestamps, end time, thread end time).
  using UpdateDurationHook = void (*)(const TraceCategory* category, const char* name,
                                      uint64_t handle, int32_t thread_id, bool explicit_timestamps,
                                      MonotonicTime end, ThreadCpuTime thread_end);

  // Told when recording stops, on the thread that stopped it.
  class EnabledStateObserver {
   public:
    virtual ~EnabledStateObserver() = default;
    virtual void OnTraceLogDisabled() = 0;
  };
  // Told when recording stops, by a task on its own task runner, while it
  // still exists.
  class AsyncEnabledStateObserver {
   public:
    virtual ~AsyncEnabledStateObserver() = default;
    virtual void OnTraceLogDisabled() = 0;
  };

  // The one trace log, made on first use and never destroyed.
  static TraceLog* GetInstance();

  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  // The main lock: buffers, shared chunk, metadata, modes, category
  // creation.
  Lock& lock() { return lock_; }
  uint8_t enabled_modes() const { return modes_.load(std::memory_order_relaxed); }
  int32_t trace_options() const { return options_.load(std::memory_order_relaxed); }
  uint64_t process_id_hash() const { return process_id_hash_; }

  // Recompute state bytes. The first two run with `lock()` held; the third
  // changes only the event-tracing bit and takes no lock.
  void UpdateCategoryState(TraceCategory* category);
  void UpdateCategoryStates();
  void UpdateEtwCategoryStates();
  // Builds the filter list from the filter configurations, when filtering
  // is on and the list is still empty. With `lock()` held.
  void CreateEventFilters();

  void SetFilterFactoryHook(FilterFactoryHook hook);
  void SetAddTraceEventOverrides(AddEventHook add_event, FlushHook flush,
                                 UpdateDurationHook update_duration);

  void AddEnabledStateObserver(EnabledStateObserver* observer);
  void RemoveEnabledStateObserver(EnabledStateObserver* observer);
  // Whether `observer` is registered (and so still to be told).
  bool IsEnabledStateObserver(EnabledStateObserver* observer);
  // Told on the calling sequence.
  void AddAsyncEnabledStateObserver(WeakHandle<AsyncEnabledStateObserver> observer);
  void RemoveAsyncEnabledStateObserver(AsyncEnabledStateObserver* observer);

  // What the metadata events written when recording stops report.
  void SetProcessSortIndex(int32_t index);
  void SetProcessLabel(int32_t id, const std::string& label);
  void SetThreadSortIndex(int32_t thread_id, int32_t index);

  // The names each thread has had, joined with ","; "" for an unknown one.
  std::string GetThreadName(int32_t thread_id);

  // Switches `modes` on with `config` and `options`: recording takes the
  // configuration's categories and buffer size, filtering its filter
  // configurations. A recording gets a fresh buffer when its options or
  // size differ from the buffer's or the buffer is full; thread-local
  // buffers of earlier recordings are discarded. For tests; nothing else
  // starts a recording.
  void SetEnabledForTesting(TraceConfig config, uint8_t modes,
                            int32_t options = kTraceOptionUntilFull);
  // Switches `modes` off as a full buffer does: observers are told and
  // metadata events written when recording stops.
  void SetDisabledForTesting(uint8_t modes);
  // For tests: gives the calling thread's chunk and the shared chunk back
  // to the buffer, then, under the main lock, passes each chunk the buffer
  // yields for flushing to `visit`.
  template <typename Visitor>
  void ReadChunksForTesting(Visitor&& visit) {
    ReturnChunksForTesting();
    LockScope scope(lock_);
    while (const TraceBufferChunk* chunk = NextChunkForTestingLocked()) visit(*chunk);
  }
  // The event `handle` names, or null; with `lock()` held.
  TraceEvent* GetEventByHandleForTestingLocked(uint64_t handle);
  // For tests: records `event` as it is into the calling thread's chunk or
  // the shared chunk, whatever its category's state, unless the buffer is
  // full. Returns its handle or 0.
  uint64_t AddEventForTesting(TraceEvent&& event);

  // Records one event when `category` is enabled; returns its handle, 0
  // when nothing was recorded.
  static uint64_t AddTraceEvent(char phase, const TraceCategory* category, const char* name,
                                const char* scope, uint64_t id, uint64_t bind_id, int32_t thread_id,
                                MonotonicTime timestamp, TraceEventArguments* arguments,
                                uint32_t flags);
  // Closes a complete event; reaches the export also with handle 0.
  static void UpdateTraceEventDuration(const TraceCategory* category, const char* name,
                                       uint64_t handle);
  // Opens a typed event of the calling thread at `timestamp` (null: now),
  // on `track` (null: the thread's). Empty unless the track-event hook is
  // installed and the event is accepted.
  static TraceEventHandle AddTraceEventViaOverride(char phase, const TraceCategory* category,
                                                   const char* name, const MonotonicTime* timestamp,
                                                   uint64_t id, bool has_id,
                                                   const TraceTrack* track = nullptr);

  // The entry test and per-thread bookkeeping of both roads; exports the
  // event when the category has the event-tracing bit.
  bool ShouldAddEvent(char phase, const TraceCategory* category, const char* name, uint64_t id,
                      int32_t thread_id, const TraceEventArguments* arguments);

  // MemoryDumpProvider:
  bool OnMemoryDump(const MemoryDumpArgs& args, ProcessMemoryDump* dump) override;

 private:
  friend class ThreadLocalEventBuffer;

  TraceLog();
  ~TraceLog() override;

  uint64_t AddTraceEventInternal(char phase, const TraceCategory* category, const char* name,
                                 const char* scope, uint64_t id, uint64_t bind_id,
                                 int32_t thread_id, MonotonicTime timestamp,
                                 TraceEventArguments* arguments, uint32_t flags);
  void UpdateTraceEventDurationInternal(const TraceCategory* category, const char* name,
                                        uint64_t handle);
  bool ShouldAddEventInternal(char phase, const TraceCategory* category, const char* name,
                              uint64_t id, int32_t thread_id, const TraceEventArguments* arguments,
                              bool typed);
  void UpdateThreadName(int32_t thread_id);

  // The calling thread's thread-local buffer of this log's generation,
  // made when the thread may have one.
  ThreadLocalEventBuffer* ThreadLocalBufferForRecording();
  // A slot for one event and its handle: the thread-local buffer's when the
  // thread has one, else the shared chunk's. Takes `lock()` for the shared
  // chunk and leaves it held (`*locked` set).
  TraceEvent* TakeEventSlot(uint64_t* handle, bool* locked);
  TraceEvent* AddEventToSharedChunkWhileLocked(uint64_t* handle, bool check_buffer_is_full);
  void DisableIfBufferFullLocked();
  void SetDisabledWhileLocked(uint8_t modes);
  void AddMetadataEventsWhileLocked();
  void AddMetadataEventWhileLocked(TraceEvent&& event);
  TraceEvent* GetEventByHandleInternal(uint64_t handle, bool* locked);
  // The console text of one event; "" when nothing is echoed.
  std::string EchoEventToConsole(char phase, int64_t timestamp, const TraceEvent* event);

  void ReturnChunksForTesting();
  const TraceBufferChunk* NextChunkForTestingLocked();

  Lock lock_;
  Lock thread_info_lock_;
  std::atomic<uint8_t> modes_{0};
  std::unique_ptr<TraceBuffer> buffer_;
  std::vector<std::unique_ptr<TraceEvent>> pending_metadata_events_;
  Lock observer_lock_;
  bool notifying_observers_ = false;
  std::vector<EnabledStateObserver*> state_observers_;
  struct AsyncObserver {
    WeakHandle<AsyncEnabledStateObserver> observer;
    RefPtr<SequencedTaskRunner> task_runner;
  };
  std::vector<AsyncObserver> async_state_observers_;
  std::map<int32_t, std::string> process_labels_;
  int32_t process_sort_index_ = 0;
  std::map<int32_t, int32_t> thread_sort_indices_;
  std::map<int32_t, std::string> thread_names_;
  std::map<int32_t, std::stack<int64_t>> thread_begin_times_;
  std::map<std::string, int> thread_colors_;
  int64_t buffer_full_time_ = 0;
  uint64_t process_id_hash_ = 0;
  uint32_t process_id_ = 0;
  int64_t time_offset_ = 0;
  std::atomic<int32_t> options_{kTraceOptionUntilFull};
  TraceConfig config_;
  std::vector<TraceEventFilterConfig> filter_configs_;
  ThreadLocalSlot tls_event_buffer_;
  ThreadLocalSlot tls_blocks_task_loop_;
  ThreadLocalSlot tls_in_trace_event_;
  // The name each thread reported last, compared by address.
  ThreadLocalSlot tls_current_thread_name_;
  std::map<int32_t, RefPtr<SingleThreadTaskRunner>> thread_task_runners_;
  std::unique_ptr<TraceBufferChunk> shared_chunk_;
  size_t shared_chunk_index_ = 0;
  // Fixed but for a test recording that replaces the buffer.
  std::atomic<int32_t> generation_{0};
  AddEventHook add_event_hook_ = nullptr;
  FlushHook flush_hook_ = nullptr;
  UpdateDurationHook update_duration_hook_ = nullptr;
  FilterFactoryHook filter_factory_hook_ = nullptr;
};

namespace internal {

// Answers whether the event-tracing export wants a category group: the
// export's answer unless a test installs its own.
using EtwCategoryGroupQuery = bool (*)(const char* category_group);
void SetEtwCategoryGroupQueryForTesting(EtwCategoryGroupQuery query);
bool IsEtwCategoryGroupEnabled(const char* category_group);

// Sees what the event-tracing export is given, besides the export: tests
// stand in for an outside controller with it. `typed` marks events of the
// typed road, whose fields the track-event hook gets.
struct TraceExportForTesting {
  void (*add_event)(char phase, const TraceCategory* category, const char* name, uint64_t id,
                    const TraceEventArguments* arguments, bool typed);
  void (*add_complete_end_event)(const TraceCategory* category, const char* name);
};
// Installs `hooks` (null: none); returns the ones installed before.
const TraceExportForTesting* SetTraceExportForTesting(const TraceExportForTesting* hooks);

}  // namespace internal

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_LOG_H_
