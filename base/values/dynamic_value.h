// Generic values: a tagged tree of none, booleans, integers, doubles,
// strings, binary blobs, dictionaries and lists.
//
// Introspection code builds such trees to describe the state of schedulers,
// histograms and traces, and hands them to `JsonWriter` through a `ValueView`.
// Values own their payloads; there is no sharing and no reader.
//
//   ValueDict dict;
//   dict.SetInt("count", 3);
//   dict.SetString("name", std::move(name));
//   std::string json;
//   JsonWriter::Write(dict, &json);

#ifndef BASE_VALUES_DYNAMIC_VALUE_H_
#define BASE_VALUES_DYNAMIC_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/strings/string_span.h"

namespace base {

class DynamicValue;
class ValueList;
class ValueView;

// The bytes of a binary value.
using BinaryBlob = std::vector<uint8_t>;

// The kind of a value; the numbers are part of the value's layout.
enum class ValueType : int32_t {
  kNone = 0,
  kBoolean = 1,
  kInteger = 2,
  kDouble = 3,
  kString = 4,
  kBinary = 5,
  kDictionary = 6,
  kList = 7,
};

// A dictionary of values with unique keys, kept sorted by key as byte
// strings, so lookups are binary searches and iteration is in key order.
class ValueDict {
 public:
  struct Entry {
    std::string key;
    std::unique_ptr<DynamicValue> value;
  };
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueDict();
  ValueDict(ValueDict&& other) noexcept;
  ValueDict& operator=(ValueDict&& other) noexcept;
  ValueDict(const ValueDict&) = delete;
  ValueDict& operator=(const ValueDict&) = delete;
  ~ValueDict();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Destroys every entry.
  void clear();

  // Stores `value` under `key`, replacing (and destroying) any earlier value
  // of that key. Returns the stored value, valid until the dictionary changes.
  DynamicValue* SetValue(StringSpan key, DynamicValue&& value);
  DynamicValue* SetBool(StringSpan key, bool value);
  DynamicValue* SetInt(StringSpan key, int32_t value);
  // A NaN or an infinity is stored as 0.0.
  DynamicValue* SetDouble(StringSpan key, double value);
  DynamicValue* SetStringPiece(StringSpan key, StringSpan value);
  DynamicValue* SetCString(StringSpan key, const char* value);
  DynamicValue* SetString(StringSpan key, std::string&& value);
  DynamicValue* SetDict(StringSpan key, ValueDict&& value);
  DynamicValue* SetList(StringSpan key, ValueList&& value);

  // The value stored under `key`, or null.
  const DynamicValue* Find(StringSpan key) const;
  DynamicValue* Find(StringSpan key);
  // The string stored under `key`; null when absent or not a string.
  const std::string* FindString(StringSpan key) const;

  // Follows a path of keys separated by "." through nested dictionaries and
  // returns the value at its end, of any kind; null when a step is missing or
  // passes through a value that is not a dictionary. A key that contains "."
  // cannot be reached this way.
  const DynamicValue* FindByDottedPath(StringSpan path) const;
  DynamicValue* FindByDottedPath(StringSpan path);

 private:
  // The first entry whose key is not less than `key`.
  std::vector<Entry>::iterator LowerBound(StringSpan key);
  std::vector<Entry>::const_iterator LowerBound(StringSpan key) const;

  std::vector<Entry> entries_;
};

// A list of values in insertion order.
class ValueList {
 public:
  using const_iterator = std::vector<DynamicValue>::const_iterator;

  ValueList();
  ValueList(ValueList&& other) noexcept;
  ValueList& operator=(ValueList&& other) noexcept;
  ValueList(const ValueList&) = delete;
  ValueList& operator=(const ValueList&) = delete;
  ~ValueList();

  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  // Traps when `index` is not below size().
  const DynamicValue& operator[](size_t index) const;
  DynamicValue& operator[](size_t index);
  // Destroys every element.
  void clear();

  void Append(DynamicValue&& value);
  void AppendDict(ValueDict&& dict);

 private:
  std::vector<DynamicValue> items_;
};

// One value of any kind. Move-only; a move leaves the source's string,
// binary, dictionary or list empty (scalars are copied).
class DynamicValue {
 public:
  using Type = ValueType;

