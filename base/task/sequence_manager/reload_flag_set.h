// Flags that posting threads raise and the owning thread consumes.
//
// Each task queue holds one `ReloadFlag` of its sequence manager's
// `ReloadFlagSet`. A post that fills an empty queue raises the flag from any
// thread with one atomic OR; before selecting a task the owning thread runs
// the callbacks of all raised flags, which reload the queues' immediate work
// queues. Flags live 64 to a group, so raising and consuming cost one atomic
// operation per group.

#ifndef BASE_TASK_SEQUENCE_MANAGER_RELOAD_FLAG_SET_H_
#define BASE_TASK_SEQUENCE_MANAGER_RELOAD_FLAG_SET_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/bound_thread_record.h"

namespace base::sequence_manager {

class ReloadFlagSet;

namespace internal {

// 64 flags with their callbacks.
struct ReloadFlagGroup {
  ReloadFlagGroup();
  ReloadFlagGroup(const ReloadFlagGroup&) = delete;
  ReloadFlagGroup& operator=(const ReloadFlagGroup&) = delete;
  ~ReloadFlagGroup();

  static constexpr int kFlagCount = 64;

  // One bit per raised flag; changed from any thread.
  std::atomic<uint64_t> flags{0};
  // One bit per handed-out flag; owning thread only.
  uint64_t allocated = 0;
  std::array<RepeatingClosure, kFlagCount> callbacks;
  // The set's list of groups, newest first; `next` owns the rest.
  ReloadFlagGroup* prev = nullptr;
  std::unique_ptr<ReloadFlagGroup> next;
  // The set's list of groups with a free flag.
  ReloadFlagGroup* free_prev = nullptr;
  ReloadFlagGroup* free_next = nullptr;
};

}  // namespace internal

// One flag of a set; empty when default-constructed or released. Moved,
// never copied.
class ReloadFlag {
 public:
  ReloadFlag() = default;
  ReloadFlag(ReloadFlag&& other) noexcept;
  ReloadFlag& operator=(ReloadFlag&& other) noexcept;
  ReloadFlag(const ReloadFlag&) = delete;
  ReloadFlag& operator=(const ReloadFlag&) = delete;
  // Releases the flag.
  ~ReloadFlag() { Release(); }

  // Raises (true) or lowers (false) the flag; any thread.
  void SetActive(bool active) const;
  // Gives the flag back and destroys its callback; owning thread only. Does
  // nothing on an empty handle.
  void Release();

  bool is_empty() const { return group_ == nullptr; }
  uint64_t mask() const { return mask_; }

 private:
  friend class ReloadFlagSet;

  ReloadFlag(ReloadFlagSet* set, internal::ReloadFlagGroup* group, uint64_t mask)
      : set_(set), group_(group), mask_(mask) {}

  ReloadFlagSet* set_ = nullptr;
  internal::ReloadFlagGroup* group_ = nullptr;
  uint64_t mask_ = 0;
};

class ReloadFlagSet {
 public:
  explicit ReloadFlagSet(RefPtr<BoundThreadRecord> associated_thread);
  ReloadFlagSet(const ReloadFlagSet&) = delete;
  ReloadFlagSet& operator=(const ReloadFlagSet&) = delete;
  // Flags must have been released before; the groups are freed.
  ~ReloadFlagSet();

  // A new flag whose callback is `callback`; owning thread only.
  ReloadFlag RegisterFlag(RepeatingClosure callback);

  // Lowers every raised flag and runs its callback, group by group from the
  // newest, lowest bit first; owning thread only.
  void RunActiveCallbacks() const;

  // The number of groups; for tests.
  int GroupCountForTesting() const;

 private:
  friend class ReloadFlag;

  void ReleaseFlag(internal::ReloadFlagGroup* group, uint64_t mask);
  void PushFreeGroup(internal::ReloadFlagGroup* group);
  void RemoveFreeGroup(internal::ReloadFlagGroup* group);
  void RemoveGroup(internal::ReloadFlagGroup* group);

  RefPtr<BoundThreadRecord> associated_thread_;
  std::unique_ptr<internal::ReloadFlagGroup> groups_;
  internal::ReloadFlagGroup* free_groups_ = nullptr;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_RELOAD_FLAG_SET_H_
