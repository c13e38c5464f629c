// Binds the C runtime's heap functions of this module to the shim.
//
// mingw declares malloc, calloc, realloc and free without dllimport, so
// defining them here binds every direct call at link time, our code and the
// static C++ runtime alike. The underscored functions are declared
// dllimport, so callers go through their __imp_ pointers: those are defined
// here too, which also keeps the import library's entries out of the link.
// This file includes no C runtime header, whose dllimport declarations
// would clash with these definitions.
//
// msvcrt.dll still allocates on its own heap for itself (stdio buffers,
// locale tables) and for some functions that hand the block to the caller.
// Such blocks never lie in Corvel's pools: free, realloc and the size query
// pass them to msvcrt.dll's own functions, and the functions known to hand
// out blocks are wrapped to return shim blocks instead.

#include <stddef.h>
#include <stdint.h>

#include "base/allocator/corvel/pool_locations.h"
#include "base/allocator/shim/allocator_shim.h"
#include "base/allocator/shim/crt_functions.h"
#include "base/immediate_crash.h"

namespace {

using base::allocator_shim::internal::CrtFunction;
using base::allocator_shim::internal::CrtFunctionAs;

// msvcrt.dll allocates _MAX_PATH characters when _fullpath gets no buffer,
// and callers may write that far.
constexpr size_t kMaxPath = 260;

bool IsShimBlock(const void* pointer) {
  return base::corvel::IsInAnyRootPool(reinterpret_cast<uintptr_t>(pointer));
}

void CrtFree(void* pointer) { CrtFunctionAs<void(void*)>(CrtFunction::kFree)(pointer); }

size_t CrtMsize(void* pointer) {
  return CrtFunctionAs<size_t(void*)>(CrtFunction::kMsize)(pointer);
}

void* CrtRealloc(void* pointer, size_t size) {
  return CrtFunctionAs<void*(void*, size_t)>(CrtFunction::kRealloc)(pointer, size);
}

template <typename Char>
size_t Length(const Char* text) {
  size_t length = 0;
  while (text[length]) ++length;
  return length;
}

// A shim copy of `text`, with room for at least `min_chars` characters.
template <typename Char>
Char* Duplicate(const Char* text, size_t min_chars = 0) {
  if (!text) return nullptr;
  const size_t chars = Length(text) + 1;
  auto* copy = static_cast<Char*>(
      base::allocator_shim::ShimMalloc((chars > min_chars ? chars : min_chars) * sizeof(Char)));
  __builtin_memcpy(copy, text, chars * sizeof(Char));
  return copy;
}

// Moves a string that msvcrt.dll allocated for the caller into a shim block.
template <typename Char>
Char* AdoptCrtString(Char* text, size_t min_chars) {
  if (!text) return nullptr;
  Char* copy = Duplicate(text, min_chars);
  CrtFree(text);
  return copy;
}

}  // namespace

extern "C" {

void* malloc(size_t size) { return base::allocator_shim::ShimMalloc(size); }

void* calloc(size_t count, size_t size) { return base::allocator_shim::ShimCalloc(count, size); }

void* realloc(void* pointer, size_t size) {
  if (pointer && !IsShimBlock(pointer)) return CrtRealloc(pointer, size);
  return base::allocator_shim::ShimRealloc(pointer, size);
}

void free(void* pointer) {
  if (IsShimBlock(pointer)) {
    base::allocator_shim::ShimFree(pointer);
  } else if (pointer) {
    CrtFree(pointer);
  }
}

void* _recalloc(void* pointer, size_t count, size_t size) {
  if (!pointer || IsShimBlock(pointer)) {
    return base::allocator_shim::ShimRecalloc(pointer, count, size);
  }
  // msvcrt.dll has no _recalloc: the same steps on its own functions.
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) base::ImmediateCrash();
  const size_t old_size = CrtMsize(pointer);
  void* result = CrtRealloc(pointer, bytes);
  if (result && bytes > old_size) {
    __builtin_memset(static_cast<char*>(result) + old_size, 0, bytes - old_size);
  }
  return result;
}

size_t _msize(void* pointer) {
  if (pointer && !IsShimBlock(pointer)) return CrtMsize(pointer);
  return base::allocator_shim::ShimGetSizeEstimate(pointer);
}

// Succeeds only when the block's usable size already covers `size`: the
// allocator does not grow slots in place for this.
void* _expand(void* pointer, size_t size) {
  if (pointer && !IsShimBlock(pointer)) {
    return CrtFunctionAs<void*(void*, size_t)>(CrtFunction::kExpand)(pointer, size);
  }
  if (!pointer || size > base::allocator_shim::ShimGetSizeEstimate(pointer)) return nullptr;
  return pointer;
}

void* _aligned_malloc(size_t size, size_t alignment) {
  return base::allocator_shim::ShimAlignedMalloc(size, alignment);
}

