#include "base/json/json_writer.h"

#include <cmath>
#include <cstddef>

#include "base/check.h"
#include "base/json/string_escape.h"
#include "base/strings/number_conversions.h"

namespace base {

namespace {

constexpr char kPrettyLineEnd[] = "\r\n";
constexpr size_t kIndentWidth = 3;
constexpr size_t kInitialOutputCapacity = 1024;

// -2^63 and the largest double below 2^63: the integral doubles that convert
// to int64 exactly.
constexpr double kMinInt64AsDouble = -9223372036854775808.0;
constexpr double kMaxDoubleBelowTwoTo63 = 9223372036854774784.0;

// The state of one `JsonWriter::WriteWithFlags` call.
class Writer {
 public:
  Writer(int32_t options, std::string* json, int32_t max_depth)
      : omit_binary_values_((options & JsonWriter::kOmitBinaryValues) != 0),
        omit_double_type_preservation_((options & JsonWriter::kOmitDoubleTypePreservation) != 0),
        pretty_print_((options & JsonWriter::kPrettyPrint) != 0),
        json_(json),
        max_depth_(max_depth) {}

  bool WriteTopLevel(ValueView value) {
    const bool result = WriteValue(value, 0);
    if (pretty_print_) json_->append(kPrettyLineEnd);
    return result;
  }

 private:
  // Counts one open dictionary or list for the lifetime of the scope.
  class DepthScope {
   public:
    explicit DepthScope(int32_t* depth) : depth_(depth) { ++*depth_; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
    ~DepthScope() { --*depth_; }

   private:
    int32_t* depth_;
  };

  bool WriteValue(ValueView value, size_t indent_depth) {
    switch (value.type()) {
      case ValueType::kNone:
        json_->append("null");
        return true;
      case ValueType::kBoolean:
        json_->append(value.GetBool() ? "true" : "false");
        return true;
      case ValueType::kInteger:
        json_->append(IntToString(value.GetInt()));
        return true;
      case ValueType::kDouble:
        WriteDouble(value.GetDouble());
        return true;
      case ValueType::kString:
        return EscapeJsonString(value.GetString(), true, json_);
      case ValueType::kBinary:
        // Binary has no JSON form; it is only acceptable when asked to skip.
        return omit_binary_values_;
      case ValueType::kDictionary:
        return WriteDict(value.GetDict(), indent_depth);
      case ValueType::kList:
        return WriteList(value.GetList(), indent_depth);
    }
    NOTREACHED();
  }

  void WriteDouble(double value) {
    if (omit_double_type_preservation_ && std::floor(value) == value &&
        value >= kMinInt64AsDouble && value <= kMaxDoubleBelowTwoTo63) {
      json_->append(Int64ToString(static_cast<int64_t>(value)));
      return;
    }
    std::string text = DoubleToString(value);
    // Keep the number recognisably a double for readers that care.
    if (text.find_first_of(".eE") == std::string::npos) text.append(".0");
    // A bare leading "." is not valid JSON.
    if (text[0] == '.') {
      text.insert(0, 1, '0');
    } else if (text.size() > 1 && text[0] == '-' && text[1] == '.') {
      text.insert(1, 1, '0');
    }
    json_->append(text);
  }

  bool WriteDict(const ValueDict& dict, size_t indent_depth) {
    DepthScope depth(&stack_depth_);
    if (stack_depth_ >= max_depth_) return false;

    bool result = true;
    bool wrote_entry = false;
    json_->push_back('{');
    if (pretty_print_) json_->append(kPrettyLineEnd);
    for (const ValueDict::Entry& entry : dict) {
      const ValueView value(*entry.value);
      if (omit_binary_values_ && value.type() == ValueType::kBinary) continue;
      if (wrote_entry) {
        json_->push_back(',');
        if (pretty_print_) json_->append(kPrettyLineEnd);
      }
      wrote_entry = true;
      if (pretty_print_) AppendIndent(indent_depth + 1);
      // Keys are escaped like values, with the same failure rule.
      result &= EscapeJsonString(entry.key, true, json_);
      json_->push_back(':');
      if (pretty_print_) json_->push_back(' ');
      result &= WriteValue(value, indent_depth + 1);
    }
    if (pretty_print_) {
      if (wrote_entry) json_->append(kPrettyLineEnd);
      AppendIndent(indent_depth);
    }
    json_->push_back('}');
    return result;
  }

  bool WriteList(const ValueList& list, size_t indent_depth) {
    DepthScope depth(&stack_depth_);
    if (stack_depth_ >= max_depth_) return false;

    bool result = true;
    bool wrote_element = false;
    json_->push_back('[');
    if (pretty_print_) json_->push_back(' ');
    for (const DynamicValue& element : list) {
      if (omit_binary_values_ && element.is_blob()) continue;
      if (wrote_element) {
        json_->push_back(',');
        if (pretty_print_) json_->push_back(' ');
      }
      wrote_element = true;
      // Lists stay on one line, so their elements keep the list's indent.
      result &= WriteValue(element, indent_depth);
    }
    if (pretty_print_) json_->push_back(' ');
    json_->push_back(']');
    return result;
  }

  void AppendIndent(size_t depth) { json_->append(kIndentWidth * depth, ' '); }

  const bool omit_binary_values_;
  const bool omit_double_type_preservation_;
  const bool pretty_print_;
  std::string* const json_;
  const int32_t max_depth_;
  // The dictionaries and lists being written.
  int32_t stack_depth_ = 0;
};

}  // namespace

bool JsonWriter::Write(ValueView value, std::string* json, int32_t max_depth) {
  return WriteWithFlags(value, 0, json, max_depth);
}

bool JsonWriter::WriteWithFlags(ValueView value, int32_t options, std::string* json,
                                int32_t max_depth) {
  json->clear();
  json->reserve(kInitialOutputCapacity);
  // Deeper trees would risk the stack of the thread writing them.
  CHECK_LE(max_depth, kMaxAllowedDepth);
  return Writer(options, json, max_depth).WriteTopLevel(value);
}

}  // namespace base
