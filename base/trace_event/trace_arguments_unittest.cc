/*
 * Checks the trace argument set and its helpers: the plain and JSON text of each value type, the
 * two-argument limit, copying strings into a storage block with its size and pointer layout,
 * ownership moving on a move, and resizing of the storage block. CountedValue and CountedPacket
 * keep static live counters, so tests can check that each owned value is destroyed and none is
 * left alive.
 */
#include "base/trace_event/trace_arguments.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

using Type = TraceEventArguments::Type;

// Formats only argument 0, so each case adds exactly one argument.
std::string Json(const TraceEventArguments& arguments) {
  std::string out;
  TraceValue::AppendAsJson(arguments.value(0), arguments.type(0), &out);
  return out;
}

std::string Plain(const TraceEventArguments& arguments) {
  std::string out;
  TraceValue::AppendAsString(arguments.value(0), arguments.type(0), &out);
  return out;
}

// Counts live instances, so that tests see each convertable die once.
class CountedValue : public ConvertableToTraceFormat {
 public:
  explicit CountedValue(const char* text) : text_(text) { ++live; }
  ~CountedValue() override { --live; }
  void AppendFormatted(std::string* out) const override { out->append(text_); }

  // Shared by all tests, and each test leaves it at zero, because later tests compare absolute
  // counts.
  static inline int live = 0;

 private:
  // Not owned; the tests pass string literals.
  const char* text_;
};

class CountedPacket : public TracePacketValue {
 public:
  CountedPacket() { ++live; }
  ~CountedPacket() override { --live; }
  static inline int live = 0;
};

TEST(TraceValueTest, WritesEachTypeAsPlainTextAndJson) {
  struct Case {
    void (*add)(TraceEventArguments&);
    const char* plain;
    const char* json;
  };
  // The doubles show the suffix rules: 1 gains .0, 1e21 keeps its exponent, and non-finite values
  // are quoted only in JSON. The pointer 31 prints as 0x1f, and a control byte is escaped only in
  // JSON.
  const Case kCases[] = {
      {[](TraceEventArguments& a) { a.AddBool("v", true); }, "true", "true"},
      {[](TraceEventArguments& a) { a.AddBool("v", false); }, "false", "false"},
      {[](TraceEventArguments& a) { a.AddUint("v", std::numeric_limits<uint64_t>::max()); },
       "18446744073709551615", "18446744073709551615"},
      {[](TraceEventArguments& a) { a.AddInt("v", -5); }, "-5", "-5"},
      {[](TraceEventArguments& a) { a.AddDouble("v", 1); }, "1.0", "1.0"},
      {[](TraceEventArguments& a) { a.AddDouble("v", 0.5); }, "0.5", "0.5"},
      {[](TraceEventArguments& a) { a.AddDouble("v", -0.5); }, "-0.5", "-0.5"},
      {[](TraceEventArguments& a) { a.AddDouble("v", 1e21); }, "1e+21", "1e+21"},
      {[](TraceEventArguments& a) { a.AddDouble("v", std::nan("")); }, "NaN", "\"NaN\""},
      {[](TraceEventArguments& a) { a.AddDouble("v", INFINITY); }, "Infinity", "\"Infinity\""},
      {[](TraceEventArguments& a) { a.AddDouble("v", -INFINITY); }, "-Infinity", "\"-Infinity\""},
      {[](TraceEventArguments& a) { a.AddPointer("v", reinterpret_cast<const void*>(31)); }, "0x1f",
       "\"0x1f\""},
      {[](TraceEventArguments& a) { a.AddString("v", nullptr); }, "NULL", "\"NULL\""},
      {[](TraceEventArguments& a) { a.AddCopyString("v", nullptr); }, "NULL", "\"NULL\""},
      {[](TraceEventArguments& a) { a.AddString("v", "say \"hi\"\n\t\\"); }, "say \"hi\"\n\t\\",
       "\"say \\\"hi\\\"\\n\\t\\\\\""},
      {[](TraceEventArguments& a) { a.AddCopyString("v", "\x01"); }, "\x01", "\"\\u0001\""},
      {[](TraceEventArguments& a) {
         // The convertable's text comes out unchanged in both modes.
         a.AddConvertable("v", std::make_unique<CountedValue>("{\"k\":1}"));
       },
       "{\"k\":1}", "{\"k\":1}"},
      {[](TraceEventArguments& a) { a.AddProto("v", std::make_unique<CountedPacket>()); },
       kUnsupportedTraceArgumentText, kUnsupportedTraceArgumentText},
  };
  for (const Case& c : kCases) {
    // Declared inside the loop, so each set and its owned value are destroyed before the next
    // case, which the counter checks rely on.
    TraceEventArguments arguments;
    c.add(arguments);
    EXPECT_EQ(Plain(arguments), c.plain);
    EXPECT_EQ(Json(arguments), c.json);
  }
  EXPECT_EQ(CountedValue::live, 0);
  EXPECT_EQ(CountedPacket::live, 0);
  // The fixed text begins with a quote, since the writer emits it unquoted even in JSON.
  EXPECT_EQ(std::string(kUnsupportedTraceArgumentText).rfind("\"Unsupported", 0), 0u);
}

