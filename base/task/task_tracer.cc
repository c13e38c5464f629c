/*
 * Annotates tasks when they are queued and wraps them when they run, using two thread-local slots:
 * one holds the task currently inside RunTask, the other the innermost TaskIpcContextScope.
 * OnTaskQueued reads both slots on the posting thread, copies the IPC context and the running
 * task's extended backtrace into the new task, and emits a flow event. RunTask later puts the task
 * in the running slot, so tasks it posts chain back to it. WriteTerminatingFlow ends that flow by
 * recomputing the same id from the task and tracer.
 */
#include "base/task/task_tracer.h"

#include <utility>

#include "base/debug/activity_tracker.h"
#include "base/threading/thread_local_slot.h"
#include "base/trace_event/trace_category.h"

namespace base {
namespace {

// Bracket the task record that RunTask leaves on its stack for crash dumps.
constexpr uint64_t kRecordStartMarker = 0xC001C0DED017D00D;
constexpr uint64_t kRecordEndMarker = 0x00D00D1D1D178119;

// Nested record of the IPC arguments and its fields.
constexpr uint32_t kIpcRecordField = 1002;
constexpr uint32_t kIpcHashField = 1;
constexpr uint32_t kIpcDelayField = 2;

// Function-local statics, so each slot is built on first use; the value stored in it is read back
// per thread.
ThreadLocalSlot& RunningTaskSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

ThreadLocalSlot& IpcContextSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

bool IsEmitting(const TraceCategory* category) {
  return (category->state() & TraceCategory::kEnabledForEmitting) != 0;
}

const TraceCategory* FlowCategory() {
  static const TraceCategory* const category = GetTraceCategory("toplevel.flow");
  return category;
}

const TraceCategory* IpcCategory() {
  static const TraceCategory* const category = GetTraceCategory("disabled-by-default-toplevel.ipc");
  return category;
}

// Keeps the compiler from dropping or sinking stores into `memory`.
void KeepInMemory(const void* memory) { asm volatile("" : : "r"(memory) : "memory"); }

}  // namespace

const PendingTask* TaskTracer::GetRunningTask() {
  return static_cast<const PendingTask*>(RunningTaskSlot().Get());
}

uint64_t TaskTracer::FlowId(const PendingTask& task) const {
  // Puts the low 32 bits of the sequence number above the low 32 bits of this tracer's address, so
  // equal task numbers from different tracers differ in the low half; sequence 5 on a tracer at
  // address ending 0x1000 gives 0x0000000500001000 before the mask.
  const uint64_t sequence = static_cast<uint32_t>(task.sequence_num);
  const uint64_t tracer = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
  return ((sequence << 32) | tracer) ^ TraceIdMask();
}

void TaskTracer::OnTaskQueued(const char* event_name, PendingTask& task) const {
  if (IsEmitting(FlowCategory())) {
    const uint64_t flow_id = FlowId(task);
    EmitInstantTraceEvent(FlowCategory(), event_name, [flow_id](TraceEventRecord& record) {
      record.AppendFixed64(TraceEventRecord::kFlowIdsField, flow_id);
    });
  }
  // A task with a non-null first entry returns here, keeping its chain and its IPC fields; the
  // flow event above is still emitted.
  if (task.task_backtrace[0] != nullptr) return;

  if (const auto* context = static_cast<const TaskIpcContextScope*>(IpcContextSlot().Get())) {
    task.ipc_interface_name = context->interface_name();
    task.ipc_hash = context->hash();
  }

  const PendingTask* parent = GetRunningTask();
  if (parent == nullptr) return;
  // The chain is the parent's posting pc, then the parent's chain shifted by one, so the parent's
  // last entry drops off; parent pc 0x50 with {0x40,0x30,0x20,null} gives {0x50,0x40,0x30,0x20}.
  task.task_backtrace[0] = parent->posted_from.program_counter();
  for (int i = 1; i < PendingTask::kTaskBacktraceLength; ++i) {
    task.task_backtrace[i] = parent->task_backtrace[i - 1];
  }
  // Overflow is set when the dropped entry was non-null or the parent had already overflowed.
  task.task_backtrace_overflow =
      parent->task_backtrace_overflow ||
      parent->task_backtrace[PendingTask::kTaskBacktraceLength - 1] != nullptr;
}

void TaskTracer::RunTask(PendingTask& task) const {
  TaskRunActivityScope activity(task.posted_from,
                                static_cast<uint64_t>(static_cast<uint32_t>(task.sequence_num)));

  // Where a crash dump of this thread finds what it was running.
  volatile uint64_t record[8] = {
      kRecordStartMarker,
      reinterpret_cast<uintptr_t>(task.posted_from.program_counter()),
      reinterpret_cast<uintptr_t>(task.task_backtrace[0]),
      reinterpret_cast<uintptr_t>(task.task_backtrace[1]),
      reinterpret_cast<uintptr_t>(task.task_backtrace[2]),
      reinterpret_cast<uintptr_t>(task.task_backtrace[3]),
      task.ipc_hash,
      kRecordEndMarker,
  };
  // Forces the record's stores to happen before the task runs, so a dump taken during the run
  // finds it between its markers.
  KeepInMemory(const_cast<const uint64_t*>(record));

  // Restoring the saved value rather than null lets RunTask nest: once an inner task returns, the
  // outer one is the running task again.
  void* const saved_running_task = RunningTaskSlot().Get();
  RunningTaskSlot().Set(&task);
  std::move(task.task).Run();
  RunningTaskSlot().Set(saved_running_task);

  // Clearing both markers after the run keeps this stack region from matching a record later.
  record[0] = 0;
  record[7] = 0;
  KeepInMemory(const_cast<const uint64_t*>(record));
}

void TaskTracer::WriteTerminatingFlow(TraceEventRecord& record, const PendingTask& task) const {
  if (!IsEmitting(FlowCategory())) return;
  record.AppendFixed64(TraceEventRecord::kTerminatingFlowIdsField, FlowId(task));
}

void TaskTracer::WriteIpcArguments(TraceEventRecord& record, const PendingTask& task) const {
  if (!IsEmitting(IpcCategory())) return;
  TraceEventRecord* ipc = record.BeginNested(kIpcRecordField);
  ipc->AppendUint(kIpcHashField, task.ipc_hash);
  // Only delayed tasks report a delay: run time minus queue time, in microseconds.
  if (task.delayed_run_time.is_null()) return;
  ipc->AppendInt(kIpcDelayField, (task.delayed_run_time - task.queue_time).InMicroseconds());
}

TaskIpcContextScope::TaskIpcContextScope(uint32_t hash, const char* interface_name)
    : hash_(hash),
      interface_name_(interface_name),
      previous_(static_cast<TaskIpcContextScope*>(IpcContextSlot().Get())) {
  // Scopes chain through previous_, and each destructor restores its predecessor, so they must end
  // in reverse order of creation.
  IpcContextSlot().Set(this);
}

TaskIpcContextScope::~TaskIpcContextScope() { IpcContextSlot().Set(previous_); }

}  // namespace base
