/*
 * Checks that an InlineTaskBuffer<4> destroys its tasks in reverse order of appending, whether the
 * tasks stayed inline or spilled. Each task binds a DestructionRecorder that logs its number when
 * its last owner dies, so the log shows the order of destruction.
 */
#include "base/task/sequence_manager/inline_task_buffer.h"

#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

// Records its number when destroyed.
class DestructionRecorder {
 public:
  DestructionRecorder(std::vector<int>* log, int number) : log_(log), number_(number) {}
  // Nulls the source's log, so a moved-from recorder logs nothing and only the final owner
  // records.
  DestructionRecorder(DestructionRecorder&& other) noexcept
      : log_(std::exchange(other.log_, nullptr)), number_(other.number_) {}
  DestructionRecorder& operator=(DestructionRecorder&&) = delete;
  ~DestructionRecorder() {
    if (log_ != nullptr) log_->push_back(number_);
  }

 private:
  std::vector<int>* log_;
  int number_;
};

QueuedTask MakeRecordedTask(std::vector<int>* log, int number) {
  QueuedTask task;
  task.task = BindOnce([](const DestructionRecorder&) {}, DestructionRecorder(log, number));
  return task;
}

TEST(InlineTaskBufferTest, DestroysLastAppendedFirst) {
  struct Case {
    int count;
    bool spilled;
  };
  // Counts 4 and 5 straddle the inline capacity: 4 tasks are expected to stay inline and a fifth
  // to spill.
  const Case kCases[] = {{0, false}, {3, false}, {4, false}, {5, true}, {19, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    std::vector<int> log;
    {
      InlineTaskBuffer<4> buffer;
      for (int i = 0; i < c.count; ++i) buffer.Append(MakeRecordedTask(&log, i));
      EXPECT_EQ(buffer.size(), static_cast<size_t>(c.count));
      EXPECT_EQ(buffer.spilled(), c.spilled);
      // Moving tasks into the heap array destroys nothing.
      EXPECT_TRUE(log.empty());
    }
    std::vector<int> expected;
    // For 3 tasks, expected is {2, 1, 0}.
    for (int i = c.count - 1; i >= 0; --i) expected.push_back(i);
    EXPECT_EQ(log, expected);
  }
}

}  // namespace
}  // namespace base::sequence_manager
