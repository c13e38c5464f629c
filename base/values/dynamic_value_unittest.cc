/*
 * Exercises the dynamic value type and its containers through their public behaviour. DynamicValue
 * holds one payload of eight kinds. ValueDict keeps unique keys sorted bytewise and resolves
 * dotted paths segment by segment. ValueList keeps insertion order. ValueView reads a value or a
 * bare container in place. Accessors and path lookups that meet the wrong kind, and list indexes
 * past the end, are expected to trap rather than return a default.
 */
#include "base/values/dynamic_value.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Type = DynamicValue::Type;

// Collects the keys in iteration order, so comparing the result with a sorted vector checks the
// dictionary's ordering.
std::vector<std::string> KeysOf(const ValueDict& dict) {
  std::vector<std::string> keys;
  for (const ValueDict::Entry& entry : dict) keys.push_back(entry.key);
  return keys;
}

// The numeric value of each kind is pinned from 0 for none to 7 for list, so code that stores or
// compares these numbers keeps working only while this order is unchanged.
TEST(DynamicValueTest, KindNumbersAreFixed) {
  EXPECT_EQ(0, static_cast<int>(DynamicValue().type()));
  EXPECT_EQ(1, static_cast<int>(DynamicValue(true).type()));
  EXPECT_EQ(2, static_cast<int>(DynamicValue(5).type()));
  EXPECT_EQ(3, static_cast<int>(DynamicValue(0.5).type()));
  EXPECT_EQ(4, static_cast<int>(DynamicValue("text").type()));
  EXPECT_EQ(5, static_cast<int>(DynamicValue(BinaryBlob{1, 2}).type()));
  EXPECT_EQ(6, static_cast<int>(DynamicValue(ValueDict()).type()));
  EXPECT_EQ(7, static_cast<int>(DynamicValue(ValueList()).type()));
}

// The smallest int32 and a string with an embedded NUL both come back whole, so the payload is
// neither clamped nor cut at the first zero byte.
TEST(DynamicValueTest, ConstructorsKeepTheirPayload) {
  EXPECT_TRUE(DynamicValue(true).GetBool());
  EXPECT_EQ(std::numeric_limits<int32_t>::min(),
            DynamicValue(std::numeric_limits<int32_t>::min()).GetInt());
  EXPECT_EQ(-2.25, DynamicValue(-2.25).GetDouble());
  EXPECT_EQ("span", DynamicValue(StringSpan("span")).GetString());
  std::string owned("owned");
  EXPECT_EQ("owned", DynamicValue(owned).GetString());  // Copied from a span.
  EXPECT_EQ("owned", owned);
  // Built with an explicit length of 3, so the stored string must keep all three bytes, including
  // the NUL in the middle.
  EXPECT_EQ(std::string("a\0b", 3), DynamicValue(std::string("a\0b", 3)).GetString());
  EXPECT_EQ((BinaryBlob{0, 255}), DynamicValue(BinaryBlob{0, 255}).GetBlob());
}

// Constructing from a kind alone gives that kind's zero payload: false, 0, 0.0, or an empty
// string, blob, dictionary or list.
TEST(DynamicValueTest, TypeConstructorGivesEmptyPayload) {
  EXPECT_FALSE(DynamicValue(Type::kBoolean).GetBool());
  EXPECT_EQ(0, DynamicValue(Type::kInteger).GetInt());
  EXPECT_EQ(0.0, DynamicValue(Type::kDouble).GetDouble());
  EXPECT_TRUE(DynamicValue(Type::kString).GetString().empty());
  EXPECT_TRUE(DynamicValue(Type::kBinary).GetBlob().empty());
  EXPECT_TRUE(DynamicValue(Type::kDictionary).GetDict().empty());
  EXPECT_TRUE(DynamicValue(Type::kList).GetList().empty());
  EXPECT_TRUE(DynamicValue(Type::kNone).is_none());
}

// NaN and both infinities are stored as 0.0, whether they go through the constructor or through
// ValueDict::SetDouble.
TEST(DynamicValueTest, NonFiniteDoublesBecomeZero) {
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(0.0, DynamicValue(bad).GetDouble());
    ValueDict dict;
    EXPECT_EQ(0.0, dict.SetDouble("d", bad)->GetDouble());
  }
  // The largest finite double is kept unchanged, so only non-finite values are replaced.
  EXPECT_EQ(std::numeric_limits<double>::max(),
            DynamicValue(std::numeric_limits<double>::max()).GetDouble());
}

