/*
 * Checks the JSON writer's output byte for byte: compact and pretty layout, double formatting,
 * escaping of strings and keys, and the false result that still leaves partial text for ill-formed
 * UTF-8, binary values and too-deep nesting. The helpers build sample trees, and WriteOrDie wraps
 * WriteWithFlags for the cases expected to succeed.
 */
#include "base/json/json_writer.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr int32_t kPretty = JsonWriter::kPrettyPrint;
constexpr int32_t kOmitBinary = JsonWriter::kOmitBinaryValues;
constexpr int32_t kOmitDoubleType = JsonWriter::kOmitDoubleTypePreservation;

// {"a": 1, "b": [true, null]}
ValueDict MakeSampleDict() {
  ValueList list;
  list.Append(DynamicValue(true));
  list.Append(DynamicValue());
  ValueDict dict;
  dict.SetInt("a", 1);
  dict.SetList("b", std::move(list));
  return dict;
}

// `depth` lists, each holding the next; the innermost is empty.
DynamicValue MakeNestedLists(int depth) {
  // The loop starts at 1 because this empty list is already one level: depth 3 gives [[[]]], and a
  // depth of 1 or less gives a single [].
  DynamicValue value(ValueList{});
  for (int i = 1; i < depth; ++i) {
    ValueList outer;
    outer.Append(std::move(value));
    value = DynamicValue(std::move(outer));
  }
  return value;
}

// A false result records a test failure without stopping the test, and the text written so far is
// returned either way; max_depth stays at the default 200.
std::string WriteOrDie(ValueView view, int32_t options = 0) {
  std::string json;
  EXPECT_TRUE(JsonWriter::WriteWithFlags(view, options, &json));
  return json;
}

TEST(JsonWriterTest, CompactOutput) {
  EXPECT_EQ(R"({"a":1,"b":[true,null]})", WriteOrDie(MakeSampleDict()));
  EXPECT_EQ("{}", WriteOrDie(ValueDict()));
  EXPECT_EQ("[]", WriteOrDie(ValueList()));
  EXPECT_EQ("null", WriteOrDie(DynamicValue()));
  EXPECT_EQ("false", WriteOrDie(DynamicValue(false)));
  EXPECT_EQ("-2147483648", WriteOrDie(DynamicValue(std::numeric_limits<int32_t>::min())));
  EXPECT_EQ(R"("text")", WriteOrDie(DynamicValue("text")));
}

TEST(JsonWriterTest, PrettyOutputIsByteExact) {
  EXPECT_EQ("{\r\n   \"a\": 1,\r\n   \"b\": [ true, null ]\r\n}\r\n",
            WriteOrDie(MakeSampleDict(), kPretty));
  EXPECT_EQ("{\r\n}\r\n", WriteOrDie(ValueDict(), kPretty));
  // An empty list still gets the space after its bracket and the one before its close, and an
  // empty dictionary still gets its line end before the brace.
  EXPECT_EQ("[  ]\r\n", WriteOrDie(ValueList(), kPretty));
  EXPECT_EQ("7\r\n", WriteOrDie(DynamicValue(7), kPretty));
}

TEST(JsonWriterTest, PrettyIndentsDictionariesButNotLists) {
  // {"outer": {"inner": {}, "list": [{"k": 1}]}}
  ValueDict in_list;
  in_list.SetInt("k", 1);
  ValueList list;
  list.AppendDict(std::move(in_list));
  ValueDict middle;
  middle.SetDict("inner", ValueDict());
  middle.SetList("list", std::move(list));
  ValueDict root;
  root.SetDict("outer", std::move(middle));

  // Each dictionary indents its entries one level past its own depth, three spaces a level; the
  // dictionary inside the list is written at the list's depth of 2, so its entry gets 9 spaces and
  // its closing brace 6.
  EXPECT_EQ(
      "{\r\n"
      "   \"outer\": {\r\n"
      "      \"inner\": {\r\n"
      "      },\r\n"
      "      \"list\": [ {\r\n"
      "         \"k\": 1\r\n"
      "      } ]\r\n"
      "   }\r\n"
      "}\r\n",
      WriteOrDie(root, kPretty));
}

TEST(JsonWriterTest, KeysComeOutSortedAndReplaced) {
  ValueDict dict;
  dict.SetInt("b", 1);
  dict.SetInt("a", 2);
  dict.SetInt("ab", 3);
  // Setting "b" again replaces the integer, and the output order is a, ab, b whatever the
  // insertion order.
  dict.SetString("b", "again");
  EXPECT_EQ(R"({"a":2,"ab":3,"b":"again"})", WriteOrDie(dict));
}

TEST(JsonWriterTest, Doubles) {
  struct Case {
    double value;
    int32_t options;
    const char* expected;
  };
  // With no '.', 'e' or 'E' in the text, ".0" is appended, as for 1e11; under kOmitDoubleType,
  // integral values from -2^63 up to the largest double below 2^63 go through int64, while 2^63
  // itself keeps the double text.
  const Case kCases[] = {
      {1.0, 0, "1.0"},
      {0.5, 0, "0.5"},
      {-0.5, 0, "-0.5"},
      {1e21, 0, "1e+21"},
      {1e-7, 0, "1e-7"},
      {1e11, 0, "100000000000.0"},
      {3.0, kOmitDoubleType, "3"},
      {-3.0, kOmitDoubleType, "-3"},
      {1.5, kOmitDoubleType, "1.5"},
      {1e11, kOmitDoubleType, "100000000000"},
      // The ends of the range that converts to int64 exactly.
      {-9223372036854775808.0, kOmitDoubleType, "-9223372036854775808"},
      {9223372036854774784.0, kOmitDoubleType, "9223372036854774784"},
      {9223372036854775808.0, kOmitDoubleType, "9.223372036854776e+18"},
      {std::numeric_limits<double>::quiet_NaN(), 0, "0.0"},
      {std::numeric_limits<double>::infinity(), kOmitDoubleType, "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.expected, WriteOrDie(DynamicValue(c.value), c.options));
  }
}

TEST(JsonWriterTest, NanStoredInDictionaryIsWrittenAsZero) {
  ValueDict dict;
  dict.SetDouble("x", std::nan(""));
  EXPECT_EQ(R"({"x":0.0})", WriteOrDie(dict));
}

TEST(JsonWriterTest, StringsAndKeysAreEscaped) {
  ValueDict dict;
  dict.SetString("k\"<", std::string("\n<\xE2\x80\xA8\x01", 6));
  EXPECT_EQ(R"({"k\"\u003C":"\n\u003C\u2028\u0001"})", WriteOrDie(dict));
}

