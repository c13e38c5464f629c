/*
 * Tests the description helpers together with the texts of queue names and priorities. Single
 * tasks are checked key by key. A fixture queue with known contents is described plainly,
 * verbosely, and without delayed tasks. The manager's description is checked both as a dictionary
 * and as the exact JSON text. TimeAt takes microseconds, so TimeAt(42'500) shows up as 42.5 ms.
 */
#include "base/task/sequence_manager/task_queue_description.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "base/task/sequence_manager/queue_priority.h"
#include "base/task/sequence_manager/task_queue_name.h"
#include "base/task/sequence_manager/task_queue_selector.h"
#include "base/task/sequence_manager/work_queue_test_support.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::CancellationSource;
using test::FakeTaskQueue;
using test::MakeCancellableTask;
using test::MakeTask;
using test::PushTask;
using test::TimeAt;

// Returns keys in the dictionary's iteration order. The comparisons with Sorted(...) rely on that
// order being sorted by key.
std::vector<std::string> Keys(const ValueDict& dict) {
  std::vector<std::string> keys;
  for (const auto& entry : dict) keys.push_back(entry.key);
  return keys;
}

std::vector<std::string> Sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(TaskQueueNameTest, TextsByValue) {
  struct Case {
    int32_t value;
    const char* text;
  };
  // Values outside the named range fall back to one shared text, whether they are just past the
  // last name (52) or negative or at either int32 limit.
  const Case kCases[] = {
      {0, "UNKNOWN_TQ"},
      {1, "DEFAULT_TQ"},
      {5, "CONTROL_TQ"},
      {27, "IO_THREAD_TQ"},
      {42, "NON_WAKING_TQ"},
      {44, "Kelvo_TQ"},
      {51, "WORKER_WEB_SCHEDULING_TQ"},
      {52, "PBZERO_UNKNOWN_ENUM_VALUE"},
      {-1, "PBZERO_UNKNOWN_ENUM_VALUE"},
      {INT32_MIN, "PBZERO_UNKNOWN_ENUM_VALUE"},
      {INT32_MAX, "PBZERO_UNKNOWN_ENUM_VALUE"},
  };
  for (const Case& c : kCases) {
    EXPECT_STREQ(GetQueueNameText(static_cast<TaskQueueName>(c.value)), c.text) << c.value;
  }
  EXPECT_STREQ(GetQueueNameText(TaskQueueName::kKelvoTq), "Kelvo_TQ");
  EXPECT_STREQ(GetQueueNameText(TaskQueueName::kIoThreadTq), "IO_THREAD_TQ");
}

TEST(QueuePriorityTest, Texts) {
  const char* const kTexts[] = {"control", "highest", "very_high",  "high",
                                "normal",  "low",     "best_effort"};
  // Each priority value indexes its own text, from 0 for control up to 6 for best_effort.
  for (QueuePriority p = 0; p < kQueuePriorityCount; ++p) {
    EXPECT_STREQ(QueuePriorityToString(p), kTexts[p]);
  }
  // The first value past the table must trap rather than read beyond it.
  EXPECT_TRAP(QueuePriorityToString(7));
}

TEST(TaskDescriptionTest, ImmediateTask) {
  // The enqueue order has bit 32 set, so the description must show only its low part, 5.
  QueuedTask task = MakeTask(0x1'0000'0005);
  task.sequence_num = 5;
  task.nestable = false;
  const ValueDict dict = DescribeTask(task, TimeAt(9000));
  EXPECT_EQ(Keys(dict),
            Sorted({"posted_from", "enqueue_order", "sequence_num", "nestable", "is_high_res",
                    "is_cancelled", "delayed_run_time", "delayed_run_time_milliseconds_from_now"}));
  EXPECT_EQ(*dict.FindString("posted_from"), task.posted_from.ToString());
  // Only the low 32 bits of the enqueue order.
  EXPECT_EQ(dict.Find("enqueue_order")->GetInt(), 5);
  EXPECT_EQ(dict.Find("sequence_num")->GetInt(), 5);
  EXPECT_FALSE(dict.Find("nestable")->GetBool());
  EXPECT_FALSE(dict.Find("is_high_res")->GetBool());
  EXPECT_FALSE(dict.Find("is_cancelled")->GetBool());
  EXPECT_EQ(dict.Find("delayed_run_time")->GetDouble(), 0.0);
  EXPECT_EQ(dict.Find("delayed_run_time_milliseconds_from_now")->GetDouble(), 0.0);
}

