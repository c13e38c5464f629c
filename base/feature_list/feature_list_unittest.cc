#include "base/feature_list/feature_list.h"

#include <cstdlib>
#include <utility>

#include "base/feature_list/foundation_features.h"
#include "base/feature_list/scoped_feature_list.h"
#include "base/process/process_command_line.h"
#include "base/random/random.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constinit const Feature kOffFeature("TestOff", FeatureState::kDisabledByDefault);
constinit const Feature kOnFeature("TestOn", FeatureState::kEnabledByDefault);
constinit const Feature kOtherFeature("TestOther", FeatureState::kDisabledByDefault);

// Uninstalls the process's list for the test and puts it back afterwards.
class NoFeatureList {
 public:
  NoFeatureList() : saved_(FeatureList::ClearInstanceForTesting()) {}
  ~NoFeatureList() {
    FeatureList::ClearInstanceForTesting();
    if (saved_) FeatureList::SetInstance(std::move(saved_));
  }

 private:
  std::unique_ptr<FeatureList> saved_;
};

TEST(FeatureListTest, DefaultsWithoutList) {
  NoFeatureList none;
  EXPECT_FALSE(FeatureList::IsEnabled(kOffFeature));
  EXPECT_TRUE(FeatureList::IsEnabled(kOnFeature));
  EXPECT_EQ(GetFeatureParamAsInt(kOffFeature, "p", 17), 17);
}

TEST(FeatureListTest, SwitchesOverrideDefaults) {
  ScopedFeatureList features;
  features.InitFromCommandLine(" TestOff , ,TestOther<Trial.Group", "TestOn,TestOther,Unknown");
  EXPECT_TRUE(FeatureList::IsEnabled(kOffFeature));
  EXPECT_FALSE(FeatureList::IsEnabled(kOnFeature));
  // Named in both lists: stays disabled.
  EXPECT_FALSE(FeatureList::IsEnabled(kOtherFeature));
  // Asked again, the cached answer is the same.
  EXPECT_TRUE(FeatureList::IsEnabled(kOffFeature));
  EXPECT_FALSE(FeatureList::IsEnabled(kOnFeature));
}

TEST(FeatureListTest, NestedScopesReplaceAndRestoreAnswers) {
  ScopedFeatureList outer;
  outer.InitWithFeatures({&kOffFeature}, {&kOnFeature});
  EXPECT_TRUE(FeatureList::IsEnabled(kOffFeature));
  {
    ScopedFeatureList inner;
    inner.InitWithFeatures({}, {&kOffFeature});
    // A cached answer of the outer list must not leak into the inner one.
    EXPECT_FALSE(FeatureList::IsEnabled(kOffFeature));
    EXPECT_TRUE(FeatureList::IsEnabled(kOnFeature));
  }
  EXPECT_TRUE(FeatureList::IsEnabled(kOffFeature));
  EXPECT_FALSE(FeatureList::IsEnabled(kOnFeature));
}

TEST(FeatureListTest, ParamsAsInt) {
  ScopedFeatureList features;
  features.InitFromCommandLine(
      "TestOff:n/12/neg/-3/word/x/partial/4y/empty//big/9999999999/"
      "esc%2Fkey/5",
      "");
  struct Case {
    const char* name;
    int expected;
  };
  const Case cases[] = {
      {"n", 12},     {"neg", -3}, {"word", 99},   {"partial", 99},
      {"empty", 99}, {"big", 99}, {"absent", 99}, {"esc/key", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetFeatureParamAsInt(kOffFeature, c.name, 99), c.expected) << c.name;
  }
  // Parameters belong to the enabled feature only.
  EXPECT_EQ(GetFeatureParamAsInt(kOtherFeature, "n", 99), 99);
}

TEST(FeatureListTest, OddParamListIsIgnoredButFeatureEnabled) {
  ScopedFeatureList features;
  features.InitFromCommandLine("TestOff:a/1/b", "");
  EXPECT_TRUE(FeatureList::IsEnabled(kOffFeature));
  EXPECT_EQ(GetFeatureParamAsInt(kOffFeature, "a", 0), 0);
}

TEST(FeatureListTest, ParamsGivenByTests) {
  ScopedFeatureList features;
  features.InitAndEnableFeatureWithParameters(kDifferentWorkQueueCapacities,
                                              {{kStackCapacityParam, "24"}});
  EXPECT_EQ(GetFeatureParamAsInt(kDifferentWorkQueueCapacities, kStackCapacityParam, 0), 24);
}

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
      EXPECT_FALSE(internal::g_use_boringssl_for_rand_bytes.load());
    }
    EXPECT_TRUE(internal::g_use_boringssl_for_rand_bytes.load());
  }
  EXPECT_FALSE(internal::g_use_boringssl_for_rand_bytes.load());
  EXPECT_FALSE(internal::g_use_different_work_queue_capacities.load());
  EXPECT_FALSE(CacheRandBytesFeatureState());
  EXPECT_FALSE(CacheWorkQueueCapacityFeatureState());
}

// In a child: the process command line with feature switches added, then the
// list start-up creates from it. Exits with a bit per answer.
int FeatureBitsFromCommandLine() {
  ProcessCommandLine::Init();
  ProcessCommandLine* command_line = ProcessCommandLine::ForCurrentProcess();
  command_line->AppendSwitch("enable-features", L"UseBoringSSLForRandBytes,DelayFirstWorkerWake");
  command_line->AppendSwitch("disable-features", L"DelayFirstWorkerWake");
  FeatureList::ClearInstanceForTesting();
  int bits = 0;
  if (FeatureList::InitInstanceFromCommandLine()) bits |= 1;
  if (internal::g_use_boringssl_for_rand_bytes.load()) bits |= 2;
  if (FeatureList::IsEnabled(kDelayFirstWorkerWake)) bits |= 4;
  if (!FeatureList::InitInstanceFromCommandLine()) bits |= 8;
  return bits;
}

TEST(FeatureListTest, StartUpListComesFromSwitches) {
  EXPECT_EXIT_CODE(std::exit(FeatureBitsFromCommandLine()), 1u | 2u | 8u);
}

}  // namespace
}  // namespace base