// Moving a string, blob, dictionary or list leaves the source empty but still readable as its
// kind, while a moved integer keeps its value in the source.
TEST(DynamicValueTest, MoveEmptiesContainersAndCopiesScalars) {
  DynamicValue text(std::string(100, 'x'));
  DynamicValue moved_text(std::move(text));
  EXPECT_EQ(std::string(100, 'x'), moved_text.GetString());
  EXPECT_TRUE(text.GetString().empty());  // NOLINT(bugprone-use-after-move)

  DynamicValue blob(BinaryBlob{1, 2, 3});
  DynamicValue moved_blob;
  moved_blob = std::move(blob);
  EXPECT_EQ(3u, moved_blob.GetBlob().size());
  EXPECT_TRUE(blob.GetBlob().empty());  // NOLINT(bugprone-use-after-move)

  ValueDict dict;
  dict.SetInt("a", 1);
  DynamicValue dict_value(std::move(dict));
  EXPECT_TRUE(dict.empty());  // NOLINT(bugprone-use-after-move)
  DynamicValue moved_dict(std::move(dict_value));
  EXPECT_EQ(1u, moved_dict.GetDict().size());
  EXPECT_TRUE(dict_value.GetDict().empty());  // NOLINT(bugprone-use-after-move)

  ValueList list;
  list.Append(DynamicValue(1));
  DynamicValue list_value(std::move(list));
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move)
  DynamicValue moved_list(std::move(list_value));
  EXPECT_EQ(1u, moved_list.GetList().size());
  EXPECT_TRUE(list_value.GetList().empty());  // NOLINT(bugprone-use-after-move)

  DynamicValue number(7);
  DynamicValue moved_number(std::move(number));
  // A scalar is copied on move, so the moved-from value still reads 7.
  EXPECT_EQ(7, number.GetInt());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(7, moved_number.GetInt());
}

// Move-assigns a value from an element of its own list; the dictionary must be taken out before
// the old list payload is dropped, and the test expects its leaf to survive.
TEST(DynamicValueTest, MoveAssignFromOwnChild) {
  ValueDict inner;
  inner.SetString("leaf", "kept");
  ValueList list;
  list.AppendDict(std::move(inner));
  DynamicValue value(std::move(list));

  value = std::move(value.GetList()[0]);

  ASSERT_TRUE(value.is_dict());
  ASSERT_NE(nullptr, value.GetDict().FindString("leaf"));
  EXPECT_EQ("kept", *value.GetDict().FindString("leaf"));
}

// No accessor converts between kinds: a double is not readable as an int, and none is not readable
// as false.
TEST(DynamicValueTest, AccessorsTrapOnWrongKind) {
  EXPECT_TRAP(DynamicValue(1).GetString());
  EXPECT_TRAP(DynamicValue(ValueDict()).GetList());
  EXPECT_TRAP(DynamicValue().GetBool());
  EXPECT_TRAP(DynamicValue(1.0).GetInt());
}

// Keys come back in byte order, with "ab" between "a" and "b". Setting an existing key replaces
// the value in place, so the size stays 3 and the returned pointer equals what Find gives.
TEST(ValueDictTest, KeysStaySortedAndUnique) {
  ValueDict dict;
  dict.SetInt("b", 1);
  dict.SetInt("a", 2);
  dict.SetInt("ab", 3);
  EXPECT_EQ((std::vector<std::string>{"a", "ab", "b"}), KeysOf(dict));

  DynamicValue* replaced = dict.SetString("ab", "second");
  EXPECT_EQ(3u, dict.size());
  EXPECT_EQ(replaced, dict.Find("ab"));
  EXPECT_EQ("second", replaced->GetString());
}

