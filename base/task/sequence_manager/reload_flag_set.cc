/*
 * Hands out bits of 64-bit groups as flags and runs the callbacks of raised flags. Registration
 * takes the lowest clear bit of the group heading a free list, making a new group when none has
 * room; release gives the bit back, returns a full group to that list and frees a group left
 * empty. Posting threads touch only a group's atomic flags word; allocation, callbacks and both
 * lists stay on the owning thread.
 */
#include "base/task/sequence_manager/reload_flag_set.h"

#include <bit>
#include <utility>

#include "base/check.h"

namespace base::sequence_manager {

namespace internal {

ReloadFlagGroup::ReloadFlagGroup() = default;

ReloadFlagGroup::~ReloadFlagGroup() {
  // Unlink the chain one group at a time rather than recursively.
  std::unique_ptr<ReloadFlagGroup> rest = std::move(next);
  while (rest) rest = std::move(rest->next);
}

}  // namespace internal

using internal::ReloadFlagGroup;

ReloadFlag::ReloadFlag(ReloadFlag&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)),
      group_(std::exchange(other.group_, nullptr)),
      mask_(std::exchange(other.mask_, 0)) {}

ReloadFlag& ReloadFlag::operator=(ReloadFlag&& other) noexcept {
  if (this != &other) {
    Release();
    set_ = std::exchange(other.set_, nullptr);
    group_ = std::exchange(other.group_, nullptr);
    mask_ = std::exchange(other.mask_, 0);
  }
  return *this;
}

void ReloadFlag::SetActive(bool active) const {
  CHECK(group_ != nullptr);
  // Release on raising, so that the owning thread sees the queued task once
  // it sees the flag.
  if (active) {
    group_->flags.fetch_or(mask_, std::memory_order_release);
  } else {
    group_->flags.fetch_and(~mask_, std::memory_order_relaxed);
  }
}

void ReloadFlag::Release() {
  if (group_ == nullptr) return;
  set_->ReleaseFlag(std::exchange(group_, nullptr), mask_);
  set_ = nullptr;
  mask_ = 0;
}

ReloadFlagSet::ReloadFlagSet(RefPtr<BoundThreadRecord> associated_thread)
    : associated_thread_(std::move(associated_thread)) {}

ReloadFlagSet::~ReloadFlagSet() = default;

ReloadFlag ReloadFlagSet::RegisterFlag(RepeatingClosure callback) {
  ReloadFlagGroup* group = free_groups_;
  if (group == nullptr) {
    auto fresh = std::make_unique<ReloadFlagGroup>();
    group = fresh.get();
    if (groups_) groups_->prev = group;
    fresh->next = std::move(groups_);
    groups_ = std::move(fresh);
    PushFreeGroup(group);
  }
  // This picks the lowest clear bit: with allocated 0b0111 the bit is 3 and the mask 8.
  const int bit = std::countr_one(group->allocated);
  const uint64_t mask = uint64_t{1} << bit;
  group->callbacks[bit] = std::move(callback);
  group->allocated |= mask;
  // A full group leaves the free list, so the next registration looks elsewhere.
  if (group->allocated == ~uint64_t{0}) RemoveFreeGroup(group);
  return ReloadFlag(this, group, mask);
}

void ReloadFlagSet::RunActiveCallbacks() const {
  for (ReloadFlagGroup* group = groups_.get(); group != nullptr; group = group->next.get()) {
    // Reading and clearing in one step keeps any later raise for the next run; acquire pairs with
    // the release in SetActive.
    uint64_t active = group->flags.exchange(0, std::memory_order_acquire);
    while (active != 0) {
      const int bit = std::countr_zero(active);
      // Clears the lowest set bit: 0b101 runs bit 0, then 0b100 runs bit 2.
      active &= active - 1;
      group->callbacks[bit].Run();
    }
  }
}

int ReloadFlagSet::GroupCountForTesting() const {
  int count = 0;
  for (ReloadFlagGroup* group = groups_.get(); group != nullptr; group = group->next.get()) {
    ++count;
  }
  return count;
}

void ReloadFlagSet::ReleaseFlag(ReloadFlagGroup* group, uint64_t mask) {
  // Drops a pending raise, so a released flag never runs its callback.
  group->flags.fetch_and(~mask, std::memory_order_relaxed);
  // Checked before the bit is cleared, since a group that was full until now is not on the free
  // list.
  if (group->allocated == ~uint64_t{0}) PushFreeGroup(group);
  group->callbacks[std::countr_zero(mask)].Reset();
  group->allocated &= ~mask;
  if (group->allocated != 0) return;
  RemoveFreeGroup(group);
  RemoveGroup(group);
}

void ReloadFlagSet::PushFreeGroup(ReloadFlagGroup* group) {
  group->free_prev = nullptr;
  group->free_next = free_groups_;
  if (free_groups_ != nullptr) free_groups_->free_prev = group;
  free_groups_ = group;
}

void ReloadFlagSet::RemoveFreeGroup(ReloadFlagGroup* group) {
  if (group->free_prev != nullptr) {
    group->free_prev->free_next = group->free_next;
  } else {
    free_groups_ = group->free_next;
  }
  if (group->free_next != nullptr) group->free_next->free_prev = group->free_prev;
  group->free_prev = nullptr;
  group->free_next = nullptr;
}

void ReloadFlagSet::RemoveGroup(ReloadFlagGroup* group) {
  // The unique_ptr that owns the group: its predecessor's next, or the list head for the newest
  // group.
  std::unique_ptr<ReloadFlagGroup>& owner = group->prev != nullptr ? group->prev->next : groups_;
  std::unique_ptr<ReloadFlagGroup> doomed = std::move(owner);
  // Taking the group's next first leaves it nothing to destroy when doomed goes out of scope.
  owner = std::move(doomed->next);
  if (owner) owner->prev = group->prev;
}

}  // namespace base::sequence_manager
