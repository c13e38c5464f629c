/*
 * Checks the category table's built-in layout, finding and adding names, the full-table fallback,
 * racing additions, the category-filter group rule, and how the trace log sets each category's
 * state and filter mask for recording, filtering and event-tracing export. All tests share the one
 * process-wide table, so UniqueName gives each test names no other test uses. The checks that need
 * an untouched or filled table run in a child process through EXPECT_EXIT, so the parent's table
 * keeps its free slots.
 */
#include "base/trace_event/trace_category.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/synchronization/waitable_event.h"
#include "base/test/exit_code.h"
#include "base/trace_event/builtin_categories.h"
#include "base/trace_event/trace_config.h"
#include "base/trace_event/trace_event_filter.h"
#include "base/trace_event/trace_event_impl.h"
#include "base/trace_event/trace_log.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr char kDisabledPrefix[] = "disabled-by-default-";

bool IsDisabledByDefaultName(const char* name) {
  return std::strncmp(name, kDisabledPrefix, std::strlen(kDisabledPrefix)) == 0;
}

// A name no other test uses.
std::string UniqueName(const char* stem) {
  // The counter is static, so the suffix keeps rising across every test in the process: "race.1",
  // "race.2" and so on.
  static int counter = 0;
  return std::string(stem) + "." + std::to_string(++counter);
}

TEST(TraceCategoryRegistryTest, BuiltinSlotsKeepTheirLayout) {
  EXPECT_STREQ(TraceCategoryRegistry::GetCategoryByIndex(0)->name(),
               "tracing_categories_exhausted._must_increase_kMaxCategories");
  EXPECT_STREQ(TraceCategoryRegistry::GetCategoryByIndex(1)->name(), "tracing_already_shutdown");
  EXPECT_STREQ(TraceCategoryRegistry::GetCategoryByIndex(2)->name(), "__metadata");
  std::vector<std::string> ordinary;
  std::vector<std::string> disabled;
  // Slots 3 to 156 must be ordinary names and 157 to 253 disabled-by-default ones, and each name
  // must differ from every earlier slot.
  for (size_t i = 3; i < 254; ++i) {
    const char* name = TraceCategoryRegistry::GetCategoryByIndex(i)->name();
    EXPECT_EQ(IsDisabledByDefaultName(name), i >= 157) << i << " " << name;
    (i < 157 ? ordinary : disabled).push_back(name);
    for (size_t j = 0; j < i; ++j) {
      ASSERT_STRNE(TraceCategoryRegistry::GetCategoryByIndex(j)->name(), name) << i;
    }
  }
  // The names trace points use directly stand in this order.
  const auto in_order = [](const std::vector<std::string>& names,
                           std::initializer_list<const char*> expected) {
    // Each search starts where the previous name was found, so the names must appear in this
    // order, though not next to each other.
    auto position = names.begin();
    for (const char* name : expected) {
      position = std::find(position, names.end(), name);
      if (position == names.end()) return false;
    }
    return true;
  };
  EXPECT_TRUE(
      in_order(ordinary, {"base", "tarsel", "ipc", "log", "scheduler", "scheduler.long_tasks",
                          "sequence_manager", "toplevel", "toplevel.flow", "wakeup.flow"}));
  EXPECT_TRUE(
      in_order(disabled, {"disabled-by-default-base", "disabled-by-default-devtools.timeline",
                          "disabled-by-default-lifecycles", "disabled-by-default-sequence_manager",
                          "disabled-by-default-sequence_manager.debug",
                          "disabled-by-default-sequence_manager.verbose_snapshots",
                          "disabled-by-default-toplevel.ipc"}));
}

TEST(TraceCategoryRegistryTest, BuiltinNameNeedsNoNewSlot) {
  const size_t count = TraceCategoryRegistry::CategoryCount();
  const TraceCategory* base = GetTraceCategory("base");
  // "base" is a built-in name, so the lookup returns its slot 3 and the count does not grow.
  EXPECT_EQ(base, TraceCategoryRegistry::GetCategoryByIndex(3));
  EXPECT_EQ(TraceCategoryRegistry::CategoryCount(), count);
}