TEST(ValueDictTest, KeysCompareAsUnsignedBytes) {
  ValueDict dict;
  const std::string with_nul("a\0b", 3);
  for (const std::string& key : {std::string("\xC3\xA9"), std::string("z"), with_nul,
                                 std::string("a"), std::string(""), std::string("A")}) {
    dict.SetBool(key, true);
  }
  // 0xC3 is above 'z' as an unsigned byte; a prefix sorts before its
  // extensions, and the NUL inside a key is an ordinary byte.
  EXPECT_EQ((std::vector<std::string>{"", "A", "a", with_nul, "z", "\xC3\xA9"}), KeysOf(dict));
  // Lookup uses the whole key with its length, so "a" and the three-byte key with a NUL are two
  // distinct entries.
  EXPECT_NE(nullptr, dict.Find(with_nul));
  EXPECT_NE(dict.Find("a"), dict.Find(with_nul));
}

// Each typed setter returns a pointer to the value it stored. Nine distinct keys give a size of 9.
TEST(ValueDictTest, SettersStoreTheMatchingKind) {
  ValueDict dict;
  std::string moved_text("moved");
  ValueDict child;
  child.SetInt("x", 1);
  ValueList list;
  list.Append(DynamicValue(true));

  EXPECT_TRUE(dict.SetBool("bool", true)->GetBool());
  EXPECT_EQ(-4, dict.SetInt("int", -4)->GetInt());
  EXPECT_EQ(1.5, dict.SetDouble("double", 1.5)->GetDouble());
  EXPECT_EQ("span", dict.SetStringPiece("span", StringSpan("span"))->GetString());
  EXPECT_EQ("c", dict.SetCString("cstring", "c")->GetString());
  EXPECT_EQ("moved", dict.SetString("string", std::move(moved_text))->GetString());
  EXPECT_EQ(1u, dict.SetDict("dict", std::move(child))->GetDict().size());
  EXPECT_EQ(1u, dict.SetList("list", std::move(list))->GetList().size());
  EXPECT_TRUE(dict.SetValue("none", DynamicValue())->is_none());
  EXPECT_EQ(9u, dict.size());
}

// FindString gives null both for a key holding another kind and for a missing key.
TEST(ValueDictTest, FindStringOnlyFindsStrings) {
  ValueDict dict;
  dict.SetString("s", "text");
  dict.SetInt("i", 1);
  ASSERT_NE(nullptr, dict.FindString("s"));
  EXPECT_EQ("text", *dict.FindString("s"));
  EXPECT_EQ(nullptr, dict.FindString("i"));
  EXPECT_EQ(nullptr, dict.FindString("missing"));
}