TEST(TaskDescriptionTest, DelayedTaskNotYetEnqueued) {
  CancellationSource source;
  // Enqueue order 0 stands for a delayed task not yet moved to a work queue, so that key must be
  // missing.
  QueuedTask task = MakeCancellableTask(0, source);
  task.sequence_num = 12;
  task.is_high_res = true;
  task.delayed_run_time = TimeAt(42'500);
  source.Cancel();
  const ValueDict dict = DescribeTask(task, TimeAt(40'000));
  EXPECT_EQ(dict.Find("enqueue_order"), nullptr);
  EXPECT_EQ(dict.Find("sequence_num")->GetInt(), 12);
  EXPECT_TRUE(dict.Find("nestable")->GetBool());
  EXPECT_TRUE(dict.Find("is_high_res")->GetBool());
  EXPECT_TRUE(dict.Find("is_cancelled")->GetBool());
  EXPECT_DOUBLE_EQ(dict.Find("delayed_run_time")->GetDouble(), 42.5);
  // The run time is 42'500 µs and now is 40'000 µs, giving 42.5 ms absolute and 2.5 ms from now.
  EXPECT_DOUBLE_EQ(dict.Find("delayed_run_time_milliseconds_from_now")->GetDouble(), 2.5);
  // Overdue tasks have a negative distance.
  EXPECT_DOUBLE_EQ(DescribeTask(task, TimeAt(43'000))
                       .Find("delayed_run_time_milliseconds_from_now")
                       ->GetDouble(),
                   -0.5);
}

class TaskQueueDescriptionTest : public ::testing::Test {
 protected:
  // The contents are chosen so that each container has a distinct size. The immediate work queue
  // gets two tasks, and the delayed work queue, the incoming deque and the delayed heap one each.
  // The heap's task is due at 80'000 µs. Adding the queue to the selector is what makes its set
  // index read as "normal".
  TaskQueueDescriptionTest() {
    selector_.AddQueue(&queue_);
    PushTask(queue_.immediate, MakeTask(3));
    PushTask(queue_.immediate, MakeTask(4));
    PushTask(queue_.delayed, MakeTask(2));
    queue_.incoming.PushBack(MakeTask(5));
    delayed_incoming_.push_back(MakeTask(0));
    delayed_incoming_.back().delayed_run_time = TimeAt(80'000);
    delayed_incoming_.back().sequence_num = 1;
  }
  ~TaskQueueDescriptionTest() override { selector_.RemoveQueue(&queue_); }

  TaskQueueDescriptionInput Input() const {
    TaskQueueDescriptionInput input;
    input.name = TaskQueueName::kDefaultTq;
    // A fixed address makes "task_queue_id" predictable.
    input.queue_address = reinterpret_cast<const void*>(uintptr_t{0xabc123});
    input.immediate_incoming_queue = &queue_.incoming;
    input.immediate_work_queue = &queue_.immediate;
    input.delayed_work_queue = &queue_.delayed;
    input.delayed_incoming_queue = delayed_incoming_;
    // This delay is passed in separately from the heap's contents: 30'250 µs gives 30.25 ms.
    input.delay_to_next_task = Duration::FromMicroseconds(30'250);
    input.now = TimeAt(50'000);
    return input;
  }

  FakeTaskQueue queue_;
  TaskQueueSelector selector_;
  std::vector<QueuedTask> delayed_incoming_;
};

TEST_F(TaskQueueDescriptionTest, RegisteredQueue) {
  const ValueDict dict = DescribeTaskQueue(Input());
  EXPECT_EQ(
      Keys(dict),
      Sorted({"name", "task_queue_id", "enabled", "any_thread_.immediate_incoming_queuesize",
              "delayed_incoming_queue_size", "immediate_work_queue_size", "delayed_work_queue_size",
              "any_thread_.immediate_incoming_queuecapacity", "immediate_work_queue_capacity",
              "delayed_work_queue_capacity", "delay_to_next_task_ms", "priority"}));
  EXPECT_EQ(*dict.FindString("name"), "DEFAULT_TQ");
  EXPECT_EQ(*dict.FindString("task_queue_id"), "0xabc123");
  EXPECT_TRUE(dict.Find("enabled")->GetBool());
  // The capacity of 4 expected below for all three deques comes from the deques themselves, not
  // from their sizes.
  EXPECT_EQ(dict.Find("any_thread_.immediate_incoming_queuesize")->GetInt(), 1);
  EXPECT_EQ(dict.Find("delayed_incoming_queue_size")->GetInt(), 1);
  EXPECT_EQ(dict.Find("immediate_work_queue_size")->GetInt(), 2);
  EXPECT_EQ(dict.Find("delayed_work_queue_size")->GetInt(), 1);
  EXPECT_EQ(dict.Find("any_thread_.immediate_incoming_queuecapacity")->GetInt(), 4);
  EXPECT_EQ(dict.Find("immediate_work_queue_capacity")->GetInt(), 4);
  EXPECT_EQ(dict.Find("delayed_work_queue_capacity")->GetInt(), 4);
  EXPECT_DOUBLE_EQ(dict.Find("delay_to_next_task_ms")->GetDouble(), 30.25);
  EXPECT_EQ(*dict.FindString("priority"), "normal");
}

TEST_F(TaskQueueDescriptionTest, VerboseQueueListsItsTasks) {
  TaskQueueDescriptionInput input = Input();
  input.verbose = true;
  const ValueDict dict = DescribeTaskQueue(input);
  struct ListCase {
    const char* key;
    std::vector<int32_t> sequence_nums;
  };
  // Each list must keep its container's order. The test expects each task's sequence number to
  // match the number it was made with: 3 and 4 in push order, and 1 set by hand.
  const ListCase kLists[] = {{"immediate_incoming_queue", {5}},
                             {"delayed_work_queue", {2}},
                             {"immediate_work_queue", {3, 4}},
                             {"delayed_incoming_queue", {1}}};
  for (const ListCase& c : kLists) {
    SCOPED_TRACE(c.key);
    const DynamicValue* list = dict.Find(c.key);
    ASSERT_NE(list, nullptr);
    std::vector<int32_t> sequence_nums;
    for (const DynamicValue& task : list->GetList()) {
      sequence_nums.push_back(task.GetDict().Find("sequence_num")->GetInt());
    }
    EXPECT_EQ(sequence_nums, c.sequence_nums);
  }
  const ValueDict& delayed = dict.Find("delayed_incoming_queue")->GetList()[0].GetDict();
  // Run time 80'000 µs minus now 50'000 µs gives 30 ms. This is computed per task, independently
  // of delay_to_next_task.
  EXPECT_DOUBLE_EQ(delayed.Find("delayed_run_time_milliseconds_from_now")->GetDouble(), 30.0);
}

TEST_F(TaskQueueDescriptionTest, QueueWithoutDelayedTasksHasNoDelay) {
  // Both the heap and the delay are cleared, matching what TaskQueueImpl::AsValue fills for a
  // queue without delayed tasks.
  delayed_incoming_.clear();
  TaskQueueDescriptionInput input = Input();
  input.delay_to_next_task.reset();
  const ValueDict dict = DescribeTaskQueue(input);
  EXPECT_EQ(dict.Find("delay_to_next_task_ms"), nullptr);
  EXPECT_EQ(dict.Find("delayed_incoming_queue_size")->GetInt(), 0);
  // Without force verbose (and with the verbose category off) no task list.
  for (const char* key : {"immediate_incoming_queue", "delayed_work_queue", "immediate_work_queue",
                          "delayed_incoming_queue"}) {
    EXPECT_EQ(dict.Find(key), nullptr) << key;
  }
}

TEST_F(TaskQueueDescriptionTest, InfiniteDelayIsStoredAsZero) {
  TaskQueueDescriptionInput input = Input();
  input.delay_to_next_task = Duration::Max();
  // The test expects a maximal duration to be written as 0 ms, not as a huge number.
  EXPECT_EQ(DescribeTaskQueue(input).Find("delay_to_next_task_ms")->GetDouble(), 0.0);
}

TEST(UnregisteredQueueDescriptionTest, HasOnlyNameAndFlag) {
  // Only the name and flag are set, because the other fields must not be read for an unregistered
  // queue.
  TaskQueueDescriptionInput input;
  input.name = TaskQueueName::kKelvoTq;
  input.unregistered = true;
  const ValueDict dict = DescribeTaskQueue(input);
  EXPECT_EQ(Keys(dict), Sorted({"name", "unregistered"}));
  EXPECT_EQ(*dict.FindString("name"), "Kelvo_TQ");
  EXPECT_TRUE(dict.Find("unregistered")->GetBool());
}

// Gives every part a small, recognizable value. It leaves the selected queue and time domain
// unset, so the fixed-key test sees the minimal key set.
SequenceManagerDescriptionInput ManagerInput() {
  SequenceManagerDescriptionInput input;
  ValueDict queue;
  queue.SetCString("name", "DEFAULT_TQ");
  queue.SetBool("unregistered", true);
  input.active_queues.AppendDict(std::move(queue));
  input.selector.SetInt("immediate_starvation_count", 2);
  input.wake_up_queue.SetCString("name", "default");
  input.non_waking_wake_up_queue.SetCString("name", "non-waking");
  return input;
}

TEST(SequenceManagerDescriptionTest, FixedKeysAsJson) {
  // The expected text shows keys written in sorted order with three-space indents. Empty lists
  // print as "[  ]", and the unset time domain prints as null.
  const std::string json = WritePendingWorkJson(DescribeSequenceManager(ManagerInput()));
  // The writer ends lines the Windows way.
  const std::string expected =
      "{\r\n"
      "   \"active_queues\": [ {\r\n"
      "      \"name\": \"DEFAULT_TQ\",\r\n"
      "      \"unregistered\": true\r\n"
      "   } ],\r\n"
      "   \"non_waking_wake_up_queue\": {\r\n"
      "      \"name\": \"non-waking\"\r\n"
      "   },\r\n"
      "   \"queues_to_delete\": [  ],\r\n"
      "   \"queues_to_gracefully_shutdown\": [  ],\r\n"
      "   \"selector\": {\r\n"
      "      \"immediate_starvation_count\": 2\r\n"
      "   },\r\n"
      "   \"time_domain\": null,\r\n"
      "   \"wake_up_queue\": {\r\n"
      "      \"name\": \"default\"\r\n"
      "   }\r\n"
      "}\r\n";
  EXPECT_EQ(json, expected);
}

TEST(SequenceManagerDescriptionTest, SelectedQueueAndTimeDomain) {
  SequenceManagerDescriptionInput input = ManagerInput();
  input.selected_queue = "IO_THREAD_TQ";
  input.work_queue_name = "delayed";
  // emplace() makes time_domain present, so the dictionary passed in is stored instead of null.
  input.time_domain.emplace();
  input.time_domain->SetCString("name", "virtual");
  const ValueDict dict = DescribeSequenceManager(std::move(input));
  EXPECT_EQ(Keys(dict), Sorted({"active_queues", "queues_to_gracefully_shutdown",
                                "queues_to_delete", "selector", "selected_queue", "work_queue_name",
                                "time_domain", "wake_up_queue", "non_waking_wake_up_queue"}));
  EXPECT_EQ(*dict.FindString("selected_queue"), "IO_THREAD_TQ");
  EXPECT_EQ(*dict.FindString("work_queue_name"), "delayed");
  EXPECT_EQ(*dict.Find("time_domain")->GetDict().FindString("name"), "virtual");
  // Integral doubles lose their fraction in the pending-work text.
  ValueDict with_double;
  // 3.0 must print as 3 because of kOmitDoubleTypePreservation.
  with_double.SetDouble("delay", 3.0);
  EXPECT_NE(WritePendingWorkJson(with_double).find("\"delay\": 3\r\n"), std::string::npos);
}

}  // namespace
}  // namespace base::sequence_manager
