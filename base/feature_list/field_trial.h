// Field trials: named studies with one chosen group.
//
// Every trial of this system is forced: the feature list creates trials from
// the parameter part of "enable-features" entries, with their group already
// chosen. A trial becomes active at creation ("*" entries) or on first use.
// One `FieldTrialList` per process registers the trials by name.

#ifndef BASE_FEATURE_LIST_FIELD_TRIAL_H_
#define BASE_FEATURE_LIST_FIELD_TRIAL_H_

#include <cstdint>
#include <map>
#include <string>

#include "base/strings/string_span.h"
#include "base/synchronization/lock.h"

namespace base {

class FieldTrial {
 public:
  FieldTrial(const FieldTrial&) = delete;
  FieldTrial& operator=(const FieldTrial&) = delete;

  // A plain count: trials are created on one thread and only the list
  // releases them. Traps on overflow and on a release at zero.
  void AddRef();
  void Release();

  // Finalises the group and, for a registered trial, marks it active.
  // Idempotent.
  void Activate();
  // The group's name; activates the trial.
  const std::string& GetGroupName();

  const std::string& trial_name() const { return trial_name_; }
  bool forced() const { return forced_; }

 private:
  friend class FieldTrialList;

  FieldTrial(StringSpan trial_name, StringSpan default_group_name);
  ~FieldTrial();

  // Picks the group when it is not chosen yet: the only group there is.
  void FinalizeGroupChoice();

  int32_t ref_count_ = 0;
  const std::string trial_name_;
  const std::string default_group_name_;
  // -1 until the group is chosen, then 0.
  int32_t group_ = -1;
  std::string group_name_;
  bool forced_ = false;
  // Guarded by the list's lock.
  bool active_ = false;
  bool registered_ = false;
};

class FieldTrialList {
 public:
  // Becomes the process's list; there must be none.
  FieldTrialList();
  FieldTrialList(const FieldTrialList&) = delete;
  FieldTrialList& operator=(const FieldTrialList&) = delete;
  // Drops the list's reference on every trial and stops being the process's
  // list.
  ~FieldTrialList();

  static FieldTrialList* GetInstance();

  // The trial named `name`, or null (also when no list exists).
  static FieldTrial* Find(StringSpan name);
  // The forced trial `name` with group `group_name`: an existing trial when
  // its group matches, a new one when there is none; null for empty names,
  // another group or no list.
  static FieldTrial* CreateFieldTrial(StringSpan name, StringSpan group_name);
  // Creates the trials of "[*]trial/group/[*]trial/group[/]" ("*" activates
  // at once). The whole text is parsed before any trial is created; false
  // when it is malformed or a trial cannot be created.
  static bool CreateTrialsFromString(StringSpan text);
  static bool IsTrialActive(StringSpan name);

 private:
  friend class FieldTrial;

  // Takes a reference on `trial` and enters it; a second trial of the same
  // name is a broken invariant.
  static void Register(FieldTrial* trial);

  Lock lock_;
  std::map<std::string, FieldTrial*, std::less<>> registered_;
};

}  // namespace base

#endif  // BASE_FEATURE_LIST_FIELD_TRIAL_H_
