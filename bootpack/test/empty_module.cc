// The entry point of the test DLLs built without the C runtime: they only
// export functions or carry resources, so there is nothing to set up.

#include <windows.h>

extern "C" BOOL WINAPI BareDllEntry(HINSTANCE, DWORD, void*) { return TRUE; }