// A fresh process: its table holds only the built-ins, so the first group
// lands in slot 254.
void CheckFreshTableAndExit() {
  int failures = 0;
  // Each failed check sets its own bit in the exit code, so code 0 means every check passed, and a
  // nonzero code shows which ones failed.
  if (TraceCategoryRegistry::CategoryCount() != 254) failures |= 1;
  const TraceCategory* group = GetTraceCategory("base,toplevel");
  if (group != TraceCategoryRegistry::GetCategoryByIndex(254)) failures |= 2;
  if (std::strcmp(group->name(), "base,toplevel") != 0) failures |= 4;
  if (GetTraceCategory("base,toplevel") != group) failures |= 8;
  if (TraceCategoryRegistry::CategoryCount() != 255) failures |= 16;
  std::exit(failures);
}

TEST(TraceCategoryRegistryDeathTest, FreshTableHas254SlotsAndAGroupTakesTheNext) {
  EXPECT_EXIT(CheckFreshTableAndExit(), testing::ExitedWithCode(0), "");
}

// Fills the table to 350; every later name shares slot 0.
void FillTableAndExit() {
  int failures = 0;
  // Adds numbered names until the count reaches 350; none of them may be given the shared slot 0.
  for (int i = 0; TraceCategoryRegistry::CategoryCount() < 350; ++i) {
    const std::string name = "filler." + std::to_string(i);
    if (GetTraceCategory(name.c_str()) == TraceCategoryRegistry::GetCategoryByIndex(0)) {
      failures |= 1;
    }
  }
  const TraceCategory* exhausted = TraceCategoryRegistry::GetCategoryByIndex(0);
  // Once the table is full, each new name gets slot 0 and the count stays at 350.
  if (GetTraceCategory("one.too.many") != exhausted) failures |= 2;
  if (GetTraceCategory("two.too.many") != exhausted) failures |= 4;
  if (TraceCategoryRegistry::CategoryCount() != 350) failures |= 8;
  // Names already in the table are still found.
  if (std::strcmp(GetTraceCategory("filler.0")->name(), "filler.0") != 0) failures |= 16;
  std::exit(failures);
}

TEST(TraceCategoryRegistryDeathTest, FullTableGivesTheExhaustedSlot) {
  EXPECT_EXIT(FillTableAndExit(), testing::ExitedWithCode(0), "");
}

TEST(TraceCategoryRegistryTest, RacingThreadsAddOneSlot) {
  for (int round = 0; round < 20; ++round) {
    const std::string name = UniqueName("race");
    const size_t count = TraceCategoryRegistry::CategoryCount();
    // Both threads wait on `go`, so their lookups start together and may both miss in Find before
    // either adds the name.
    WaitableEvent go;
    const TraceCategory* seen[2] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        go.Wait();
        seen[t] = GetTraceCategory(name.c_str());
      });
    }
    go.Signal();
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(seen[0], seen[1]);
    ASSERT_STREQ(seen[0]->name(), name.c_str());
    // Whichever thread added the name, the table grows by exactly one slot.
    ASSERT_EQ(TraceCategoryRegistry::CategoryCount(), count + 1);
  }
}

TEST(TraceCategoryFilterTest, GroupRule) {
  struct Case {
    std::vector<std::string> include;
    std::vector<std::string> forced;
    std::vector<std::string> exclude;
    const char* group;
    bool enabled;
  };
  // Each case gives include, forced and exclude patterns, a category group, and whether the group
  // is expected to be enabled.
  const Case kCases[] = {
      // A disabled-by-default name needs a forced pattern.
      {{"*"}, {}, {}, "disabled-by-default-base", false},
      {{"*"}, {"disabled-by-default-base"}, {}, "disabled-by-default-base", true},
      {{}, {"disabled-by-default-*"}, {}, "disabled-by-default-lifecycles", true},
      // Exclusion needs every name excluded.
      {{}, {}, {"A"}, "A,B", true},
      {{}, {}, {"A", "B"}, "A,B", false},
      {{}, {}, {"*"}, "A", false},
      // No patterns at all: ordinary groups on, disabled-by-default off.
      {{}, {}, {}, "base", true},
      {{}, {}, {}, "disabled-by-default-base", false},
      {{}, {}, {}, "disabled-by-default-base,base", true},
      // Include patterns: a match enables, anything else is off.
      {{"base"}, {}, {}, "base", true},
      {{"base"}, {}, {}, "toplevel", false},
      {{"base"}, {}, {}, "toplevel,base", true},
      {{"to*"}, {}, {}, "toplevel.flow", true},
      {{"base"}, {}, {"base"}, "base", true},
      // Names are trimmed of whitespace.
      {{"toplevel"}, {}, {}, " base ,\ttoplevel\n", true},
      {{}, {}, {"base"}, " base ", false},
      // A backslash makes the star literal.
      {{"a\\*"}, {}, {}, "ab", false},
      {{"a\\*"}, {}, {}, "a*", true},
  };
  for (const Case& c : kCases) {
    TraceCategoryFilter filter;
    filter.include_patterns = c.include;
    filter.forced_patterns = c.forced;
    filter.exclude_patterns = c.exclude;
    EXPECT_EQ(filter.IsCategoryGroupEnabled(c.group), c.enabled) << "\"" << c.group << "\"";
  }
}

