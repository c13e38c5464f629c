/*
 * Tests for the feature list. Process tests run the probe as a child with chosen switch values and
 * compare its three report lines. The other tests cover several parts: entry parsing, which
 * override wins, the cached state words of each list, switching caching off, the globals that
 * scoped lists set for foundation features, and reading parameters of a foundation feature. A
 * death test checks that a query made before any list exists returns the default and then blocks
 * creating a list. Nested ScopedFeatureList objects are expected to restore the outer list's
 * states when they leave scope.
 */
#include "base/feature_list/feature_list.h"

#include <cstdlib>
#include <string>

#include "base/feature_list/field_trial.h"
#include "base/feature_list/field_trial_params.h"
#include "base/feature_list/foundation_features.h"
#include "base/feature_list/scoped_feature_list.h"
#include "base/random/random.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/child_process.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// TestOff and TestOn have opposite defaults, so any test can tell an override from the default
// value.
constinit const Feature kOffFeature("TestOff", FeatureState::kDisabledByDefault);
constinit const Feature kOnFeature("TestOn", FeatureState::kEnabledByDefault);

// The probe's report for the two switch values, with line ends normalised.
std::string RunProbe(const std::wstring& enable, const std::wstring& disable) {
  // The probe is looked for next to the test executable, and its path is quoted so it may contain
  // spaces.
  std::wstring command_line =
      L"\"" + test::CurrentExecutableDirectory() + L"\\feature_list_probe.exe\"";
  // An empty value leaves its switch out entirely, so the probe reads the switch as absent rather
  // than as an empty list.
  if (!enable.empty()) command_line += L" \"--enable-features=" + enable + L"\"";
  if (!disable.empty()) command_line += L" \"--disable-features=" + disable + L"\"";
  // A probe that fails to start or exits with a nonzero code fails the test but still returns its
  // output, which the caller then compares.
  const test::ChildProcessResult result = test::RunChildProcess(command_line);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u);
  return test::OutputWithUnixLineEnds(result);
}

// The probe builds its list once from the switches, and its second InitializeInstance is refused,
// so every case ends with "first=1 second=0".
TEST(FeatureListProcessTest, SwitchesGiveStatesTrialsAndParameters) {
  struct Case {
    const wchar_t* enable;
    const wchar_t* disable;
    const char* a;  // the line of A
    const char* b;  // the line of B
    const char* c;  // the line of C
  };
  // These are the lines for a feature with no trial; x stays empty because it has no trial to read
  // parameters from.
  const char* const kAOff = "A enabled=0 trial=- group=- active=0>0 x=";
  const char* const kAOn = "A enabled=1 trial=- group=- active=0>0 x=";
  const char* const kBOff = "B enabled=0 trial=- group=- active=0>0 x=";
  const char* const kBOn = "B enabled=1 trial=- group=- active=0>0 x=";
  const char* const kCOn = "C enabled=1 trial=- group=- active=0>0 x=";
  const char* const kCOff = "C enabled=0 trial=- group=- active=0>0 x=";
  // In "*A<S,B<S.G:x/1", A keeps its default of disabled but is tied to trial S, and querying it
  // activates S (0>1). B then finds S already active (1>1). A's x is empty because the parameter
  // reader returns "" for a disabled feature.
  const Case kCases[] = {
      // Disabling wins over enabling.
      {L"A", L"A", kAOff, kBOff, kCOn},
      // The first mention counts, even without its study.
      {L"A,A<S", L"", kAOn, kBOff, kCOn},
      // "*" keeps the default; the query activates the attached study.
      {L"*A<S,B<S.G:x/1", L"", "A enabled=0 trial=S group=G active=0>1 x=",
       "B enabled=1 trial=S group=G active=1>1 x=1", kCOn},
      // Blank pieces are ignored.
      {L" A , ,B", L"", kAOn, kBOn, kCOn},
      // Parameters without a study name one after the feature.
      {L"A:x/1", L"", "A enabled=1 trial=StudyA group=GroupA active=0>1 x=1", kBOff, kCOn},
      {L"A<S.G:x/1,B", L"", "A enabled=1 trial=S group=G active=0>1 x=1", kBOn, kCOn},
      // A malformed entry voids the enable switch, not the disable switch.
      {L"A:x:y,B", L"C", kAOff, kBOff, kCOff},
      // A study that does not exist attaches nothing.
      {L"A<S", L"", kAOn, kBOff, kCOn},
      // Escaped separators inside parameters.
      {L"A:x/a%2Cb%3Ac", L"", "A enabled=1 trial=StudyA group=GroupA active=0>1 x=a,b:c", kBOff,
       kCOn},
      // Entries that name no feature are malformed too.
      {L":x/1,B", L"", kAOff, kBOff, kCOn},
      {L".G:x/1,B", L"", kAOff, kBOff, kCOn},
  };
  // The trace names the enable value, so a failing case can be found among the others.
  for (const Case& c : kCases) {
    SCOPED_TRACE(WideToUtf8(c.enable));
    EXPECT_EQ(RunProbe(c.enable, c.disable),
              std::string(c.a) + "\n" + c.b + "\n" + c.c + "\nfirst=1 second=0\n");
  }
}