TEST(TraceValueTest, DynamicValueArgumentWritesJson) {
  std::string out;
  // A default-constructed argument holds no value and writes {}.
  DynamicValueTraceArgument().AppendFormatted(&out);
  EXPECT_EQ(out, "{}");
  ValueDict dict;
  dict.SetInt("count", 3);
  dict.SetString("name", "q");
  out.clear();
  DynamicValueTraceArgument(DynamicValue(std::move(dict))).AppendFormatted(&out);
  EXPECT_EQ(out, "{\"count\":3,\"name\":\"q\"}");
  // Not overridden, so the base default of false shows through.
  EXPECT_FALSE(DynamicValueTraceArgument().WriteToTracePacket(nullptr));
}

TEST(TraceEventArgumentsTest, AThirdArgumentIsDroppedAndItsValueDestroyed) {
  TraceEventArguments arguments;
  arguments.AddInt("a", 1);
  arguments.AddInt("b", 2);
  // The third add finds no free slot and the unique_ptr is never released, so the value dies at
  // once and live stays 0.
  arguments.AddConvertable("c", std::make_unique<CountedValue>("x"));
  EXPECT_EQ(arguments.size(), 2);
  EXPECT_EQ(CountedValue::live, 0);
}

TEST(TraceEventArgumentsTest, CopyAllStoresNameArgumentNameAndValue) {
  TraceEventArguments arguments;
  arguments.AddString("b", "cd");
  const char* name = "a";
  const char* scope = nullptr;
  TraceStringStorage storage;
  // copy_all turns the kString into kCopyString. The layout is "a\0" at 0, nothing for the null
  // scope, "b\0" at 2 and "cd\0" at 4, 7 bytes in all.
  arguments.CopyStringsTo(&storage, true, &name, &scope);
  ASSERT_EQ(storage.size(), 7u);
  EXPECT_EQ(std::memcmp(storage.data(), "a\0b\0cd\0", 7), 0);
  EXPECT_EQ(arguments.type(0), Type::kCopyString);
  EXPECT_EQ(name, storage.data());
  EXPECT_EQ(scope, nullptr);
  EXPECT_EQ(arguments.name(0), storage.data() + 2);
  EXPECT_EQ(arguments.text_value(0), storage.data() + 4);
}