TraceConfig IncludeConfig(const std::string& category) {
  TraceConfig config;
  config.category_filter.include_patterns = {category};
  return config;
}

TEST(TraceLogCategoryStateTest, RecordingEnablesMatchingCategoriesAndMetadata) {
  const std::string recorded = UniqueName("recorded");
  const std::string other = UniqueName("other");
  const TraceCategory* before = GetTraceCategory(recorded.c_str());
  const TraceCategory* metadata = GetTraceCategory("__metadata");
  TraceLog* log = TraceLog::GetInstance();
  // The pattern "name*" matches `recorded` itself and the ".later" name made below.
  log->SetEnabledForTesting(IncludeConfig(recorded + "*"), TraceLog::kRecordingMode);
  EXPECT_EQ(before->state(), TraceCategory::kEnabledForRecording);
  // "__metadata" is turned on by recording even though no pattern names it.
  EXPECT_EQ(metadata->state(), TraceCategory::kEnabledForRecording);
  EXPECT_EQ(GetTraceCategory(other.c_str())->state(), 0);
  // A category made while recording gets its state at creation.
  EXPECT_EQ(GetTraceCategory((recorded + ".later").c_str())->state(),
            TraceCategory::kEnabledForRecording);
  log->SetDisabledForTesting(TraceLog::kRecordingMode);
  EXPECT_EQ(before->state(), 0);
  EXPECT_EQ(metadata->state(), 0);
}

TraceEventFilterConfig AllowlistFilter(const std::string& category,
                                       std::initializer_list<const char*> names) {
  TraceEventFilterConfig config;
  config.predicate_name = TraceEventFilterConfig::kEventNameAllowlistPredicate;
  config.category_filter.include_patterns = {category};
  ValueList list;
  for (const char* name : names) list.Append(DynamicValue(name));
  config.arguments.SetList(TraceEventFilterConfig::kEventNameAllowlistArgument, std::move(list));
  return config;
}

bool Accepts(const TraceEventFilter& filter, const char* name) {
  // Makes an event with the given name and no arguments, and returns whether the filter keeps it.
  return filter.FilterTraceEvent(
      TraceEvent(1, 0, 0, 'I', nullptr, name, nullptr, 0, 0, nullptr, 0));
}

TEST(TraceLogCategoryStateTest, FilteringSetsTheFilterBitAndBuildsTheFilter) {
  const std::string first = UniqueName("filtered");
  const std::string second = UniqueName("filtered");
  TraceConfig config;
  config.event_filters.push_back(AllowlistFilter(first, {"kept"}));
  config.event_filters.push_back(AllowlistFilter(second, {"kept", "also"}));
  TraceLog* log = TraceLog::GetInstance();
  log->SetEnabledForTesting(std::move(config), TraceLog::kFilteringMode);
  const TraceCategory* a = GetTraceCategory(first.c_str());
  const TraceCategory* b = GetTraceCategory(second.c_str());
  const TraceCategory* both = GetTraceCategory((first + "," + second).c_str());
  EXPECT_EQ(a->state(), TraceCategory::kEnabledForFiltering);
  // Filter i sets bit i of the mask: the first filter gives 1, the second 2, and a group matching
  // both gives 3.
  EXPECT_EQ(a->filter_mask(), 1u);
  EXPECT_EQ(b->filter_mask(), 2u);
  EXPECT_EQ(both->filter_mask(), 3u);
  EXPECT_EQ(GetTraceCategory(UniqueName("unfiltered").c_str())->state(), 0);

  const auto& filters = GetEventFilterList();
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_TRUE(Accepts(*filters[0], "kept"));
  EXPECT_FALSE(Accepts(*filters[0], "also"));
  // An event with no name is refused even by a list filter.
  EXPECT_FALSE(Accepts(*filters[0], nullptr));
  EXPECT_TRUE(Accepts(*filters[1], "also"));

  log->SetDisabledForTesting(TraceLog::kFilteringMode);
  EXPECT_EQ(a->state(), 0);
  EXPECT_EQ(a->filter_mask(), 0u);
  EXPECT_TRUE(GetEventFilterList().empty());
}