void* _aligned_realloc(void* pointer, size_t size, size_t alignment) {
  if (pointer && !IsShimBlock(pointer)) {
    return CrtFunctionAs<void*(void*, size_t, size_t)>(CrtFunction::kAlignedRealloc)(pointer, size,
                                                                                     alignment);
  }
  return base::allocator_shim::ShimAlignedRealloc(pointer, size, alignment);
}

void _aligned_free(void* pointer) {
  if (IsShimBlock(pointer)) {
    base::allocator_shim::ShimAlignedFree(pointer);
  } else if (pointer) {
    CrtFunctionAs<void(void*)>(CrtFunction::kAlignedFree)(pointer);
  }
}

char* _strdup(const char* text) { return Duplicate(text); }
char* strdup(const char* text) { return Duplicate(text); }
wchar_t* _wcsdup(const wchar_t* text) { return Duplicate(text); }
wchar_t* wcsdup(const wchar_t* text) { return Duplicate(text); }

char* _fullpath(char* buffer, const char* path, size_t size) {
  auto* crt = CrtFunctionAs<char*(char*, const char*, size_t)>(CrtFunction::kFullpath);
  if (buffer) return crt(buffer, path, size);
  return AdoptCrtString(crt(nullptr, path, size), kMaxPath);
}

wchar_t* _wfullpath(wchar_t* buffer, const wchar_t* path, size_t size) {
  auto* crt = CrtFunctionAs<wchar_t*(wchar_t*, const wchar_t*, size_t)>(CrtFunction::kWfullpath);
  if (buffer) return crt(buffer, path, size);
  return AdoptCrtString(crt(nullptr, path, size), kMaxPath);
}

// Without a buffer the result has room for at least `size` characters, as
// msvcrt.dll's own has.
char* _getcwd(char* buffer, int size) {
  auto* crt = CrtFunctionAs<char*(char*, int)>(CrtFunction::kGetcwd);
  if (buffer) return crt(buffer, size);
  return AdoptCrtString(crt(nullptr, size), size > 0 ? static_cast<size_t>(size) : 0);
}
char* getcwd(char* buffer, int size) { return _getcwd(buffer, size); }

wchar_t* _wgetcwd(wchar_t* buffer, int size) {
  auto* crt = CrtFunctionAs<wchar_t*(wchar_t*, int)>(CrtFunction::kWgetcwd);
  if (buffer) return crt(buffer, size);
  return AdoptCrtString(crt(nullptr, size), size > 0 ? static_cast<size_t>(size) : 0);
}

char* _tempnam(const char* directory, const char* prefix) {
  auto* crt = CrtFunctionAs<char*(const char*, const char*)>(CrtFunction::kTempnam);
  return AdoptCrtString(crt(directory, prefix), 0);
}
char* tempnam(const char* directory, const char* prefix) { return _tempnam(directory, prefix); }

wchar_t* _wtempnam(const wchar_t* directory, const wchar_t* prefix) {
  auto* crt = CrtFunctionAs<wchar_t*(const wchar_t*, const wchar_t*)>(CrtFunction::kWtempnam);
  return AdoptCrtString(crt(directory, prefix), 0);
}

// The import pointers that dllimport callers read.
void* (*__imp_malloc)(size_t) = &malloc;
void* (*__imp_calloc)(size_t, size_t) = &calloc;
void* (*__imp_realloc)(void*, size_t) = &realloc;
void (*__imp_free)(void*) = &free;
void* (*__imp__recalloc)(void*, size_t, size_t) = &_recalloc;
size_t (*__imp__msize)(void*) = &_msize;
void* (*__imp__expand)(void*, size_t) = &_expand;
void* (*__imp__aligned_malloc)(size_t, size_t) = &_aligned_malloc;
void* (*__imp__aligned_realloc)(void*, size_t, size_t) = &_aligned_realloc;
void (*__imp__aligned_free)(void*) = &_aligned_free;
char* (*__imp__strdup)(const char*) = &_strdup;
char* (*__imp_strdup)(const char*) = &strdup;
wchar_t* (*__imp__wcsdup)(const wchar_t*) = &_wcsdup;
wchar_t* (*__imp_wcsdup)(const wchar_t*) = &wcsdup;
char* (*__imp__fullpath)(char*, const char*, size_t) = &_fullpath;
wchar_t* (*__imp__wfullpath)(wchar_t*, const wchar_t*, size_t) = &_wfullpath;
char* (*__imp__getcwd)(char*, int) = &_getcwd;
char* (*__imp_getcwd)(char*, int) = &getcwd;
wchar_t* (*__imp__wgetcwd)(wchar_t*, int) = &_wgetcwd;
char* (*__imp__tempnam)(const char*, const char*) = &_tempnam;
char* (*__imp_tempnam)(const char*, const char*) = &tempnam;
wchar_t* (*__imp__wtempnam)(const wchar_t*, const wchar_t*) = &_wtempnam;

}  // extern "C"
