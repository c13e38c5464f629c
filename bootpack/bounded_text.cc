// Byte filling and bounded UTF-16 text routines of the installer stub.
//
// Invariant relied on by the whole file: the compiler must not turn these
// loops back into calls of memset or memcpy, which in the stub are these
// very routines (the build passes -fno-tree-loop-distribute-patterns).

#include "bootpack/bounded_text.h"

namespace bootpack {
namespace {

wchar_t FoldAscii(wchar_t unit) {
  return (unit >= L'A' && unit <= L'Z') ? static_cast<wchar_t>(unit - L'A' + L'a') : unit;
}

size_t TextLength(const wchar_t* text) {
  size_t length = 0;
  while (text[length] != L'\0') ++length;
  return length;
}

}  // namespace

void FillBytes(void* dest, uint8_t value, size_t count) {
  // Volatile so that the loop stays a loop even where it could become memset.
  volatile uint8_t* bytes = static_cast<uint8_t*>(dest);
  for (size_t i = 0; i < count; ++i) bytes[i] = value;
}

void CopyBytes(void* dest, const void* source, size_t count) {
  uint8_t* to = static_cast<uint8_t*>(dest);
  const uint8_t* from = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < count; ++i) to[i] = from[i];
}

size_t BoundedStrLen(const wchar_t* text, size_t capacity) {
  if (text == nullptr || capacity < 2) return 0;
  size_t length = 0;
  while (length < capacity - 1 && text[length] != L'\0') ++length;
  return length;
}

bool BoundedStrCopy(wchar_t* dest, size_t capacity, const wchar_t* source) {
  if (dest == nullptr || capacity == 0) return false;
  if (source == nullptr) {
    dest[0] = L'\0';
    return false;
  }
  for (size_t i = 0; i < capacity; ++i) {
    dest[i] = source[i];
    if (source[i] == L'\0') return true;
  }
  dest[0] = L'\0';
  return false;
}

bool BoundedStrAppend(wchar_t* dest, size_t capacity, const wchar_t* source) {
  if (dest == nullptr || capacity == 0 || source == nullptr) return false;
  const size_t end = BoundedStrLen(dest, capacity);
  // Measure first, so that a text that does not fit changes nothing.
  const size_t room = capacity - end;
  size_t length = 0;
  while (length < room && source[length] != L'\0') ++length;
  if (length >= room) return false;
  for (size_t i = 0; i <= length; ++i) dest[end + i] = source[i];
  return true;
}

bool EndsWithNoCase(const wchar_t* text, const wchar_t* suffix) {
  if (text == nullptr || suffix == nullptr) return false;
  const size_t text_length = TextLength(text);
  const size_t suffix_length = TextLength(suffix);
  if (suffix_length > text_length) return false;
  const wchar_t* tail = text + (text_length - suffix_length);
  for (size_t i = 0; i < suffix_length; ++i) {
    if (FoldAscii(tail[i]) != FoldAscii(suffix[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(const wchar_t* text, const wchar_t* prefix) {
  if (text == nullptr || prefix == nullptr) return false;
  for (size_t i = 0; prefix[i] != L'\0'; ++i) {
    // A shorter text ends in its terminator, which matches no prefix unit.
    if (FoldAscii(text[i]) != FoldAscii(prefix[i])) return false;
  }
  return true;
}

const wchar_t* FindNoCase(const wchar_t* haystack, const wchar_t* needle) {
  if (needle == nullptr || needle[0] == L'\0') return haystack;
  if (haystack == nullptr) return nullptr;
  for (const wchar_t* start = haystack; *start != L'\0'; ++start) {
    if (StartsWithNoCase(start, needle)) return start;
  }
  return nullptr;
}

wchar_t* FindFileNamePart(wchar_t* path, size_t length) {
  wchar_t* name = path;
  for (size_t i = 0; i < length; ++i) {
    if (path[i] == L'\\') name = path + i + 1;
  }
  return name;
}

bool BytesToUpperHex(const uint8_t* bytes, size_t count, wchar_t* dest, size_t capacity) {
  if (dest == nullptr || 2 * count >= capacity) return false;
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i) {
    dest[2 * i] = kDigits[bytes[i] >> 4];
    dest[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  dest[2 * count] = L'\0';
  return true;
}

}  // namespace bootpack