  // A value of kind kNone.
  DynamicValue();
  // A value of the given kind with an empty or zero payload.
  explicit DynamicValue(Type type);
  explicit DynamicValue(bool value);
  explicit DynamicValue(int32_t value);
  // A NaN or an infinity is stored as 0.0: a value never holds one.
  explicit DynamicValue(double value);
  explicit DynamicValue(const char* value);
  explicit DynamicValue(StringSpan value);
  explicit DynamicValue(std::string&& value);
  explicit DynamicValue(BinaryBlob&& value);
  // Take over the container's storage, leaving it empty.
  explicit DynamicValue(ValueDict&& value);
  explicit DynamicValue(ValueList&& value);

  DynamicValue(DynamicValue&& other) noexcept;
  DynamicValue& operator=(DynamicValue&& other) noexcept;
  DynamicValue(const DynamicValue&) = delete;
  DynamicValue& operator=(const DynamicValue&) = delete;
  ~DynamicValue();

  Type type() const { return static_cast<Type>(payload_.index()); }
  bool is_none() const { return type() == Type::kNone; }
  bool is_bool() const { return type() == Type::kBoolean; }
  bool is_int() const { return type() == Type::kInteger; }
  bool is_double() const { return type() == Type::kDouble; }
  bool is_string() const { return type() == Type::kString; }
  bool is_blob() const { return type() == Type::kBinary; }
  bool is_dict() const { return type() == Type::kDictionary; }
  bool is_list() const { return type() == Type::kList; }

  // Payload accessors; each traps unless the value has the matching kind.
  bool GetBool() const;
  int32_t GetInt() const;
  double GetDouble() const;
  const std::string& GetString() const;
  const BinaryBlob& GetBlob() const;
  const ValueDict& GetDict() const;
  ValueDict& GetDict();
  const ValueList& GetList() const;
  ValueList& GetList();

  // `ValueDict::FindByDottedPath` on this value, which must be a dictionary
  // (else the process traps); the result only when it has kind `type`.
  const DynamicValue* FindByDottedPathOfType(StringSpan path, Type type) const;
  DynamicValue* FindByDottedPathOfType(StringSpan path, Type type);
  // The list found by path, or null; traps unless this is a dictionary.
  const ValueList* FindListByDottedPath(StringSpan path) const;
  ValueList* FindListByDottedPath(StringSpan path);

  // A view for the writer, valid while this value lives unchanged.
  ValueView MakeView() const;

 private:
  // Alternatives in `Type` order, so the index is the kind.
  using Payload = std::variant<std::monostate, bool, int32_t, double, std::string, BinaryBlob,
                               ValueDict, ValueList>;

  // Empties the containers left behind by a move.
  void ClearMovedFromStorage();

  Payload payload_;
};

// A non-owning view of one value for the JSON writer: scalars are copied,
// strings are spans, containers are pointers to the viewed storage.
class ValueView {
 public:
  // Views of a whole value or a bare container; implicit so that writers
  // take any of them.
  ValueView(const DynamicValue& value);  // NOLINT(google-explicit-constructor)
  ValueView(const ValueDict& dict);      // NOLINT(google-explicit-constructor)
  ValueView(const ValueList& list);      // NOLINT(google-explicit-constructor)

  ValueType type() const { return static_cast<ValueType>(payload_.index()); }

  // Payload accessors; each traps unless the view has the matching kind.
  bool GetBool() const;
  int32_t GetInt() const;
  double GetDouble() const;
  StringSpan GetString() const;
  const BinaryBlob& GetBlob() const;
  const ValueDict& GetDict() const;
  const ValueList& GetList() const;

 private:
  friend class DynamicValue;
  // Alternatives in `ValueType` order, so the index is the kind.
  using Payload = std::variant<std::monostate, bool, int32_t, double, StringSpan, const BinaryBlob*,
                               const ValueDict*, const ValueList*>;

  explicit ValueView(Payload payload) : payload_(payload) {}

  Payload payload_;
};

}  // namespace base

#endif  // BASE_VALUES_DYNAMIC_VALUE_H_