TEST(TraceLogCategoryStateDeathTest, AllowlistFilterWithoutItsListTraps) {
  TraceConfig config;
  TraceEventFilterConfig filter;
  filter.predicate_name = TraceEventFilterConfig::kEventNameAllowlistPredicate;
  config.event_filters.push_back(std::move(filter));
  // A list filter whose list argument is missing traps when the filters are built.
  EXPECT_TRAP(
      TraceLog::GetInstance()->SetEnabledForTesting(std::move(config), TraceLog::kFilteringMode));
}

class RefuseAll : public TraceEventFilter {
 public:
  bool FilterTraceEvent(const TraceEvent&) const override { return false; }
};

std::unique_ptr<TraceEventFilter> MakeRefuseAll(const std::string& predicate) {
  // Returns no filter for any other predicate, which the death test below relies on.
  if (predicate != "refuse_all") return nullptr;
  return std::make_unique<RefuseAll>();
}

TraceConfig OtherPredicateConfig(const char* predicate) {
  TraceConfig config;
  TraceEventFilterConfig filter;
  filter.predicate_name = predicate;
  config.event_filters.push_back(std::move(filter));
  return config;
}

TEST(TraceLogCategoryStateTest, OtherPredicatesComeFromTheFactoryHook) {
  TraceLog* log = TraceLog::GetInstance();
  log->SetFilterFactoryHook(&MakeRefuseAll);
  log->SetEnabledForTesting(OtherPredicateConfig("refuse_all"), TraceLog::kFilteringMode);
  ASSERT_EQ(GetEventFilterList().size(), 1u);
  EXPECT_FALSE(Accepts(*GetEventFilterList()[0], "anything"));
  log->SetDisabledForTesting(TraceLog::kFilteringMode);
  log->SetFilterFactoryHook(nullptr);
}

TEST(TraceLogCategoryStateDeathTest, UnknownPredicateWithoutAFilterTraps) {
  TraceLog* log = TraceLog::GetInstance();
  // Without the hook, a predicate other than the list filter traps.
  EXPECT_TRAP(
      log->SetEnabledForTesting(OtherPredicateConfig("refuse_all"), TraceLog::kFilteringMode));
  // With the hook set, a predicate it returns no filter for also traps.
  EXPECT_TRAP({
    log->SetFilterFactoryHook(&MakeRefuseAll);
    log->SetEnabledForTesting(OtherPredicateConfig("unknown"), TraceLog::kFilteringMode);
  });
}

std::string* g_etw_enabled_name = nullptr;

// Says yes only for the one group name `g_etw_enabled_name` points to.
bool EtwWantsOneName(const char* group) { return *g_etw_enabled_name == group; }

TEST(TraceLogCategoryStateTest, EventTracingBitFollowsTheExport) {
  std::string wanted = UniqueName("exported");
  const TraceCategory* category = GetTraceCategory(wanted.c_str());
  const TraceCategory* other = GetTraceCategory(UniqueName("not.exported").c_str());
  // Without an export every category answers no.
  EXPECT_EQ(category->state(), 0);
  g_etw_enabled_name = &wanted;
  internal::SetEtwCategoryGroupQueryForTesting(&EtwWantsOneName);
  // The states are only read again from the export when UpdateEtwCategoryStates runs.
  TraceLog::GetInstance()->UpdateEtwCategoryStates();
  EXPECT_EQ(category->state(), TraceCategory::kEnabledForEtwExport);
  EXPECT_TRUE(category->is_enabled());
  EXPECT_EQ(other->state(), 0);
  // A new category asks the export when it is made.
  wanted = UniqueName("exported");
  EXPECT_EQ(GetTraceCategory(wanted.c_str())->state(), TraceCategory::kEnabledForEtwExport);
  internal::SetEtwCategoryGroupQueryForTesting(nullptr);
  // Removing the query and updating again turns the bit off.
  TraceLog::GetInstance()->UpdateEtwCategoryStates();
  EXPECT_EQ(category->state(), 0);
  g_etw_enabled_name = nullptr;
}

}  // namespace
}  // namespace base
