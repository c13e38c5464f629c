// The node of intrusive doubly linked lists.
//
// A type that sits on a list embeds a `ListLink`; the list itself is a head
// node owned by the code that uses it, made into an empty circular list with
// `InitAsListHead`. The node knows nothing of its owner or its list.
//
//   ListLink head;
//   head.InitAsListHead();
//   item.link.InsertBefore(&head);  // Appends at the back.
//   item.link.RemoveFromList();

#ifndef BASE_CONTAINERS_LIST_LINK_H_
#define BASE_CONTAINERS_LIST_LINK_H_

#include "base/check.h"

namespace base {

class ListLink {
 public:
  ListLink() = default;
  // Links are addresses of other nodes: a copy would corrupt both lists.
  ListLink(const ListLink&) = delete;
  ListLink& operator=(const ListLink&) = delete;
  ~ListLink() = default;

  ListLink* previous() const { return previous_; }
  ListLink* next() const { return next_; }
  bool IsLinked() const { return previous_ != nullptr || next_ != nullptr; }

  // Makes this unlinked node the head of an empty list: both links point at
  // itself.
  void InitAsListHead() {
    CHECK(!IsLinked());
    previous_ = this;
    next_ = this;
  }

  // Links this node just before `other`, which must be on a list (or be a
  // list head). Traps when this node is already linked.
  void InsertBefore(ListLink* other) {
    CHECK(!IsLinked());
    CHECK(other->previous_ != nullptr);
    next_ = other;
    previous_ = other->previous_;
    other->previous_->next_ = this;
    other->previous_ = this;
  }

  // Unlinks this node from its list and clears both links. Traps when the
  // node is not linked.
  void RemoveFromList() {
    CHECK(previous_ != nullptr && next_ != nullptr);
    previous_->next_ = next_;
    next_->previous_ = previous_;
    previous_ = nullptr;
    next_ = nullptr;
  }

 private:
  ListLink* previous_ = nullptr;
  ListLink* next_ = nullptr;
};

}  // namespace base

#endif  // BASE_CONTAINERS_LIST_LINK_H_
