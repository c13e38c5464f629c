/*
 * Gives one thread trace-event slots from a chunk it holds, taking the trace log's lock only to
 * trade chunks. Construction registers the buffer as a destruction observer of the thread's task
 * loop and as a memory dump provider, and records the thread's task runner in the log; the
 * destructor undoes each step. A chunk is taken or given back only while the log's generation
 * matches the one read at construction, so a buffer from an earlier tracing session never hands a
 * chunk to a newer one.
 */
#include "base/trace_event/thread_local_event_buffer.h"

#include <string>
#include <utility>

#include "base/synchronization/lock.h"
#include "base/task/current_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/trace_buffer.h"
#include "base/trace_event/trace_event_memory_overhead.h"
#include "base/trace_event/trace_log.h"

namespace base {

ThreadLocalEventBuffer::ThreadLocalEventBuffer(TraceLog* trace_log)
    : trace_log_(trace_log), generation_(trace_log->generation_.load(std::memory_order_relaxed)) {
  CurrentThread::AddDestructionObserver(this);
  RefPtr<SingleThreadTaskRunner> runner = GetCurrentThreadTaskRunner();
  MemoryDumpManager::GetInstance()->RegisterDumpProvider(this, "ThreadLocalEventBuffer", runner);
  LockScope scope(trace_log_->lock_);
  trace_log_->thread_task_runners_[static_cast<int32_t>(PlatformThread::CurrentId())] =
      std::move(runner);
}

ThreadLocalEventBuffer::~ThreadLocalEventBuffer() {
  CurrentThread::RemoveDestructionObserver(this);
  MemoryDumpManager::GetInstance()->UnregisterDumpProvider(this);
  {
    LockScope scope(trace_log_->lock_);
    // With a stale generation the chunk is not given back and is destroyed with the buffer.
    if (chunk_ != nullptr && generation_ == trace_log_->generation_.load()) {
      trace_log_->buffer_->GiveBackChunk(chunk_index_, std::move(chunk_));
    }
    trace_log_->thread_task_runners_.erase(static_cast<int32_t>(PlatformThread::CurrentId()));
  }
  // Clears the thread's slot so nothing on this thread keeps using the deleted buffer.
  trace_log_->tls_event_buffer_.Set(nullptr);
}

TraceEvent* ThreadLocalEventBuffer::AddTraceEvent(uint64_t* handle) {
  if (chunk_ != nullptr && chunk_->IsFull()) {
    LockScope scope(trace_log_->lock_);
    if (generation_ == trace_log_->generation_.load()) {
      trace_log_->buffer_->GiveBackChunk(chunk_index_, std::move(chunk_));
    }
    // Needed when the generation no longer matched and the full chunk was not moved out.
    chunk_.reset();
  }
  if (chunk_ == nullptr) {
    LockScope scope(trace_log_->lock_);
    if (generation_ == trace_log_->generation_.load()) {
      chunk_ = trace_log_->buffer_->TakeChunk(&chunk_index_);
      // Called with the lock still held, as its name requires.
      trace_log_->DisableIfBufferFullLocked();
    }
  }
  if (chunk_ == nullptr) return nullptr;
  size_t position = 0;
  TraceEvent* const event = chunk_->AddTraceEvent(&position);
  // The handle packs the chunk's sequence number, its index and the slot position, which
  // GetEventByHandle checks.
  if (handle != nullptr)
    *handle = TraceEventSlotHandle::Make(chunk_->seq(), chunk_index_, position);
  return event;
}

TraceEvent* ThreadLocalEventBuffer::GetEventByHandle(uint64_t handle) {
  // Only events in the chunk still held resolve; a handle to a chunk already given back gives
  // null.
  if (chunk_ == nullptr || TraceEventSlotHandle::Seq(handle) != chunk_->seq() ||
      TraceEventSlotHandle::ChunkIndex(handle) != chunk_index_) {
    return nullptr;
  }
  return chunk_->GetEventAt(TraceEventSlotHandle::Position(handle));
}

// The loop is ending, so the buffer deletes itself; nothing may use it afterwards.
void ThreadLocalEventBuffer::WillDestroyCurrentMessageLoop() { delete this; }

bool ThreadLocalEventBuffer::OnMemoryDump(const MemoryDumpArgs& /*args*/, ProcessMemoryDump* dump) {
  if (chunk_ == nullptr) return true;
  TraceEventMemoryOverhead overhead;
  chunk_->AddMemoryOverhead(&overhead);
  // For example, thread id 1234 gives "tracing/thread_1234".
  const std::string name = "tracing/thread_" + std::to_string(PlatformThread::CurrentId());
  overhead.DumpInto(name.c_str(), dump);
  return true;
}

}  // namespace base
