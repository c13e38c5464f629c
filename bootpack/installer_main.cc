// The installer stub's process entry point. The stub links no C runtime, so
// this is the first code of ours that runs.

#include <windows.h>

#include "bootpack/installer.h"

// The image's own base, which the linker provides.
extern "C" IMAGE_DOS_HEADER __ImageBase;

extern "C" [[noreturn]] void InstallerEntryPoint() {
  const bootpack::ExitOutcome outcome =
      bootpack::RunInstaller(reinterpret_cast<HMODULE>(&__ImageBase));
  ::ExitProcess(outcome.exit_code);
}
