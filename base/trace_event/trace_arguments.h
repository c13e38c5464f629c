// The arguments of one trace event: up to two named values, how their
// strings are copied into a block the event owns, and how a value is written
// as text (JSON for the console echo, plain for the event-tracing export).

#ifndef BASE_TRACE_EVENT_TRACE_ARGUMENTS_H_
#define BASE_TRACE_EVENT_TRACE_ARGUMENTS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/values/dynamic_value.h"

namespace base {

// A value of the tracing SDK's packet writer that an argument owns. No
// tracing session exists in this system, so such values are only carried
// and destroyed.
class TracePacketValue {
 public:
  virtual ~TracePacketValue() = default;
};

// An owned argument value that formats itself when the event is written.
class ConvertableToTraceFormat {
 public:
  ConvertableToTraceFormat() = default;
  ConvertableToTraceFormat(const ConvertableToTraceFormat&) = delete;
  ConvertableToTraceFormat& operator=(const ConvertableToTraceFormat&) = delete;
  virtual ~ConvertableToTraceFormat() = default;

  // Appends the value's text to `out`.
  virtual void AppendFormatted(std::string* out) const = 0;
  // False when the value cannot go into a trace packet.
  virtual bool WriteToTracePacket(TracePacketValue* packet) const;
};

// The older name of a convertable value, whose text comes from
// `AppendAsTraceFormat`.
class TraceArgumentValue : public ConvertableToTraceFormat {
 public:
  virtual void AppendAsTraceFormat(std::string* out) const = 0;
  void AppendFormatted(std::string* out) const final { AppendAsTraceFormat(out); }
};

// A convertable holding one optional `DynamicValue`, written as JSON.
class DynamicValueTraceArgument : public ConvertableToTraceFormat {
 public:
  DynamicValueTraceArgument();
  explicit DynamicValueTraceArgument(DynamicValue value);
  ~DynamicValueTraceArgument() override;

  // "{}" without a value.
  void AppendFormatted(std::string* out) const override;

 private:
  std::optional<DynamicValue> value_;
};

// One heap block holding the strings an event copied: a u64 size followed
// by that many bytes; or none.
class TraceStringStorage {
 public:
  TraceStringStorage() = default;
  TraceStringStorage(TraceStringStorage&& other) noexcept;
  TraceStringStorage& operator=(TraceStringStorage&& other) noexcept;
  TraceStringStorage(const TraceStringStorage&) = delete;
  TraceStringStorage& operator=(const TraceStringStorage&) = delete;
  ~TraceStringStorage();

  // 0 frees the block; another size reallocates it unless it has that size.
  void Reset(size_t size);
  bool empty() const { return block_ == nullptr; }
  size_t size() const { return block_ == nullptr ? 0 : *block_; }
  char* data() const { return block_ == nullptr ? nullptr : reinterpret_cast<char*>(block_ + 1); }
  // Whether `text` points into the block.
  bool Contains(const char* text) const;
  // Bytes on the heap, header included.
  size_t EstimateMemoryUsage() const { return block_ == nullptr ? 0 : sizeof(uint64_t) + *block_; }

 private:
  uint64_t* block_ = nullptr;
};

class TraceEventArguments {
 public:
  enum class Type : uint8_t {
    kNone = 0,
    kBool = 1,
    kUint = 2,
    kInt = 3,
    kDouble = 4,
    kPointer = 5,
    // A string that outlives the event.
    kString = 6,
    // A string copied into the event's storage.
    kCopyString = 7,
    // An owned `ConvertableToTraceFormat`.
    kConvertable = 8,
    // An owned `TracePacketValue`.
    kProto = 9,
    kText = kString,
    kOwned = kConvertable,
  };

  union Value {
    bool as_bool;
    uint64_t as_uint;
    int64_t as_int;
    double as_double;
    const void* as_pointer;
    const char* as_string;
    ConvertableToTraceFormat* as_convertable;
    TracePacketValue* as_proto;
  };

  static constexpr int kMaxSize = 2;

  TraceEventArguments() = default;
  TraceEventArguments(TraceEventArguments&& other) noexcept { MoveFrom(std::move(other)); }
  TraceEventArguments& operator=(TraceEventArguments&& other) noexcept {
    if (this != &other) MoveFrom(std::move(other));
    return *this;
  }
  TraceEventArguments(const TraceEventArguments&) = delete;
  TraceEventArguments& operator=(const TraceEventArguments&) = delete;
  ~TraceEventArguments() { Reset(); }

  // Each adds one argument; a third is ignored (and an owned value
  // destroyed). Names and kString texts must outlive the event.
  void AddBool(const char* name, bool value);
  void AddUint(const char* name, uint64_t value);
  void AddInt(const char* name, int64_t value);
  void AddDouble(const char* name, double value);
  void AddPointer(const char* name, const void* value);
  void AddString(const char* name, const char* value);
  void AddCopyString(const char* name, const char* value);
  void AddConvertable(const char* name, std::unique_ptr<ConvertableToTraceFormat> value);
  void AddProto(const char* name, std::unique_ptr<TracePacketValue> value);
  void AddText(const char* name, const char* text) { AddString(name, text); }
  void AddOwned(const char* name, std::unique_ptr<ConvertableToTraceFormat> value) {
    AddConvertable(name, std::move(value));
  }

  int size() const { return size_; }
  const char* name(int index) const { return names_[index]; }
  Type type(int index) const { return types_[index]; }
  const Value& value(int index) const { return values_[index]; }
  int64_t int_value(int index) const { return values_[index].as_int; }
  uint64_t uint_value(int index) const { return values_[index].as_uint; }
  double double_value(int index) const { return values_[index].as_double; }
  const char* text_value(int index) const { return values_[index].as_string; }
  const ConvertableToTraceFormat* owned_value(int index) const {
    return values_[index].as_convertable;
  }

  // Destroys the owned values and empties the arguments.
  void Reset();
  // Destroys only the convertables (kProto values stay) and empties.
  void ResetConvertables();
  // Destroys this one's owned values, then takes `other`'s, which is left
  // empty.
  void MoveFrom(TraceEventArguments&& other);

  // Copies the strings the event refers to into `storage`: with
  // `copy_all`, the name, the scope and the argument names too, and every
  // kString becomes kCopyString. The pointers then point into the block.
  void CopyStringsTo(TraceStringStorage* storage, bool copy_all, const char** name,
                     const char** scope);

 private:
  Value* Next(const char* name, Type type);

  uint8_t size_ = 0;
  Type types_[kMaxSize] = {};
  const char* names_[kMaxSize] = {};
  Value values_[kMaxSize] = {};
};

class TraceValue {
 public:
  TraceValue() = delete;
  // Append one value of `type` as JSON or as plain text.
  static void AppendAsJson(const TraceEventArguments::Value& value, TraceEventArguments::Type type,
                           std::string* out);
  static void AppendAsString(const TraceEventArguments::Value& value,
                             TraceEventArguments::Type type, std::string* out);
};

// The fixed text written for a trace-packet value, which has no text.
inline constexpr char kUnsupportedTraceArgumentText[] = "\"Unsupported (packet-writer value)\"";

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_ARGUMENTS_H_
