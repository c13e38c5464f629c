/*
 * Stores up to two typed, named trace-event arguments in parallel fixed arrays, owns the
 * convertable and packet values among them, and writes one value as JSON or plain text.
 * AppendValue picks the text by type, and AppendDouble keeps finite numbers readable as floating
 * point. CopyStringsTo sizes one TraceStringStorage block, fills it with NUL-terminated copies in
 * a fixed order and repoints the event's string pointers into it, so the block must live as long
 * as the arguments that use it. Reset and MoveFrom delete owned values or hand them over.
 */
#include "base/trace_event/trace_arguments.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/json/json_writer.h"
#include "base/json/string_escape.h"
#include "base/strings/number_conversions.h"

namespace base {
namespace {

// Nesting limit passed to JsonWriter when a DynamicValue argument is written.
constexpr int32_t kMaxJsonDepth = 200;

// NaN and the infinities are text; JSON gets them quoted.
void AppendDouble(double value, bool as_json, std::string* out) {
  const char* special = nullptr;
  if (std::isnan(value)) {
    special = "NaN";
  } else if (std::isinf(value)) {
    special = value < 0 ? "-Infinity" : "Infinity";
  }
  if (special != nullptr) {
    if (as_json) out->push_back('"');
    out->append(special);
    if (as_json) out->push_back('"');
    return;
  }
  // Only finite numbers reach here. For example, 1 gives "1" and then gains ".0", while 1e21 gives
  // "1e+21" and stays as it is because it contains an e.
  std::string text = DoubleToString(value);
  // Keep the value a floating-point number for readers: 1 becomes 1.0, and
  // a bare leading point gets its zero.
  if (text.find_first_of(".eE") == std::string::npos) text.append(".0");
  if (text[0] == '.') {
    text.insert(0, 1, '0');
  } else if (text.size() >= 2 && text[0] == '-' && text[1] == '.') {
    text.insert(1, 1, '0');
  }
  out->append(text);
}

void AppendValue(const TraceEventArguments::Value& value, TraceEventArguments::Type type,
                 bool as_json, std::string* out) {
  using Type = TraceEventArguments::Type;
  // Big enough for the longest output: 20 decimal digits of a uint64, or "0x" plus 16 hex digits,
  // plus the NUL.
  char buffer[32];
  switch (type) {
    case Type::kBool:
      out->append(value.as_bool ? "true" : "false");
      return;
    case Type::kUint:
      std::snprintf(buffer, sizeof(buffer), "%" PRIu64, value.as_uint);
      out->append(buffer);
      return;
    case Type::kInt:
      std::snprintf(buffer, sizeof(buffer), "%" PRId64, value.as_int);
      out->append(buffer);
      return;
    case Type::kDouble:
      AppendDouble(value.as_double, as_json, out);
      return;
    case Type::kPointer:
      // The address is written as lowercase hex with 0x, so 31 gives 0x1f; JSON has no hex number
      // form, so it is quoted there.
      std::snprintf(buffer, sizeof(buffer), "0x%" PRIx64,
                    static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value.as_pointer)));
      if (as_json) out->push_back('"');
      out->append(buffer);
      if (as_json) out->push_back('"');
      return;
    case Type::kString:
    case Type::kCopyString: {
      // A null string prints as NULL, or "NULL" in JSON, instead of being dereferenced.
      const char* text = value.as_string != nullptr ? value.as_string : "NULL";
      if (as_json) {
        // The true argument makes EscapeJsonString add the surrounding quotes as well as escaping.
        EscapeJsonString(text, true, out);
      } else {
        out->append(text);
      }
      return;
    }
    case Type::kConvertable:
      // The convertable's text is appended unchanged and unquoted in both modes, so valid JSON
      // output depends on the convertable producing JSON.
      value.as_convertable->AppendFormatted(out);
      return;
    case Type::kProto:
      // The fixed text already carries its own quotes, so both modes write the same thing.
      out->append(kUnsupportedTraceArgumentText);
      return;
    case Type::kNone:
      return;
  }
}

