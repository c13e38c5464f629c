/*
 * Checks that category lookups return one shared record per name, keep their own copy of the name,
 * start with state 0 and agree across threads. It also checks that the argument container keeps
 * two values and destroys owned ones on drop, reset and destruction, and that a disabled category
 * records nothing.
 */
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(TraceCategoryTest, OneRecordPerNameForTheProcess) {
  const TraceCategory* base_category = GetTraceCategory("base");
  // A second lookup of the same name must give back the very same pointer, not an equal copy.
  EXPECT_EQ(GetTraceCategory("base"), base_category);
  EXPECT_STREQ(base_category->name(), "base");
  EXPECT_NE(GetTraceCategory("toplevel"), base_category);
  // A list of names is one name of its own.
  const TraceCategory* list = GetTraceCategory("base,toplevel");
  EXPECT_NE(list, base_category);
  EXPECT_STREQ(list->name(), "base,toplevel");
  // The record does not depend on the caller's buffer.
  std::string name = "disabled-by-default-base";
  // The registry copies the name, so the record outlives or ignores later writes to the caller's
  // buffer.
  const TraceCategory* from_buffer = GetTraceCategory(name.c_str());
  name.assign("overwritten");
  EXPECT_STREQ(from_buffer->name(), "disabled-by-default-base");
  EXPECT_EQ(GetTraceCategory("disabled-by-default-base"), from_buffer);
}

TEST(TraceCategoryTest, NoCategoryIsEnabled) {
  for (const char* name : {"log", "wakeup.flow", "base", "toplevel", "__metadata"}) {
    EXPECT_EQ(GetTraceCategory(name)->state(), 0) << name;
  }
}

TEST(TraceCategoryTest, ConcurrentLookupsAgree) {
  constexpr int kThreads = 8;
  // Each thread writes only its own row, so the threads share no written slot and the array needs
  // no lock.
  const TraceCategory* seen[kThreads][3] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      seen[t][0] = GetTraceCategory("concurrent.a");
      seen[t][1] = GetTraceCategory("concurrent.b");
      seen[t][2] = GetTraceCategory("concurrent.a");
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<const TraceCategory*> records;
  for (auto& row : seen) {
    EXPECT_EQ(row[0], row[2]);
    records.insert(row[0]);
    records.insert(row[1]);
  }
  // Eight threads make 24 lookups of two names, so exactly two distinct records may appear.
  EXPECT_EQ(records.size(), 2u);
}

class CountingValue : public TraceArgumentValue {
 public:
  explicit CountingValue(int* destroyed) : destroyed_(destroyed) {}
  // Counts destructions through a pointer owned by the test, so the test can see when the
  // container frees a value.
  ~CountingValue() override { ++*destroyed_; }
  void AppendAsTraceFormat(std::string* out) const override { out->append("1"); }

 private:
  int* destroyed_;
};

TEST(TraceEventArgumentsTest, HoldsTwoAndResetDestroysOwnedValues) {
  int destroyed = 0;
  {
    TraceEventArguments arguments;
    arguments.AddInt("count", -3);
    arguments.AddOwned("value", std::make_unique<CountingValue>(&destroyed));
    arguments.AddOwned("third", std::make_unique<CountingValue>(&destroyed));  // Dropped.
    // The third value is destroyed at once because the container is already full with two.
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(arguments.size(), 2);
    EXPECT_STREQ(arguments.name(1), "value");
    EXPECT_EQ(arguments.type(1), TraceEventArguments::Type::kOwned);
    arguments.Reset();
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(arguments.size(), 0);
    arguments.AddOwned("again", std::make_unique<CountingValue>(&destroyed));
  }
  // Three destructions: the dropped third value, the one freed by Reset, and the one freed by the
  // destructor.
  EXPECT_EQ(destroyed, 3);  // The destructor resets too.
}

TEST(TraceEventTest, DisabledCategoryRecordsNothing) {
  const TraceCategory* category = GetTraceCategory("test");
  bool writer_ran = false;
  // With the category's state at 0 the writer callback is never invoked.
  EmitInstantTraceEvent(category, "Event", [&](TraceEventRecord&) { writer_ran = true; });
  EXPECT_FALSE(writer_ran);
  TraceEventArguments arguments;
  const uint64_t event = TraceLog::AddTraceEvent(TraceLog::kPhaseComplete, category, "Event",
                                                 nullptr, 0, 0, 1, MonotonicTime(), &arguments, 0);
  // A disabled category yields handle 0; passing it on returns early because the category's state
  // is 0.
  EXPECT_EQ(event, 0u);
  TraceLog::UpdateTraceEventDuration(category, "Event", event);
  EXPECT_EQ(TraceIdMask(), 0u);
}

}  // namespace
}  // namespace base