TEST(TraceEventArgumentsTest, CopyingOnlyCopyStringsLeavesTheRestInPlace) {
  // Static storage, so the pointer can still be compared after the call.
  static const char kStatic[] = "static";
  TraceEventArguments arguments;
  arguments.AddString("s", kStatic);
  arguments.AddCopyString("c", "copied");
  const char* name = "event";
  const char* scope = "scope";
  TraceStringStorage storage;
  // Without copy_all only the kCopyString value is copied: "copied" plus its NUL is 7 bytes, and
  // the name is left where it was.
  arguments.CopyStringsTo(&storage, false, &name, &scope);
  EXPECT_EQ(storage.size(), 7u);
  EXPECT_STREQ(name, "event");
  EXPECT_FALSE(storage.Contains(name));
  EXPECT_EQ(arguments.type(0), Type::kString);
  EXPECT_EQ(arguments.text_value(0), kStatic);
  EXPECT_TRUE(storage.Contains(arguments.text_value(1)));
  EXPECT_STREQ(arguments.text_value(1), "copied");

  // Nothing to copy frees the block.
  TraceEventArguments plain;
  plain.AddInt("n", 1);
  // The same storage is reused here. There is no kCopyString, so the total is 0 and the earlier
  // block is freed.
  plain.CopyStringsTo(&storage, false, &name, &scope);
  EXPECT_TRUE(storage.empty());
}

TEST(TraceEventArgumentsTest, CopyAllWithScopeAndTwoArguments) {
  TraceEventArguments arguments;
  arguments.AddInt("n", 4);
  // A null kCopyString value adds 0 bytes and stays null.
  arguments.AddCopyString("s", nullptr);
  const char* name = "ev";
  const char* scope = "sc";
  TraceStringStorage storage;
  arguments.CopyStringsTo(&storage, true, &name, &scope);
  // "ev", "sc", "n", "s" with NULs; the null value takes no room.
  EXPECT_EQ(storage.size(), 10u);
  EXPECT_STREQ(scope, "sc");
  EXPECT_TRUE(storage.Contains(scope));
  EXPECT_STREQ(arguments.name(1), "s");
  EXPECT_EQ(arguments.text_value(1), nullptr);
}

TEST(TraceEventArgumentsTest, MovingTakesTheOwnedValuesOnce) {
  {
    TraceEventArguments source;
    source.AddConvertable("c", std::make_unique<CountedValue>("x"));
    source.AddProto("p", std::make_unique<CountedPacket>());
    TraceEventArguments target;
    target.AddConvertable("old", std::make_unique<CountedValue>("y"));
    // One value lives in source and one in target.
    EXPECT_EQ(CountedValue::live, 2);
    target.MoveFrom(std::move(source));
    // The target's own value died; the source's moved over.
    EXPECT_EQ(CountedValue::live, 1);
    EXPECT_EQ(source.size(), 0);
    EXPECT_EQ(target.size(), 2);
    std::string text;
    target.owned_value(0)->AppendFormatted(&text);
    EXPECT_EQ(text, "x");
    // The move constructor also goes through MoveFrom and empties target.
    TraceEventArguments moved(std::move(target));
    EXPECT_EQ(target.size(), 0);
    EXPECT_EQ(moved.size(), 2);
  }
  // Leaving the scope destroys moved, which by then owns both values.
  EXPECT_EQ(CountedValue::live, 0);
  EXPECT_EQ(CountedPacket::live, 0);
}

TEST(TraceEventArgumentsTest, ResetConvertablesDestroysOnlyConvertables) {
  TraceEventArguments arguments;
  arguments.AddConvertable("c", std::make_unique<CountedValue>("x"));
  arguments.AddInt("n", 1);
  // Deletes the convertable and empties the set; the int needs no cleanup.
  arguments.ResetConvertables();
  EXPECT_EQ(CountedValue::live, 0);
  EXPECT_EQ(arguments.size(), 0);
}

TEST(TraceStringStorageTest, ResetResizesAndFrees) {
  TraceStringStorage storage;
  EXPECT_TRUE(storage.empty());
  storage.Reset(5);
  EXPECT_EQ(storage.size(), 5u);
  // 5 data bytes plus the 8-byte size header.
  EXPECT_EQ(storage.EstimateMemoryUsage(), 13u);
  char* const data = storage.data();
  storage.Reset(5);
  // The same size keeps the block, so the address does not change.
  EXPECT_EQ(storage.data(), data);
  storage.Reset(100);
  EXPECT_EQ(storage.size(), 100u);
  // The move leaves the source without a block.
  TraceStringStorage moved(std::move(storage));
  EXPECT_TRUE(storage.empty());
  EXPECT_EQ(moved.size(), 100u);
  moved.Reset(0);
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace base
