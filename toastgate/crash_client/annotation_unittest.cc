/*
 * Tests annotations and their process list: string values are cut at the buffer's capacity, the
 * list exists only once registered, an annotation joins it on its first set after registration,
 * and entries keep first-set order with no duplicates.
 */
#include "toastgate/crash_client/annotation.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace crash_client {
namespace {

// The names of the list's annotations, in list order.
std::vector<std::string> ListedNames() {
  std::vector<std::string> names;
  const AnnotationList* const list = AnnotationList::Get();
  if (list == nullptr) return names;
  // Walks from the first entry through next() until it returns null.
  for (const Annotation* a = list->first(); a != nullptr; a = a->next()) names.push_back(a->name());
  return names;
}

std::string ValueOf(const Annotation& annotation) {
  // Uses size() rather than a terminator: the buffer holds exactly size bytes of value.
  return std::string(static_cast<const char*>(annotation.value()), annotation.size());
}

TEST(AnnotationTest, StringValuesAreCutAtTheCapacity) {
  StringAnnotation<8> annotation("cut");
  EXPECT_EQ(annotation.type(), Annotation::Type::kString);
  EXPECT_EQ(annotation.size(), 0u);
  annotation.Set("abc");
  EXPECT_EQ(ValueOf(annotation), "abc");
  annotation.Set("0123456789");
  // Ten characters into an 8-byte buffer keep the first eight, "01234567".
  EXPECT_EQ(ValueOf(annotation), "01234567");
  annotation.Clear();
  EXPECT_EQ(annotation.size(), 0u);
}

// Each exit code names the check that failed: 1 a list existed before Register, 2 Register or Get
// disagree, 3 a set made before registration was listed, 4 the set after registration did not list
// the annotation.
TEST(AnnotationTest, AnnotationsSetBeforeTheListExistsJoinItOnTheirNextSet) {
  // A fresh process, whatever ran before in this one.
  EXPECT_EXIT(
      {
        static StringAnnotation<8> early("early");
        early.Set("x");
        if (AnnotationList::Get() != nullptr) std::exit(1);
        AnnotationList* const list = AnnotationList::Register();
        if (list != AnnotationList::Get() || list != AnnotationList::Register()) std::exit(2);
        if (!list->empty()) std::exit(3);
        early.Set("y");
        std::exit(ListedNames() == std::vector<std::string>{"early"} ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

TEST(AnnotationTest, TheListKeepsFirstSetOrderAndEachAnnotationOnce) {
  // The list may already exist from other tests and hold their annotations, hence the "order."
  // filter below.
  AnnotationList::Register();
  static StringAnnotation<8> first("order.first");
  static StringAnnotation<8> second("order.second");
  static StringAnnotation<8> never("order.never");
  // second is set before first, so it leads; its second set and first's Clear add nothing, and
  // never is never set, so it stays off the list.
  second.Set("2");
  first.Set("1");
  second.Set("22");
  first.Clear();
  std::vector<std::string> ours;
  for (const std::string& name : ListedNames()) {
    if (name.rfind("order.", 0) == 0) ours.push_back(name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"order.second", "order.first"}));
}

}  // namespace
}  // namespace crash_client