TEST(ValueDictTest, FindByDottedPath) {
  // {"a": {"b": {"c": 1}, "": {"d": 2}}, "": 3, "x.y": 4, "n": 5}
  ValueDict b;
  b.SetInt("c", 1);
  ValueDict empty_key;
  empty_key.SetInt("d", 2);
  ValueDict a;
  a.SetDict("b", std::move(b));
  a.SetDict("", std::move(empty_key));
  ValueDict root;
  root.SetDict("a", std::move(a));
  root.SetInt("", 3);
  root.SetInt("x.y", 4);
  root.SetInt("n", 5);

  struct Case {
    const char* path;
    Type found_type;  // kNone stands for "not found" here.
    int value;        // For integers.
  };
  // A path splits on '.', and one trailing empty segment is dropped. For "n..", that leaves "n"
  // then "", and looking up "" inside the integer 5 gives null. A literal key containing a dot is
  // never matched, because its dot always splits.
  const Case kCases[] = {
      {"a.b.c", Type::kInteger, 1}, {"a.b", Type::kDictionary, 0},
      {"a", Type::kDictionary, 0},  {"a.b.c.", Type::kInteger, 1},  // A final "." adds no segment.
      {"a..d", Type::kInteger, 2},  // Two dots give an empty key between them.
      {"", Type::kInteger, 3},      // An empty path is the empty key.
      {".", Type::kInteger, 3},     {"n", Type::kInteger, 5},
      {"a.x", Type::kNone, 0},      {"a.b.c.d", Type::kNone, 0},  // Passes through an integer.
      {"n.", Type::kInteger, 5},    {"n..", Type::kNone, 0},
      {"x.y", Type::kNone, 0},  // Dotted keys cannot be reached.
      {"missing", Type::kNone, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const DynamicValue* found = root.FindByDottedPath(c.path);
    if (c.found_type == Type::kNone) {
      EXPECT_EQ(nullptr, found);
      continue;
    }
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(c.found_type, found->type());
    // Only integer cases carry a value to compare; a dictionary is checked by its kind alone.
    if (found->is_int()) {
      EXPECT_EQ(c.value, found->GetInt());
    }
  }
}

// The kind-filtered lookups give null for a missing key and for a found value of another kind,
// such as the dictionary "queue" asked for as a list.
TEST(ValueDictTest, FindByDottedPathOfTypeFiltersByKind) {
  ValueDict inner;
  inner.SetList("items", ValueList());
  inner.SetInt("count", 2);
  ValueDict root;
  root.SetDict("queue", std::move(inner));
  DynamicValue value(std::move(root));

  EXPECT_NE(nullptr, value.FindByDottedPathOfType("queue.count", Type::kInteger));
  EXPECT_EQ(nullptr, value.FindByDottedPathOfType("queue.count", Type::kDouble));
  EXPECT_EQ(nullptr, value.FindByDottedPathOfType("queue.none", Type::kInteger));
  EXPECT_NE(nullptr, value.FindListByDottedPath("queue.items"));
  EXPECT_EQ(nullptr, value.FindListByDottedPath("queue.count"));
  EXPECT_EQ(nullptr, value.FindListByDottedPath("queue"));

  // The returned list pointer points into the stored value, so an append through it shows up on
  // the next lookup.
  ValueList* items = value.FindListByDottedPath("queue.items");
  ASSERT_NE(nullptr, items);
  items->Append(DynamicValue(1));
  EXPECT_EQ(1u, value.FindListByDottedPath("queue.items")->size());
}

// Called on a value that is not a dictionary, the path lookups trap instead of returning null.
TEST(ValueDictTest, FindByDottedPathOfTypeTrapsOnNonDictionary) {
  EXPECT_TRAP(DynamicValue(ValueList()).FindByDottedPathOfType("a", Type::kInteger));
  EXPECT_TRAP(DynamicValue(1).FindListByDottedPath("a"));
}

// Appending a dictionary by move empties the caller's dictionary, and elements keep the order they
// were appended in.
TEST(ValueListTest, KeepsInsertionOrder) {
  ValueList list;
  list.Append(DynamicValue(3));
  ValueDict dict;
  dict.SetInt("k", 1);
  list.AppendDict(std::move(dict));
  list.Append(DynamicValue("last"));
  EXPECT_TRUE(dict.empty());  // NOLINT(bugprone-use-after-move)

  ASSERT_EQ(3u, list.size());
  EXPECT_EQ(3, list[0].GetInt());
  EXPECT_EQ(1u, list[1].GetDict().size());
  EXPECT_EQ("last", list[2].GetString());
  // Index 3 is one past the end of a three-element list and is expected to trap.
  EXPECT_TRAP(list[3]);
}

// A view reads the scalars directly. For strings, blobs and containers it refers to the value's
// own storage: the data pointers and addresses match, so no copy is made.
TEST(ValueViewTest, ViewsMirrorTheValue) {
  EXPECT_EQ(Type::kNone, DynamicValue().MakeView().type());
  EXPECT_TRUE(DynamicValue(true).MakeView().GetBool());
  EXPECT_EQ(9, DynamicValue(9).MakeView().GetInt());
  EXPECT_EQ(0.25, DynamicValue(0.25).MakeView().GetDouble());

  DynamicValue text("abc");
  const ValueView text_view = text.MakeView();
  EXPECT_EQ(text.GetString().data(), text_view.GetString().data());  // Not a copy.
  EXPECT_EQ(3u, text_view.GetString().size());

  DynamicValue blob(BinaryBlob{1});
  EXPECT_EQ(&blob.GetBlob(), &blob.MakeView().GetBlob());
  DynamicValue dict(Type::kDictionary);
  EXPECT_EQ(&dict.GetDict(), &ValueView(dict).GetDict());
  ValueList list;
  // A view can wrap a bare ValueList, and asking it for the wrong container kind traps.
  EXPECT_EQ(&list, &ValueView(list).GetList());
  EXPECT_TRAP(ValueView(list).GetDict());
}

}  // namespace
}  // namespace base