// When an entry has parameters but no study, names are made from the feature name. For example,
// "*A:x/1" gets study "Study*A" and group "Group*A". "A.G:x/1" keeps its own group G and only the
// study is generated.
TEST(FeatureListTest, EntryParsing) {
  struct Case {
    const char* entry;
    bool ok;
    const char* name;
    const char* study;
    const char* group;
    const char* params;
  };
  const Case kCases[] = {
      {"A", true, "A", "", "", ""},
      {"A<S", true, "A", "S", "", ""},
      {"A<S.G", true, "A", "S", "G", ""},
      {"A:x/1", true, "A", "StudyA", "GroupA", "x/1"},
      {"*A:x/1", true, "*A", "Study*A", "Group*A", "x/1"},
      {"A.G:x/1", true, "A", "StudyA", "G", "x/1"},
      {" A < S . G : x/1 ", true, "A", "S", "G", "x/1"},
      {"A:x:y", false, "", "", "", ""},
      {"A.B.C", false, "", "", "", ""},
      {"A<S<T", false, "", "", "", ""},
      {":x/1", false, "", "", "", ""},
      {".G", false, "", "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entry);
    std::string name, study, group, params;
    ASSERT_EQ(ParseFeatureOverrideEntry(c.entry, &name, &study, &group, &params), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(study, c.study);
    EXPECT_EQ(group, c.group);
    EXPECT_EQ(params, c.params);
  }
  // The second output starts as "kept" to show that a text with no separator returns true and
  // leaves the second output untouched.
  std::string first, second = "kept";
  EXPECT_TRUE(SplitIntoTwo(" a ", ':', &first, &second));
  EXPECT_EQ(first, "a");
  EXPECT_EQ(second, "kept");
  EXPECT_EQ(UnescapeFeatureValue("%2F%5C%2C%3A%2E%25"), "/\\,:.%");
}

// TestOn is registered twice, yet the count is 3, so the second registration is dropped and the
// first one (disable) wins. The "*Test" entry gives the plain name "Test" no override.
TEST(FeatureListTest, OverridesAreSortedAndTheFirstWins) {
  std::unique_ptr<FeatureList> list = FeatureList::CreateForTesting();
  list->RegisterOverride("TestOn", kOverrideDisableFeature, nullptr);
  list->RegisterOverride("TestOff", kOverrideEnableFeature, nullptr);
  list->RegisterOverride("TestOn", kOverrideEnableFeature, nullptr);
  list->RegisterOverride("*Test", kOverrideEnableFeature, nullptr);
  EXPECT_EQ(list->override_count(), 3u);
  EXPECT_EQ(list->GetOverrideState(kOnFeature), kOverrideDisableFeature);
  EXPECT_EQ(list->GetOverrideState(kOffFeature), kOverrideEnableFeature);
  constinit static const Feature kTest("Test", FeatureState::kEnabledByDefault);
  EXPECT_EQ(list->GetOverrideState(kTest), kOverrideUseDefault);
}

// After an enabled query, the cached word is expected to hold 2 in its top byte and the list's
// caching context in its low bits. The context is at least 2.
TEST(FeatureListTest, CachedWordsBelongToTheirList) {
  ScopedFeatureList outer;
  outer.InitWithFeatures({&kOffFeature}, {});
  const uint16_t outer_context = FeatureList::GetInstance()->caching_context();
  EXPECT_GE(outer_context, 2);
  EXPECT_TRUE(FeatureList::IsEnabled(kOffFeature));
  EXPECT_EQ(kOffFeature.cached.load(), (2u << 24) | outer_context);
  {
    ScopedFeatureList inner;
    inner.InitWithFeatures({}, {&kOffFeature});
    EXPECT_FALSE(FeatureList::IsEnabled(kOffFeature));
    // The inner list has its own context, so the outer list's cached word is not reused and the
    // disabled state gives top byte 1.
    EXPECT_EQ(kOffFeature.cached.load() >> 24, 1u);
  }
  // Back under the outer list, the query again answers enabled.
  EXPECT_TRUE(FeatureList::IsEnabled(kOffFeature));
}

TEST(FeatureListTest, CachingCanBeSwitchedOff) {
  // Zeroing the word first means a word left by an earlier test cannot make the final check pass.
  kOnFeature.cached.store(0);
  ScopedFeatureList features;
  features.InitWithFeatures({}, {&kCacheFeatureOverrideState});
  EXPECT_TRUE(FeatureList::IsEnabled(kOnFeature));
  EXPECT_EQ(kOnFeature.cached.load(), 0u);
}

// The asserts require that no earlier list left these globals set. Otherwise the clears checked at
// the end would prove nothing.
TEST(FeatureListTest, FinishingCachesFoundationStates) {
  ASSERT_FALSE(internal::g_use_boringssl_for_rand_bytes.load());
  ASSERT_FALSE(internal::g_use_different_work_queue_capacities.load());
  {
    ScopedFeatureList features;
    features.InitWithFeatures({&kUseBoringSSLForRandBytes, &kDifferentWorkQueueCapacities}, {});
    EXPECT_TRUE(internal::g_use_boringssl_for_rand_bytes.load());
    EXPECT_TRUE(internal::g_use_different_work_queue_capacities.load());
    {
      ScopedFeatureList inner;
      inner.InitWithFeatures({&kDifferentWorkQueueCapacities}, {});
      // The inner list enables only the work-queue feature, so the BoringSSL global is cleared for
      // its lifetime. Leaving the inner scope sets it again.
      EXPECT_FALSE(internal::g_use_boringssl_for_rand_bytes.load());
    }
    EXPECT_TRUE(internal::g_use_boringssl_for_rand_bytes.load());
  }
  EXPECT_FALSE(internal::g_use_boringssl_for_rand_bytes.load());
  EXPECT_FALSE(internal::g_use_different_work_queue_capacities.load());
}

TEST(FeatureListTest, StackCapacityParameterThroughTheWorkQueuePath) {
  struct Case {
    const char* value;
    int32_t expected;
  };
  // A value that is not a number, such as "x", and an empty value both fall back to the default of
  // 8. "12" parses as 12.
  for (const Case& c : {Case{"x", 8}, Case{"12", 12}, Case{"", 8}}) {
    SCOPED_TRACE(c.value);
    ScopedFeatureList features;
    features.InitAndEnableFeatureWithParameters(kDifferentWorkQueueCapacities,
                                                {{kStackCapacityParam, c.value}});
    EXPECT_TRUE(internal::g_use_different_work_queue_capacities.load());
    EXPECT_EQ(GetFeatureParamAsInt(kDifferentWorkQueueCapacities, kStackCapacityParam, 8),
              c.expected);
  }
  // The same feature is both enabled with a parameter and disabled. Disabling wins, so the
  // parameter reads as "".
  ScopedFeatureList disabled;
  disabled.InitFromCommandLine("DifferentWorkQueueCapacities:StackCapacity/12",
                               "DifferentWorkQueueCapacities");
  EXPECT_EQ(GetFeatureParamValue(kDifferentWorkQueueCapacities, kStackCapacityParam), "");
}

// If the early query did not return the defaults, the child would exit with code 1 instead of
// trapping, and the expectation would fail.
TEST(FeatureListDeathTest, EarlyQueryReturnsTheDefaultAndTrapsTheList) {
  EXPECT_TRAP({
    FeatureList::RestoreInstanceForTesting(nullptr);
    FeatureList::ClearEarlyAccessForTesting();
    if (!FeatureList::IsEnabled(kOnFeature) || FeatureList::IsEnabled(kOffFeature)) std::exit(1);
    FeatureList::InitializeInstance("", "");
  });
}

}  // namespace
}  // namespace base
