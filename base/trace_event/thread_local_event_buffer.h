// The chunk a thread with a task loop records its trace events into without
// taking the trace log's lock. Only chunk changes take the lock; the buffer
// goes away with the thread's task loop.

#ifndef BASE_TRACE_EVENT_THREAD_LOCAL_EVENT_BUFFER_H_
#define BASE_TRACE_EVENT_THREAD_LOCAL_EVENT_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/task/current_thread.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base {

class TraceBufferChunk;
class TraceEvent;
class TraceLog;

class ThreadLocalEventBuffer : public CurrentThread::DestructionObserver,
                               public MemoryDumpProvider {
 public:
  // Made on its own thread, which must run a task loop, and stored as that
  // thread's buffer by the caller.
  explicit ThreadLocalEventBuffer(TraceLog* trace_log);
  ThreadLocalEventBuffer(const ThreadLocalEventBuffer&) = delete;
  ThreadLocalEventBuffer& operator=(const ThreadLocalEventBuffer&) = delete;
  // Gives the chunk back (when the generation still matches) and clears the
  // thread's buffer slot.
  ~ThreadLocalEventBuffer() override;

  // The next event slot and its handle; null when the buffer gives no chunk.
  TraceEvent* AddTraceEvent(uint64_t* handle);
  // The event of the held chunk that `handle` names, or null.
  TraceEvent* GetEventByHandle(uint64_t handle);

  int32_t generation() const { return generation_; }

  // CurrentThread::DestructionObserver:
  void WillDestroyCurrentMessageLoop() override;

  // MemoryDumpProvider:
  bool OnMemoryDump(const MemoryDumpArgs& args, ProcessMemoryDump* dump) override;

 private:
  TraceLog* const trace_log_;
  std::unique_ptr<TraceBufferChunk> chunk_;
  size_t chunk_index_ = 0;
  const int32_t generation_;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_THREAD_LOCAL_EVENT_BUFFER_H_
