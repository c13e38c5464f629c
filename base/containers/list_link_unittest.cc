#include "base/containers/list_link.h"

#include <cstddef>
#include <vector>

#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

struct Item {
  explicit Item(int id) : id(id) {}
  ListLink link;
  int id;
};

Item* ItemOf(ListLink* link) {
  return reinterpret_cast<Item*>(reinterpret_cast<char*>(link) - offsetof(Item, link));
}

// The ids from the head forwards, checked against the walk backwards.
std::vector<int> Ids(ListLink* head) {
  std::vector<int> forward;
  for (ListLink* link = head->next(); link != head; link = link->next()) {
    forward.push_back(ItemOf(link)->id);
  }
  std::vector<int> backward;
  for (ListLink* link = head->previous(); link != head; link = link->previous()) {
    backward.insert(backward.begin(), ItemOf(link)->id);
  }
  EXPECT_EQ(forward, backward);
  return forward;
}

TEST(ListLinkTest, InsertAndRemove) {
  ListLink head;
  EXPECT_FALSE(head.IsLinked());
  head.InitAsListHead();
  EXPECT_EQ(&head, head.next());
  EXPECT_EQ(&head, head.previous());

  Item a(1), b(2), c(3);
  a.link.InsertBefore(&head);  // Before the head is at the back.
  c.link.InsertBefore(&head);
  b.link.InsertBefore(&c.link);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), Ids(&head));

  b.link.RemoveFromList();
  EXPECT_FALSE(b.link.IsLinked());
  EXPECT_EQ(nullptr, b.link.next());
  EXPECT_EQ(nullptr, b.link.previous());
  EXPECT_EQ((std::vector<int>{1, 3}), Ids(&head));

  b.link.InsertBefore(&a.link);  // A removed node can be linked again.
  EXPECT_EQ((std::vector<int>{2, 1, 3}), Ids(&head));

  a.link.RemoveFromList();
  b.link.RemoveFromList();
  c.link.RemoveFromList();
  EXPECT_EQ(&head, head.next());
  EXPECT_EQ(&head, head.previous());
}

TEST(ListLinkDeathTest, MisuseTraps) {
  ListLink head;
  head.InitAsListHead();
  Item a(1), b(2);
  a.link.InsertBefore(&head);
  EXPECT_TRAP(a.link.InsertBefore(&head));    // Already linked.
  EXPECT_TRAP(b.link.InsertBefore(&b.link));  // Not on any list.
  EXPECT_TRAP(b.link.RemoveFromList());       // Not linked.
  EXPECT_TRAP(head.InitAsListHead());         // Already a list.
}

}  // namespace
}  // namespace base
