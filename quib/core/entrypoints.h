// The library's function table and the process start and stop behind its
// first and last slots.

#ifndef QUIB_CORE_ENTRYPOINTS_H_
#define QUIB_CORE_ENTRYPOINTS_H_

#include "quib/core/system_thunks.h"

namespace quib {

// What the exported `QuibGetSystemThunks` does: copies the table into
// `thunks` as far as its size field asks (368 at most, written back when it
// asked for more); a size below 336 stops the process.
void GetSystemThunks(QuibSystemThunks* thunks);

}  // namespace quib

#endif  // QUIB_CORE_ENTRYPOINTS_H_