TEST(JsonWriterTest, IllFormedUtf8IsReplacedAndReported) {
  std::string json;
  // Write returns false, yet the text with U+FFFD in place of the bad byte stays in json; the same
  // holds for a bad byte in a key.
  EXPECT_FALSE(JsonWriter::Write(DynamicValue("a\xFF"), &json));
  EXPECT_EQ("\"a\xEF\xBF\xBD\"", json);

  ValueDict dict;
  dict.SetInt("\xFF", 1);
  EXPECT_FALSE(JsonWriter::Write(dict, &json));
  EXPECT_EQ("{\"\xEF\xBF\xBD\":1}", json);
}

TEST(JsonWriterTest, TopLevelBinary) {
  const DynamicValue blob(BinaryBlob{1, 2});
  std::string json = "old";
  EXPECT_FALSE(JsonWriter::Write(blob, &json));
  // The output is cleared first, so even a failed top-level binary value leaves it empty; omitting
  // makes the result true, and without pretty printing no line end is added.
  EXPECT_EQ("", json);
  json = "old";
  EXPECT_TRUE(JsonWriter::WriteWithFlags(blob, kOmitBinary, &json));
  EXPECT_EQ("", json);
}

TEST(JsonWriterTest, NestedBinary) {
  ValueDict dict;
  dict.SetValue("a", DynamicValue(BinaryBlob{1}));
  dict.SetInt("b", 1);
  ValueList list;
  list.Append(DynamicValue(BinaryBlob{1}));
  list.Append(DynamicValue(2));
  list.Append(DynamicValue(BinaryBlob{}));
  ValueDict only_binary;
  only_binary.SetValue("x", DynamicValue(BinaryBlob{}));

  std::string json;
  // Not omitted: the separators stay, the value leaves no text.
  EXPECT_FALSE(JsonWriter::Write(dict, &json));
  EXPECT_EQ(R"({"a":,"b":1})", json);
  EXPECT_FALSE(JsonWriter::Write(list, &json));
  EXPECT_EQ("[,2,]", json);

  EXPECT_EQ(R"({"b":1})", WriteOrDie(dict, kOmitBinary));
  EXPECT_EQ("[2]", WriteOrDie(list, kOmitBinary));
  // A dictionary whose only entry is omitted is written like an empty one: the opening line end,
  // then the closing brace.
  EXPECT_EQ("{\r\n}\r\n", WriteOrDie(only_binary, kOmitBinary | kPretty));
  EXPECT_EQ("[ 2 ]\r\n", WriteOrDie(list, kOmitBinary | kPretty));
}

TEST(JsonWriterTest, DepthLimit) {
  std::string json;
  EXPECT_TRUE(JsonWriter::Write(MakeNestedLists(199), &json));
  EXPECT_EQ(std::string(199, '[') + std::string(199, ']'), json);

  // The 200th level is left out; the levels around it are still written.
  EXPECT_FALSE(JsonWriter::Write(MakeNestedLists(200), &json));
  EXPECT_EQ(std::string(199, '[') + std::string(199, ']'), json);

  ValueDict dict;
  dict.SetList("l", ValueList());
  // With max_depth 2 the dictionary is at depth 1 and the list at depth 2, which reaches the
  // limit, so the list leaves no text; with 3 both fit, with 1 the dictionary itself is dropped,
  // and a scalar needs no depth, so 0 passes.
  EXPECT_FALSE(JsonWriter::Write(dict, &json, 2));
  EXPECT_EQ(R"({"l":})", json);
  EXPECT_TRUE(JsonWriter::Write(dict, &json, 3));
  EXPECT_FALSE(JsonWriter::Write(dict, &json, 1));
  EXPECT_EQ("", json);
  EXPECT_TRUE(JsonWriter::Write(DynamicValue(1), &json, 0));
}

TEST(JsonWriterTest, DepthIsRestoredBetweenSiblings) {
  // Many siblings at depth 2 must not add up towards the limit.
  ValueList list;
  for (int i = 0; i < 10; ++i) list.Append(DynamicValue(ValueList{}));
  std::string json;
  EXPECT_TRUE(JsonWriter::Write(list, &json, 3));
  EXPECT_EQ("[[],[],[],[],[],[],[],[],[],[]]", json);
}

TEST(JsonWriterTest, MaxDepthAboveLimitTraps) {
  std::string json;
  // 201 exceeds kMaxAllowedDepth, so the check in WriteWithFlags stops the process before anything
  // is written.
  EXPECT_TRAP(JsonWriter::Write(DynamicValue(1), &json, 201));
}

TEST(JsonWriterTest, OutputIsReplaced) {
  std::string json = "previous text";
  EXPECT_TRUE(JsonWriter::Write(DynamicValue(1), &json));
  EXPECT_EQ("1", json);
  EXPECT_GE(json.capacity(), 1024u);
}

}  // namespace
}  // namespace base
