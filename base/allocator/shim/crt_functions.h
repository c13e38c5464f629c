// The C runtime's own heap functions, for blocks the shim did not hand out.
//
// The shim defines malloc, free and the rest in every module, so the import
// library's entries are never linked; these look the runtime's functions up
// in msvcrt.dll instead, once each. Only blocks that msvcrt.dll allocated
// for itself and handed out reach them.

#ifndef BASE_ALLOCATOR_SHIM_CRT_FUNCTIONS_H_
#define BASE_ALLOCATOR_SHIM_CRT_FUNCTIONS_H_

#include <cstddef>

namespace base::allocator_shim::internal {

// msvcrt.dll's functions that the shim hands foreign blocks to, or wraps.
enum class CrtFunction {
  kFree,
  kRealloc,
  kMsize,
  kExpand,
  kAlignedFree,
  kAlignedRealloc,
  kFullpath,
  kWfullpath,
  kGetcwd,
  kWgetcwd,
  kTempnam,
  kWtempnam,
  kCount,
};

// The function's address in msvcrt.dll; traps when it cannot be found.
// Keeps the thread's last error.
void* FindCrtFunction(CrtFunction function);

template <typename Function>
Function* CrtFunctionAs(CrtFunction function) {
  return reinterpret_cast<Function*>(FindCrtFunction(function));
}

}  // namespace base::allocator_shim::internal

#endif  // BASE_ALLOCATOR_SHIM_CRT_FUNCTIONS_H_
