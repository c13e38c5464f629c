/*
 * Tests for forced trials and their parameters. Each test that creates trials owns a
 * FieldTrialList on its stack, because only one list may exist and its destructor releases the
 * trials. The parameter associator is never destroyed, so each test uses trial names of its own
 * (PT1 to PT5) to keep stored parameters from reaching other tests. The cases cover parsing trial
 * text, rejecting bad text, one group per name, behaviour with no list, parsing parameter text,
 * active trials refusing parameters, and a second list trapping.
 */
#include "base/feature_list/field_trial.h"

#include <string>

#include "base/feature_list/feature_list.h"
#include "base/feature_list/field_trial_params.h"
#include "base/feature_list/scoped_feature_list.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Adapts UnescapeFeatureValue to the plain function pointer that
// AssociateFieldTrialParamsFromString takes.
std::string Decode(StringSpan text) { return UnescapeFeatureValue(text); }

TEST(FieldTrialTest, TrialsFromText) {
  FieldTrialList trials;
  // A trailing slash is accepted, and without "*" the trial is created but stays inactive.
  EXPECT_TRUE(FieldTrialList::CreateTrialsFromString("T/G/"));
  FieldTrial* const t = FieldTrialList::Find("T");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->forced());
  EXPECT_FALSE(FieldTrialList::IsTrialActive("T"));
  EXPECT_TRUE(FieldTrialList::CreateTrialsFromString("*U/G"));
  EXPECT_TRUE(FieldTrialList::IsTrialActive("U"));
  // Asking for the group name is enough to activate T.
  EXPECT_EQ(t->GetGroupName(), "G");
  EXPECT_TRUE(FieldTrialList::IsTrialActive("T"));
  EXPECT_TRUE(FieldTrialList::CreateTrialsFromString(""));
}

TEST(FieldTrialTest, MalformedTextCreatesNothing) {
  FieldTrialList trials;
  for (const char* text : {"V//", "/G/", "*/G/", "V/G/W", "V/G/*/H", "W/G/V"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(FieldTrialList::CreateTrialsFromString(text));
    EXPECT_EQ(FieldTrialList::Find("V"), nullptr);
  }
  // A later entry that cannot be created stops there; earlier ones stay.
  EXPECT_TRUE(FieldTrialList::CreateTrialsFromString("X/G"));
  // X already exists with group G, so X/H cannot be created. Y, made earlier in the same text, is
  // kept.
  EXPECT_FALSE(FieldTrialList::CreateTrialsFromString("Y/G/X/H"));
  EXPECT_NE(FieldTrialList::Find("Y"), nullptr);
}

TEST(FieldTrialTest, OneTrialPerNameAndGroup) {
  FieldTrialList trials;
  FieldTrial* const first = FieldTrialList::CreateFieldTrial("T", "G");
  ASSERT_NE(first, nullptr);
  // Asking again for the same name and group returns the existing trial.
  EXPECT_EQ(FieldTrialList::CreateFieldTrial("T", "G"), first);
  EXPECT_EQ(FieldTrialList::CreateFieldTrial("T", "H"), nullptr);
  EXPECT_EQ(FieldTrialList::CreateFieldTrial("", "H"), nullptr);
  EXPECT_EQ(FieldTrialList::CreateFieldTrial("T2", ""), nullptr);
}

TEST(FieldTrialTest, NothingWithoutAList) {
  ASSERT_EQ(FieldTrialList::GetInstance(), nullptr);
  EXPECT_EQ(FieldTrialList::CreateFieldTrial("T", "G"), nullptr);
  // With no list the call does nothing and still returns true, so Find sees no trial.
  EXPECT_TRUE(FieldTrialList::CreateTrialsFromString("T/G"));
  EXPECT_EQ(FieldTrialList::Find("T"), nullptr);
}

TEST(FieldTrialTest, ParametersFromText) {
  FieldTrialList trials;
  FieldTrialParamAssociator* const associator = FieldTrialParamAssociator::GetInstance();
  EXPECT_TRUE(AssociateFieldTrialParamsFromString("PT1.G:a/1/b/%2F/a/3", &Decode));
  FieldTrialParams params;
  ASSERT_TRUE(associator->Lookup("PT1", "G", &params));
  // The repeated key a keeps its last value, and %2F decodes to "/".
  EXPECT_EQ(params, (FieldTrialParams{{"a", "3"}, {"b", "/"}}));

  // A repeated pair fails and keeps the first.
  EXPECT_FALSE(AssociateFieldTrialParamsFromString("PT2.G:a/1,PT2.G:a/2", &Decode));
  ASSERT_TRUE(associator->Lookup("PT2", "G", &params));
  EXPECT_EQ(params, (FieldTrialParams{{"a", "1"}}));

  for (const char* bad : {"PT3.G", "PT3:a/1", "PT3.G:a", "PT3.G.H:a/1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AssociateFieldTrialParamsFromString(bad, &Decode));
    EXPECT_FALSE(associator->Lookup("PT3", "G", &params));
  }
  // An empty item part stores an empty map for the pair.
  EXPECT_TRUE(AssociateFieldTrialParamsFromString("PT4.G:", &Decode));
  EXPECT_TRUE(associator->Lookup("PT4", "G", &params));
  EXPECT_TRUE(params.empty());
}

TEST(FieldTrialTest, ActiveTrialsTakeNoParameters) {
  FieldTrialList trials;
  FieldTrial* const trial = FieldTrialList::CreateFieldTrial("PT5", "G");
  trial->Activate();
  // PT5 is already active, so the associator refuses parameters for it.
  EXPECT_FALSE(FieldTrialParamAssociator::GetInstance()->AssociateFieldTrialParams("PT5", "G",
                                                                                   {{"a", "1"}}));
  FieldTrialParams params;
  // No parameters were stored for PT5, so reading them fails even though the trial exists.
  EXPECT_FALSE(FieldTrialParamAssociator::GetInstance()->GetFieldTrialParams(trial, &params));
  EXPECT_FALSE(FieldTrialParamAssociator::GetInstance()->GetFieldTrialParams(nullptr, &params));
}

TEST(FieldTrialDeathTest, SecondListTraps) {
  // The second list fails the constructor's exchange while the first still holds the global.
  EXPECT_TRAP({
    FieldTrialList trials;
    FieldTrialList::CreateFieldTrial("T", "G");
    FieldTrialList second;
  });
}

}  // namespace
}  // namespace base
