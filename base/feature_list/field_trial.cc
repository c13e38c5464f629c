// Forced field trials and the process's list of them.

#include "base/feature_list/field_trial.h"

#include <atomic>
#include <climits>
#include <vector>

#include "base/check.h"
#include "base/strings/string_printf.h"

namespace base {

namespace {

// The process's single list. The constructor sets it with a compare-exchange and the destructor
// clears it, so the static functions see no list outside its lifetime.
std::atomic<FieldTrialList*> g_trial_list{nullptr};

// One parsed "[*]trial/group" entry.
struct TrialState {
  StringSpan trial_name;
  StringSpan group_name;
  bool activate = false;
};

// Walks "trial/group" pairs. Each span points into `text`, so entries are valid only while `text`
// lives. For "*U/G", the first slash is at 2, no second slash gives group_end 4, and the entry is
// "U"/"G" with activation. A trailing slash, as in "T/G/", ends the loop cleanly.
bool ParseFieldTrialsString(StringSpan text, std::vector<TrialState>* entries) {
  size_t position = 0;
  while (position < text.size()) {
    const size_t name_end = text.Find("/", position);
    // A missing slash (as for "W" after "V/G/") or an empty trial name makes the whole text
    // malformed.
    if (name_end == StringSpan::npos || name_end == position) return false;
    size_t group_end = text.Find("/", name_end + 1);
    if (group_end == StringSpan::npos) group_end = text.size();
    if (group_end == name_end + 1) return false;
    TrialState entry;
    entry.trial_name = text.substr(position, name_end - position);
    entry.group_name = text.substr(name_end + 1, group_end - name_end - 1);
    // A lone "*" would leave an empty name, so it is rejected.
    if (entry.trial_name[0] == '*') {
      if (entry.trial_name.size() == 1) return false;
      entry.trial_name = entry.trial_name.substr(1);
      entry.activate = true;
    }
    entries->push_back(entry);
    position = group_end + 1;
  }
  return true;
}

}  // namespace

FieldTrial::FieldTrial(StringSpan trial_name, StringSpan default_group_name)
    : trial_name_(trial_name.data(), trial_name.size()),
      default_group_name_(default_group_name.data(), default_group_name.size()) {}

FieldTrial::~FieldTrial() = default;

void FieldTrial::AddRef() {
  // The count is plain and unlocked, and it traps instead of wrapping.
  CHECK_LT(ref_count_, INT_MAX);
  ++ref_count_;
}

void FieldTrial::Release() {
  CHECK_GT(ref_count_, 0);
  // The count starts at 0 and only Register adds a reference, so the list's Release deletes the
  // trial.
  if (--ref_count_ == 0) delete this;
}

void FieldTrial::FinalizeGroupChoice() {
  if (group_ != -1) return;
  group_ = 0;
  // An empty default group name becomes "0". CreateFieldTrial rejects empty group names, so its
  // trials always keep the given name.
  group_name_ = default_group_name_.empty() ? FormatToString("%d", group_) : default_group_name_;
}

void FieldTrial::Activate() {
  FinalizeGroupChoice();
  // An unregistered trial, or one with no list, only gets its group and never becomes active.
  if (!registered_) return;
  FieldTrialList* const list = g_trial_list.load(std::memory_order_acquire);
  if (list == nullptr) return;
  // active_ is written under the list's lock because IsTrialActive reads it under that lock.
  LockScope scope(list->lock_);
  active_ = true;
}

const std::string& FieldTrial::GetGroupName() {
  Activate();
  return group_name_;
}

FieldTrialList::FieldTrialList() {
  FieldTrialList* expected = nullptr;
  // A second list fails the exchange and traps.
  CHECK(g_trial_list.compare_exchange_strong(expected, this, std::memory_order_acq_rel));
}

FieldTrialList::~FieldTrialList() {
  {
    LockScope scope(lock_);
    for (auto& [name, trial] : registered_) trial->Release();
    registered_.clear();
  }
  // The global is cleared only after every trial is released, so a lookup that sees the list sees
  // its trials.
  g_trial_list.store(nullptr, std::memory_order_release);
}

FieldTrialList* FieldTrialList::GetInstance() {
  return g_trial_list.load(std::memory_order_acquire);
}

FieldTrial* FieldTrialList::Find(StringSpan name) {
  FieldTrialList* const list = GetInstance();
  if (list == nullptr) return nullptr;
  LockScope scope(list->lock_);
  const auto it = list->registered_.find(std::string_view(name.data(), name.size()));
  return it == list->registered_.end() ? nullptr : it->second;
}

void FieldTrialList::Register(FieldTrial* trial) {
  FieldTrialList* const list = GetInstance();
  CHECK(list != nullptr);
  LockScope scope(list->lock_);
  // The name is copied from the trial into the map key, and a duplicate name traps.
  const bool inserted = list->registered_.emplace(trial->trial_name(), trial).second;
  CHECK(inserted);
  trial->AddRef();
  trial->registered_ = true;
}

FieldTrial* FieldTrialList::CreateFieldTrial(StringSpan name, StringSpan group_name) {
  if (name.empty() || group_name.empty() || GetInstance() == nullptr) return nullptr;
  // The existing trial is returned only when its chosen group matches, so a name never holds two
  // groups.
  if (FieldTrial* const existing = Find(name)) {
    const std::string_view wanted(group_name.data(), group_name.size());
    return existing->group_name_ == wanted ? existing : nullptr;
  }
  FieldTrial* const trial = new FieldTrial(name, group_name);
  Register(trial);
  // A new trial's group is chosen at once, so later lookups by name compare against a set
  // group_name_.
  if (!trial->forced_) {
    trial->FinalizeGroupChoice();
    trial->forced_ = true;
  }
  return trial;
}

bool FieldTrialList::CreateTrialsFromString(StringSpan text) {
  // With no list, nothing is created and the call still reports success.
  if (text.empty() || GetInstance() == nullptr) return true;
  std::vector<TrialState> entries;
  // Parsing the whole text first means a malformed text creates no trials. A failure while
  // creating, however, keeps the entries made before it.
  if (!ParseFieldTrialsString(text, &entries)) return false;
  for (const TrialState& entry : entries) {
    FieldTrial* const trial = CreateFieldTrial(entry.trial_name, entry.group_name);
    if (trial == nullptr) return false;
    if (entry.activate) trial->Activate();
  }
  return true;
}

bool FieldTrialList::IsTrialActive(StringSpan name) {
  FieldTrialList* const list = GetInstance();
  if (list == nullptr) return false;
  LockScope scope(list->lock_);
  const auto it = list->registered_.find(std::string_view(name.data(), name.size()));
  return it != list->registered_.end() && it->second->active_;
}

}  // namespace base
