// Starting the programs the installer stub runs: the setup program, and in
// the patch step the installed setup program.

#ifndef BOOTPACK_PROCESS_LAUNCH_H_
#define BOOTPACK_PROCESS_LAUNCH_H_

#include <stddef.h>
#include <windows.h>

#include "bootpack/exit_outcome.h"
#include "bootpack/held_folder.h"

namespace bootpack {

struct InstallerConfig;

// Appends to `command` (`capacity` units) the stub's own arguments: the
// text of `own_command_line` after its first argument. Nothing is appended
// when there is none, when a quoted first argument is not closed, or when
// the text does not fit.
void AppendOwnArguments(const wchar_t* own_command_line, wchar_t* command, size_t capacity);

// Appends `text` enclosed in double quotation marks.
bool AppendQuoted(wchar_t* dest, size_t capacity, const wchar_t* text);

// Runs `program` with `command` as its whole command line (CreateProcessW
// may write into it), without a window or inherited handles, and waits for
// it without a time limit. The outcome is its exit code; when it cannot be
// started, `file_not_found` or `path_not_found` with the program's
// attributes, or `other_failure` with the Windows error; kProcessWaitFailed
// when its end cannot be awaited.
ExitOutcome LaunchAndAwaitProcess(const wchar_t* program, wchar_t* command, uint32_t file_not_found,
                                  uint32_t path_not_found, uint32_t other_failure);

// Runs the unpacked setup program with the archive, the previous version
// when there is one, and the stub's own arguments. With `folder`, the last
// components of both paths name entries of that held folder, which setup is
// started by and told of under the folder's final name: the program that
// runs and the archive it reads are the ones in the folder, wherever a link
// above it leads the paths now.
ExitOutcome LaunchSetup(const InstallerConfig& config, const wchar_t* archive_path,
                        const wchar_t* setup_path, const HeldFolder* folder = nullptr);

}  // namespace bootpack

#endif  // BOOTPACK_PROCESS_LAUNCH_H_
