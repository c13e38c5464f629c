// The exports of quibcore.dll: the function table, and (from the verifier
// export object) the handle verifier the modules of a process share.

#include "quib/core/entrypoints.h"
#include "quib/core/system_thunks.h"

extern "C" __declspec(dllexport) void QuibGetSystemThunks(QuibSystemThunks* thunks) {
  quib::GetSystemThunks(thunks);
}