// Copies `text` with its NUL to `cursor`, points `text` at the copy and
// advances the cursor. Null stays null.
void CopyAndRepoint(const char** text, char** cursor) {
  // A null string takes no space and stays null, which matches CopySize returning 0.
  if (*text == nullptr) return;
  // The +1 also copies the terminating NUL, so the copy is a complete C string.
  const size_t length = std::strlen(*text) + 1;
  std::memcpy(*cursor, *text, length);
  *text = *cursor;
  *cursor += length;
}

// Must agree byte for byte with CopyAndRepoint, or the block size will not match the bytes
// written.
size_t CopySize(const char* text) { return text == nullptr ? 0 : std::strlen(text) + 1; }

}  // namespace

// Default for any convertable that does not override it: the value cannot go into a packet.
bool ConvertableToTraceFormat::WriteToTracePacket(TracePacketValue*) const { return false; }

DynamicValueTraceArgument::DynamicValueTraceArgument() = default;
DynamicValueTraceArgument::DynamicValueTraceArgument(DynamicValue value)
    : value_(std::move(value)) {}
DynamicValueTraceArgument::~DynamicValueTraceArgument() = default;

void DynamicValueTraceArgument::AppendFormatted(std::string* out) const {
  if (!value_.has_value()) {
    out->append("{}");
    return;
  }
  // Serialises into a temporary string, then appends it to out.
  std::string json;
  JsonWriter::Write(*value_, &json, kMaxJsonDepth);
  out->append(json);
}

// Takes the block and leaves other empty, so only one destructor frees it.
TraceStringStorage::TraceStringStorage(TraceStringStorage&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)) {}

