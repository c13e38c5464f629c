// A stand-in cabinet library whose functions exist but expand nothing. A
// stub that loaded it in place of the system's would fail every expansion.

#include <windows.h>

extern "C" {

__declspec(dllexport) void* __cdecl FDICreate(void*, void*, void*, void*, void*, void*, void*, int,
                                              void*) {
  return nullptr;
}

__declspec(dllexport) BOOL __cdecl FDIDestroy(void*) { return FALSE; }

__declspec(dllexport) BOOL __cdecl FDICopy(void*, char*, char*, int, void*, void*, void*) {
  return FALSE;
}

}  // extern "C"
