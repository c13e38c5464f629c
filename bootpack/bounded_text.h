// Byte filling and UTF-16 text routines over fixed-size buffers.
//
// The stub links no C runtime, so these stand in for memset and the string
// functions. Capacities count UTF-16 units including the terminator; a text
// that does not fit is a failure, never silently truncated.

#ifndef BOOTPACK_BOUNDED_TEXT_H_
#define BOOTPACK_BOUNDED_TEXT_H_

#include <stddef.h>
#include <stdint.h>

namespace bootpack {

// Capacities of the stub's fixed buffers, in UTF-16 units.
inline constexpr size_t kMaxPathUnits = 260;
inline constexpr size_t kMaxCommandUnits = 1040;

// Sets `count` bytes at `dest` to `value`.
void FillBytes(void* dest, uint8_t value, size_t count);

// Copies `count` bytes from `source` to `dest`; the two must not overlap.
void CopyBytes(void* dest, const void* source, size_t count);

// The units before the terminator, at most `capacity` - 1; 0 when `text` is
// null or `capacity` is below 2.
size_t BoundedStrLen(const wchar_t* text, size_t capacity);

// Copies `source` with its terminator. When it does not fit, `dest` is left
// empty and the result is false.
bool BoundedStrCopy(wchar_t* dest, size_t capacity, const wchar_t* source);

// Appends `source` to the text in `dest`. When it does not fit, `dest` is
// left as it was and the result is false.
bool BoundedStrAppend(wchar_t* dest, size_t capacity, const wchar_t* source);

// ASCII case-insensitive comparisons: only A to Z fold to a to z. An empty
// suffix or prefix always matches; a null argument never does.
bool EndsWithNoCase(const wchar_t* text, const wchar_t* suffix);
bool StartsWithNoCase(const wchar_t* text, const wchar_t* prefix);

// The first occurrence of `needle` in `haystack`, ASCII case-insensitive;
// `haystack` itself for a null or empty needle; null when there is none.
const wchar_t* FindNoCase(const wchar_t* haystack, const wchar_t* needle);

// The position just after the last backslash among the first `length` units
// of `path`; `path` itself when there is none.
wchar_t* FindFileNamePart(wchar_t* path, size_t length);
inline const wchar_t* FindFileNamePart(const wchar_t* path, size_t length) {
  return FindFileNamePart(const_cast<wchar_t*>(path), length);
}
// The last component of the terminated `path` (of up to kMaxPathUnits
// units): the name of the entry it leads to in its folder.
inline const wchar_t* FileNameOf(const wchar_t* path) {
  return FindFileNamePart(path, BoundedStrLen(path, kMaxPathUnits));
}

// Writes two upper-case hexadecimal digits per byte, high half first, and a
// terminator. Writes nothing and fails unless 2 * `count` < `capacity`.
bool BytesToUpperHex(const uint8_t* bytes, size_t count, wchar_t* dest, size_t capacity);

}  // namespace bootpack

#endif  // BOOTPACK_BOUNDED_TEXT_H_
