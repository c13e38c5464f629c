/*
 * Builds generic-value descriptions of tasks, task queues and the sequence manager from plain
 * input structs, and turns a finished description into JSON text. A queue's description reads
 * sizes and capacities through the pointers in its input. It adds per-task lists made by
 * DescribeTask when the input asks for them or the verbose trace category is on. It ends with a
 * priority taken from the immediate work queue's set index. The manager's description only moves
 * parts that were already built into one dictionary.
 */
#include "base/task/sequence_manager/task_queue_description.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/json/json_writer.h"
#include "base/task/sequence_manager/queue_priority.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/trace_event/trace_category.h"

namespace base::sequence_manager {

namespace {

// Counts and capacities go into descriptions as 32-bit integers.
int32_t AsInt(size_t value) { return static_cast<int32_t>(value); }

// The buffer holds "0x", up to 16 hex digits of a 64-bit address and the terminator. The test's
// address 0xabc123 prints as "0xabc123".
std::string QueueIdText(const void* address) {
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof(text), "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

}  // namespace

ValueDict DescribeTask(const QueuedTask& task, MonotonicTime now) {
  ValueDict dict;
  dict.SetString("posted_from", task.posted_from.ToString());
  // Enqueue order 0 marks a delayed task still waiting in its heap, so the key is left out.
  if (task.enqueue_order != 0) {
    // Only the low 32 bits survive the casts: 0x1'0000'0005 is written as 5.
    dict.SetInt("enqueue_order", static_cast<int32_t>(static_cast<uint32_t>(task.enqueue_order)));
  }
  dict.SetInt("sequence_num", task.sequence_num);
  dict.SetBool("nestable", task.nestable);
  dict.SetBool("is_high_res", task.is_high_res);
  dict.SetBool("is_cancelled", task.IsCancelled());
  dict.SetDouble("delayed_run_time", task.delayed_run_time.since_origin().InMillisecondsF());
  // Immediate tasks get 0, and overdue tasks get a negative value. A task due at 42.5 ms,
  // described at 43 ms, gives -0.5.
  const double from_now =
      task.delayed_run_time.is_null() ? 0.0 : (task.delayed_run_time - now).InMillisecondsF();
  dict.SetDouble("delayed_run_time_milliseconds_from_now", from_now);
  return dict;
}

ValueList DescribeTasks(const TaskDeque& tasks, MonotonicTime now) {
  ValueList list;
  for (const QueuedTask& task : tasks) list.AppendDict(DescribeTask(task, now));
  return list;
}

ValueList DescribeTasks(std::span<const QueuedTask> tasks, MonotonicTime now) {
  ValueList list;
  for (const QueuedTask& task : tasks) list.AppendDict(DescribeTask(task, now));
  return list;
}

bool VerboseSnapshotsEnabled() {
  // The category is looked up once per process, and any nonzero state counts as enabled.
  static const TraceCategory* const category =
      GetTraceCategory("disabled-by-default-sequence_manager.verbose_snapshots");
  return category->state() != 0;
}

ValueDict DescribeTaskQueue(const TaskQueueDescriptionInput& input) {
  ValueDict dict;
  dict.SetCString("name", GetQueueNameText(input.name));
  // An unregistered queue has no containers left, so only the name and flag are written. The
  // pointer fields are never read.
  if (input.unregistered) {
    dict.SetBool("unregistered", true);
    return dict;
  }
  dict.SetString("task_queue_id", QueueIdText(input.queue_address));
  dict.SetBool("enabled", true);
  dict.SetInt("any_thread_.immediate_incoming_queuesize",
              AsInt(input.immediate_incoming_queue->Size()));
  dict.SetInt("delayed_incoming_queue_size", AsInt(input.delayed_incoming_queue.size()));
  dict.SetInt("immediate_work_queue_size", AsInt(input.immediate_work_queue->Size()));
  dict.SetInt("delayed_work_queue_size", AsInt(input.delayed_work_queue->Size()));
  dict.SetInt("any_thread_.immediate_incoming_queuecapacity",
              AsInt(input.immediate_incoming_queue->Capacity()));
  dict.SetInt("immediate_work_queue_capacity", AsInt(input.immediate_work_queue->Capacity()));
  dict.SetInt("delayed_work_queue_capacity", AsInt(input.delayed_work_queue->Capacity()));
  // Both conditions are needed: a delay given for an empty heap is ignored.
  if (!input.delayed_incoming_queue.empty() && input.delay_to_next_task) {
    dict.SetDouble("delay_to_next_task_ms", input.delay_to_next_task->InMillisecondsF());
  }
  if (input.verbose || VerboseSnapshotsEnabled()) {
    dict.SetList("immediate_incoming_queue",
                 DescribeTasks(*input.immediate_incoming_queue, input.now));
    dict.SetList("delayed_work_queue", input.delayed_work_queue->AsValue(input.now));
    dict.SetList("immediate_work_queue", input.immediate_work_queue->AsValue(input.now));
    dict.SetList("delayed_incoming_queue", DescribeTasks(input.delayed_incoming_queue, input.now));
  }
  // The immediate work queue's set index is read as the queue's priority.
  dict.SetCString(
      "priority",
      QueuePriorityToString(static_cast<QueuePriority>(input.immediate_work_queue->set_index())));
  return dict;
}

ValueDict DescribeSequenceManager(SequenceManagerDescriptionInput&& input) {
  ValueDict dict;
  dict.SetList("active_queues", std::move(input.active_queues));
  dict.SetList("queues_to_gracefully_shutdown", std::move(input.queues_to_gracefully_shutdown));
  dict.SetList("queues_to_delete", std::move(input.queues_to_delete));
  dict.SetDict("selector", std::move(input.selector));
  // Only selected_queue is tested, and work_queue_name is written alongside it unchecked.
  if (input.selected_queue != nullptr) {
    dict.SetCString("selected_queue", input.selected_queue);
    dict.SetCString("work_queue_name", input.work_queue_name);
  }
  if (input.time_domain) {
    dict.SetDict("time_domain", std::move(*input.time_domain));
  } else {
    // Without a time domain, the key holds an explicit null rather than being left out.
    dict.SetValue("time_domain", DynamicValue());
  }
  dict.SetDict("wake_up_queue", std::move(input.wake_up_queue));
  dict.SetDict("non_waking_wake_up_queue", std::move(input.non_waking_wake_up_queue));
  return dict;
}

std::string WritePendingWorkJson(const ValueDict& description) {
  std::string json;
  JsonWriter::WriteWithFlags(description,
                             JsonWriter::kOmitDoubleTypePreservation | JsonWriter::kPrettyPrint,
                             &json, JsonWriter::kMaxAllowedDepth);
  return json;
}

}  // namespace base::sequence_manager
