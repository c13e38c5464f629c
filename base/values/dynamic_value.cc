/*
 * Implements an owned value tree. ValueDict keeps entries sorted by key in a vector, each value
 * held through a unique_ptr, and finds keys by binary search; ValueList keeps values inline in
 * insertion order. DynamicValue is a variant whose alternative index equals its ValueType, and its
 * moves empty the source's containers. ValueView reads a value without owning it: it copies
 * scalars and points at the string or container storage. Dotted paths walk nested dictionaries one
 * key at a time, and each typed getter traps on a kind mismatch.
 */
#include "base/values/dynamic_value.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/check.h"

namespace base {

namespace {

// Keys order as byte strings: unsigned bytes over the common prefix, then
// the shorter key first.
int CompareKeys(StringSpan a, StringSpan b) {
  // Example: "ab" against "abc" has 2 common bytes; memcmp gives 0, so the lengths decide and "ab"
  // sorts first with -1.
  const size_t common = static_cast<size_t>(std::min(a.size(), b.size()));
  // With no common bytes memcmp is skipped and only the lengths decide, so the empty key sorts
  // before every other key.
  if (common != 0) {
    const int result = std::memcmp(a.data(), b.data(), common);
    if (result != 0) return result;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Comparator for std::lower_bound: true while the entry's key sorts before the searched key.
bool EntryKeyLess(const ValueDict::Entry& entry, StringSpan key) {
  return CompareKeys(entry.key, key) < 0;
}

// Turns NaN and both infinities into 0.0, so a DynamicValue never holds a non-finite double.
double FiniteOrZero(double value) { return std::isfinite(value) ? value : 0.0; }

}  // namespace

// ValueDict -----------------------------------------------------------------

ValueDict::ValueDict() = default;
ValueDict::ValueDict(ValueDict&& other) noexcept = default;
ValueDict& ValueDict::operator=(ValueDict&& other) noexcept = default;
ValueDict::~ValueDict() = default;

void ValueDict::clear() { entries_.clear(); }

std::vector<ValueDict::Entry>::iterator ValueDict::LowerBound(StringSpan key) {
  // Binary search over the sorted entries; the result is where `key` is, or where it would be
  // inserted.
  return std::lower_bound(entries_.begin(), entries_.end(), key, EntryKeyLess);
}

std::vector<ValueDict::Entry>::const_iterator ValueDict::LowerBound(StringSpan key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key, EntryKeyLess);
}

DynamicValue* ValueDict::SetValue(StringSpan key, DynamicValue&& value) {
  // The value gets its own allocation, so the returned pointer does not move when later inserts
  // shift entries within the vector.
  auto stored = std::make_unique<DynamicValue>(std::move(value));
  DynamicValue* result = stored.get();
  auto it = LowerBound(key);
  // For an existing key the unique_ptr destroys the old value and takes the new one; the stored
  // key string is kept.
  if (it != entries_.end() && CompareKeys(it->key, key) == 0) {
    it->value = std::move(stored);
    return result;
  }
  if (entries_.size() == entries_.capacity()) {
    // Reserving moves the entries, so the insertion point is found again.
    const size_t index = static_cast<size_t>(it - entries_.begin());
    // Example: size 4 at capacity 4 reserves max(8, 5) = 8; an empty vector of capacity 0 reserves
    // max(0, 1) = 1.
    entries_.reserve(std::max(2 * entries_.capacity(), entries_.size() + 1));
    it = entries_.begin() + static_cast<ptrdiff_t>(index);
  }
  // Inserting at the lower bound keeps the keys sorted and unique; later entries shift up one
  // place.
  entries_.insert(it, Entry{key.ToString(), std::move(stored)});
  return result;
}

DynamicValue* ValueDict::SetBool(StringSpan key, bool value) {
  return SetValue(key, DynamicValue(value));
}

DynamicValue* ValueDict::SetInt(StringSpan key, int32_t value) {
  return SetValue(key, DynamicValue(value));
}

DynamicValue* ValueDict::SetDouble(StringSpan key, double value) {
  return SetValue(key, DynamicValue(value));
}

DynamicValue* ValueDict::SetStringPiece(StringSpan key, StringSpan value) {
  return SetValue(key, DynamicValue(value));
}

DynamicValue* ValueDict::SetCString(StringSpan key, const char* value) {
  return SetValue(key, DynamicValue(value));
}

DynamicValue* ValueDict::SetString(StringSpan key, std::string&& value) {
  return SetValue(key, DynamicValue(std::move(value)));
}

DynamicValue* ValueDict::SetDict(StringSpan key, ValueDict&& value) {
  return SetValue(key, DynamicValue(std::move(value)));
}

DynamicValue* ValueDict::SetList(StringSpan key, ValueList&& value) {
  return SetValue(key, DynamicValue(std::move(value)));
}

const DynamicValue* ValueDict::Find(StringSpan key) const {
  auto it = LowerBound(key);
  // The lower bound is the first key not less than `key`, which is a match only when it compares
  // equal.
  if (it == entries_.end() || CompareKeys(it->key, key) != 0) return nullptr;
  return it->value.get();
}

DynamicValue* ValueDict::Find(StringSpan key) {
  // Reuses the const search and casts the const away, which is valid because this object itself is
  // not const.
  return const_cast<DynamicValue*>(std::as_const(*this).Find(key));
}

const std::string* ValueDict::FindString(StringSpan key) const {
  const DynamicValue* value = Find(key);
  if (value == nullptr || !value->is_string()) return nullptr;
  return &value->GetString();
}

// Example: "a.b" finds "a", requires it to be a dictionary, then returns its "b"; "a." returns the
// value of "a" itself; "a" with no dot is a plain Find.
const DynamicValue* ValueDict::FindByDottedPath(StringSpan path) const {
  const std::string_view rest_of_path = path.view();
  const ValueDict* dict = this;
  size_t start = 0;
  while (true) {
    const size_t dot = rest_of_path.find('.', start);
    // With no dot, `dot - start` is huge and substr takes the rest of the path as the last
    // segment.
    const std::string_view segment = rest_of_path.substr(start, dot - start);
    const DynamicValue* found = dict->Find(segment);
    if (found == nullptr) return nullptr;
    // A "." at the very end adds no empty segment.
    if (dot == std::string_view::npos || dot + 1 == rest_of_path.size()) return found;
    // A step in the middle of the path must be a dictionary; a scalar or list there ends the walk
    // with null.
    if (!found->is_dict()) return nullptr;
    dict = &found->GetDict();
    start = dot + 1;
  }
}

DynamicValue* ValueDict::FindByDottedPath(StringSpan path) {
  return const_cast<DynamicValue*>(std::as_const(*this).FindByDottedPath(path));
}

// ValueList -----------------------------------------------------------------

ValueList::ValueList() = default;
ValueList::ValueList(ValueList&& other) noexcept = default;
ValueList& ValueList::operator=(ValueList&& other) noexcept = default;
ValueList::~ValueList() = default;

size_t ValueList::size() const { return items_.size(); }
bool ValueList::empty() const { return items_.empty(); }
ValueList::const_iterator ValueList::begin() const { return items_.begin(); }
ValueList::const_iterator ValueList::end() const { return items_.end(); }

const DynamicValue& ValueList::operator[](size_t index) const {
  // CHECK_LT traps on an index at or past the end instead of reading beyond the vector.
  CHECK_LT(index, items_.size());
  return items_[index];
}

DynamicValue& ValueList::operator[](size_t index) {
  CHECK_LT(index, items_.size());
  return items_[index];
}

void ValueList::clear() { items_.clear(); }

// Values are stored inline, so an append that grows the vector moves every element and invalidates
// references from operator[].
void ValueList::Append(DynamicValue&& value) { items_.push_back(std::move(value)); }

void ValueList::AppendDict(ValueDict&& dict) { items_.emplace_back(std::move(dict)); }

// DynamicValue --------------------------------------------------------------

DynamicValue::DynamicValue() = default;

DynamicValue::DynamicValue(Type type) {
  // Each case emplaces the alternative whose index equals `type`, holding false, 0, 0.0 or an
  // empty container; kNone keeps the default monostate.
  switch (type) {
    case Type::kNone:
      return;
    case Type::kBoolean:
      payload_.emplace<bool>(false);
      return;
    case Type::kInteger:
      payload_.emplace<int32_t>(0);
      return;
    case Type::kDouble:
      payload_.emplace<double>(0.0);
      return;
    case Type::kString:
      payload_.emplace<std::string>();
      return;
    case Type::kBinary:
      payload_.emplace<BinaryBlob>();
      return;
    case Type::kDictionary:
      payload_.emplace<ValueDict>();
      return;
    case Type::kList:
      payload_.emplace<ValueList>();
      return;
  }
  // Reached only for a Type outside the listed enumerators, such as one cast from an arbitrary
  // integer.
  NOTREACHED();
}

DynamicValue::DynamicValue(bool value) : payload_(std::in_place_type<bool>, value) {}
DynamicValue::DynamicValue(int32_t value) : payload_(std::in_place_type<int32_t>, value) {}
// Example: DynamicValue(NAN) and DynamicValue(INFINITY) both hold 0.0 of kind kDouble.
DynamicValue::DynamicValue(double value)
    : payload_(std::in_place_type<double>, FiniteOrZero(value)) {}
// Delegates to the StringSpan constructor, which copies the characters into an owned string.
DynamicValue::DynamicValue(const char* value) : DynamicValue(StringSpan(value)) {}
DynamicValue::DynamicValue(StringSpan value)
    : payload_(std::in_place_type<std::string>, value.ToString()) {}
DynamicValue::DynamicValue(std::string&& value)
    : payload_(std::in_place_type<std::string>, std::move(value)) {
  // A moved-from std::string is valid but unspecified, so it is cleared to leave the caller's
  // string empty.
  value.clear();
}
DynamicValue::DynamicValue(BinaryBlob&& value)
    : payload_(std::in_place_type<BinaryBlob>, std::move(value)) {
  value.clear();
}
DynamicValue::DynamicValue(ValueDict&& value)
    : payload_(std::in_place_type<ValueDict>, std::move(value)) {
  // Clearing after the move leaves the caller's dictionary empty, as the constructor promises.
  value.clear();
}
DynamicValue::DynamicValue(ValueList&& value)
    : payload_(std::in_place_type<ValueList>, std::move(value)) {
  value.clear();
}

// Moving the variant keeps the source's kind; for example, a moved string stays kString but is
// emptied by ClearMovedFromStorage.
DynamicValue::DynamicValue(DynamicValue&& other) noexcept : payload_(std::move(other.payload_)) {
  other.ClearMovedFromStorage();
}

DynamicValue& DynamicValue::operator=(DynamicValue&& other) noexcept {
  if (this == &other) return *this;
  // The source may live inside this value's payload (a child being hoisted),
  // so it is taken out before the old payload is destroyed.
  Payload taken(std::move(other.payload_));
  // The source is cleared before the old payload is replaced, because the source may be a child
  // inside that payload and is destroyed by the assignment.
  other.ClearMovedFromStorage();
  payload_ = std::move(taken);
  return *this;
}

DynamicValue::~DynamicValue() = default;

void DynamicValue::ClearMovedFromStorage() {
  // The standard leaves moved-from strings unspecified; callers rely on empty.
  if (auto* text = std::get_if<std::string>(&payload_)) text->clear();
  if (auto* blob = std::get_if<BinaryBlob>(&payload_)) blob->clear();
  if (auto* dict = std::get_if<ValueDict>(&payload_)) dict->clear();
  if (auto* list = std::get_if<ValueList>(&payload_)) list->clear();
}

bool DynamicValue::GetBool() const {
  // The CHECK traps on a kind mismatch, so get_if cannot return null here.
  CHECK(is_bool());
  return *std::get_if<bool>(&payload_);
}

int32_t DynamicValue::GetInt() const {
  CHECK(is_int());
  return *std::get_if<int32_t>(&payload_);
}

double DynamicValue::GetDouble() const {
  CHECK(is_double());
  return *std::get_if<double>(&payload_);
}

const std::string& DynamicValue::GetString() const {
  CHECK(is_string());
  return *std::get_if<std::string>(&payload_);
}

const BinaryBlob& DynamicValue::GetBlob() const {
  CHECK(is_blob());
  return *std::get_if<BinaryBlob>(&payload_);
}

const ValueDict& DynamicValue::GetDict() const {
  CHECK(is_dict());
  return *std::get_if<ValueDict>(&payload_);
}

ValueDict& DynamicValue::GetDict() {
  CHECK(is_dict());
  return *std::get_if<ValueDict>(&payload_);
}

const ValueList& DynamicValue::GetList() const {
  CHECK(is_list());
  return *std::get_if<ValueList>(&payload_);
}

ValueList& DynamicValue::GetList() {
  CHECK(is_list());
  return *std::get_if<ValueList>(&payload_);
}

const DynamicValue* DynamicValue::FindByDottedPathOfType(StringSpan path, Type type) const {
  // GetDict traps unless this value is a dictionary, while a path ending at a value of another
  // kind only yields null.
  const DynamicValue* found = GetDict().FindByDottedPath(path);
  if (found == nullptr || found->type() != type) return nullptr;
  return found;
}

DynamicValue* DynamicValue::FindByDottedPathOfType(StringSpan path, Type type) {
  return const_cast<DynamicValue*>(std::as_const(*this).FindByDottedPathOfType(path, type));
}

const ValueList* DynamicValue::FindListByDottedPath(StringSpan path) const {
  const DynamicValue* found = FindByDottedPathOfType(path, Type::kList);
  // The kind was already checked by the path lookup, so GetList here does not trap.
  return found ? &found->GetList() : nullptr;
}

ValueList* DynamicValue::FindListByDottedPath(StringSpan path) {
  return const_cast<ValueList*>(std::as_const(*this).FindListByDottedPath(path));
}

ValueView DynamicValue::MakeView() const {
  // Each case reads through the checked getter of the kind switched on, so the getter's CHECK
  // always holds.
  switch (type()) {
    case Type::kNone:
      // A default-built payload holds monostate, the kNone alternative.
      return ValueView(ValueView::Payload());
    case Type::kBoolean:
      return ValueView(ValueView::Payload(std::in_place_type<bool>, GetBool()));
    case Type::kInteger:
      return ValueView(ValueView::Payload(std::in_place_type<int32_t>, GetInt()));
    case Type::kDouble:
      return ValueView(ValueView::Payload(std::in_place_type<double>, GetDouble()));
    case Type::kString:
      // The span points into this value's string; changing or destroying that string invalidates
      // the view.
      return ValueView(ValueView::Payload(std::in_place_type<StringSpan>, GetString()));
    case Type::kBinary:
      return ValueView(ValueView::Payload(std::in_place_type<const BinaryBlob*>, &GetBlob()));
    case Type::kDictionary:
      return ValueView(ValueView::Payload(std::in_place_type<const ValueDict*>, &GetDict()));
    case Type::kList:
      return ValueView(ValueView::Payload(std::in_place_type<const ValueList*>, &GetList()));
  }
  NOTREACHED();
}

// ValueView -----------------------------------------------------------------

ValueView::ValueView(const DynamicValue& value) : ValueView(value.MakeView()) {}
// A bare dictionary is viewed like a dictionary-kind value: kind kDictionary pointing at it.
ValueView::ValueView(const ValueDict& dict)
    : payload_(std::in_place_type<const ValueDict*>, &dict) {}
ValueView::ValueView(const ValueList& list)
    : payload_(std::in_place_type<const ValueList*>, &list) {}

bool ValueView::GetBool() const {
  CHECK(type() == ValueType::kBoolean);
  return *std::get_if<bool>(&payload_);
}

int32_t ValueView::GetInt() const {
  CHECK(type() == ValueType::kInteger);
  return *std::get_if<int32_t>(&payload_);
}

double ValueView::GetDouble() const {
  CHECK(type() == ValueType::kDouble);
  return *std::get_if<double>(&payload_);
}

StringSpan ValueView::GetString() const {
  CHECK(type() == ValueType::kString);
  return *std::get_if<StringSpan>(&payload_);
}

const BinaryBlob& ValueView::GetBlob() const {
  CHECK(type() == ValueType::kBinary);
  // get_if yields a pointer to the stored pointer, which is then followed to the viewed blob.
  return **std::get_if<const BinaryBlob*>(&payload_);
}

const ValueDict& ValueView::GetDict() const {
  CHECK(type() == ValueType::kDictionary);
  return **std::get_if<const ValueDict*>(&payload_);
}

const ValueList& ValueView::GetList() const {
  CHECK(type() == ValueType::kList);
  return **std::get_if<const ValueList*>(&payload_);
}

}  // namespace base