TraceStringStorage& TraceStringStorage::operator=(TraceStringStorage&& other) noexcept {
  if (this != &other) {
    // Frees this block before taking other's, so it is not lost; the self check stops
    // self-assignment from freeing the block it would keep.
    Reset(0);
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

TraceStringStorage::~TraceStringStorage() { Reset(0); }

// The block holds an 8-byte size header followed by size data bytes. Asking for the same size
// keeps the block and its address without clearing it. Any other size reallocates, and abort on
// failure means a nonzero size never leaves a null block.
void TraceStringStorage::Reset(size_t size) {
  if (size == 0) {
    std::free(block_);
    block_ = nullptr;
    return;
  }
  if (block_ != nullptr && *block_ == size) return;
  void* grown = std::realloc(block_, size + sizeof(uint64_t));
  if (grown == nullptr) std::abort();
  block_ = static_cast<uint64_t*>(grown);
  *block_ = size;
}

bool TraceStringStorage::Contains(const char* text) const {
  const char* const begin = data();
  // Half-open range from data() up to data()+size(); an empty storage contains nothing.
  return begin != nullptr && text >= begin && text < begin + size();
}

TraceEventArguments::Value* TraceEventArguments::Next(const char* name, Type type) {
  // With two arguments already held, the Add methods skip the store, so an owned value still in
  // its unique_ptr is destroyed when the Add returns.
  if (size_ == kMaxSize) return nullptr;
  const int index = size_++;
  names_[index] = name;
  types_[index] = type;
  return &values_[index];
}

void TraceEventArguments::AddBool(const char* name, bool value) {
  if (Value* slot = Next(name, Type::kBool)) slot->as_bool = value;
}

void TraceEventArguments::AddUint(const char* name, uint64_t value) {
  if (Value* slot = Next(name, Type::kUint)) slot->as_uint = value;
}

void TraceEventArguments::AddInt(const char* name, int64_t value) {
  if (Value* slot = Next(name, Type::kInt)) slot->as_int = value;
}

void TraceEventArguments::AddDouble(const char* name, double value) {
  if (Value* slot = Next(name, Type::kDouble)) slot->as_double = value;
}

void TraceEventArguments::AddPointer(const char* name, const void* value) {
  if (Value* slot = Next(name, Type::kPointer)) slot->as_pointer = value;
}

void TraceEventArguments::AddString(const char* name, const char* value) {
  if (Value* slot = Next(name, Type::kString)) slot->as_string = value;
}

void TraceEventArguments::AddCopyString(const char* name, const char* value) {
  if (Value* slot = Next(name, Type::kCopyString)) slot->as_string = value;
}

void TraceEventArguments::AddConvertable(const char* name,
                                         std::unique_ptr<ConvertableToTraceFormat> value) {
  // release() runs only once a slot exists, so ownership moves into the union; Reset or MoveFrom
  // must delete it later.
  if (Value* slot = Next(name, Type::kConvertable)) slot->as_convertable = value.release();
}

void TraceEventArguments::AddProto(const char* name, std::unique_ptr<TracePacketValue> value) {
  if (Value* slot = Next(name, Type::kProto)) slot->as_proto = value.release();
}

void TraceEventArguments::Reset() {
  for (int i = 0; i < size_; ++i) {
    // The type picks which union member to delete. Marking the slot kNone keeps a later Reset or
    // move from treating stale pointers as owned.
    if (types_[i] == Type::kConvertable) delete values_[i].as_convertable;
    if (types_[i] == Type::kProto) delete values_[i].as_proto;
    types_[i] = Type::kNone;
  }
  size_ = 0;
}

void TraceEventArguments::ResetConvertables() {
  for (int i = 0; i < size_; ++i) {
    if (types_[i] != Type::kConvertable) continue;
    delete values_[i].as_convertable;
    values_[i].as_convertable = nullptr;
  }
  size_ = 0;
}

void TraceEventArguments::MoveFrom(TraceEventArguments&& other) {
  // This object's owned values are destroyed first; then all kMaxSize slots are copied, whatever
  // size_ is.
  Reset();
  size_ = other.size_;
  for (int i = 0; i < kMaxSize; ++i) {
    types_[i] = other.types_[i];
    names_[i] = other.names_[i];
    values_[i] = other.values_[i];
    // Marking the source kNone, with size 0, means its destructor deletes nothing that now belongs
    // here.
    other.types_[i] = Type::kNone;
  }
  other.size_ = 0;
}

void TraceEventArguments::CopyStringsTo(TraceStringStorage* storage, bool copy_all,
                                        const char** name, const char** scope) {
  // The first pass adds up the bytes needed. Example: copy_all, name "a", no scope, and one
  // kString argument "b" with value "cd" gives 2 + 0 + 2 + 3 = 7 bytes.
  size_t total = 0;
  if (copy_all) {
    total += CopySize(*name) + CopySize(*scope);
    for (int i = 0; i < size_; ++i) {
      total += CopySize(names_[i]);
      // Turning kString into kCopyString before the next loop makes that loop count these values
      // and later copy them.
      if (types_[i] == Type::kString) types_[i] = Type::kCopyString;
    }
  }
  for (int i = 0; i < size_; ++i) {
    if (types_[i] == Type::kCopyString) total += CopySize(values_[i].as_string);
  }
  if (total == 0) {
    // With nothing to copy, any block held from before is freed, so old pointers into it must not
    // be used.
    storage->Reset(0);
    return;
  }
  storage->Reset(total);
  char* cursor = storage->data();
  // The copy order is name, scope, argument names, then copied values, which gives "a\0b\0cd\0" in
  // the example.
  if (copy_all) {
    CopyAndRepoint(name, &cursor);
    CopyAndRepoint(scope, &cursor);
    for (int i = 0; i < size_; ++i) CopyAndRepoint(&names_[i], &cursor);
  }
  for (int i = 0; i < size_; ++i) {
    if (types_[i] == Type::kCopyString) CopyAndRepoint(&values_[i].as_string, &cursor);
  }
}

void TraceValue::AppendAsJson(const TraceEventArguments::Value& value,
                              TraceEventArguments::Type type, std::string* out) {
  AppendValue(value, type, true, out);
}

void TraceValue::AppendAsString(const TraceEventArguments::Value& value,
                                TraceEventArguments::Type type, std::string* out) {
  AppendValue(value, type, false, out);
}

}  // namespace base
