// The caller process of the recovery tests. It is started with an
// inherited pipe, reads the recovery program's handle value (hexadecimal,
// one line) from it, and checks what that handle allows: waiting, reading
// the exit code 42, and not ending the process. Exit code 0 when all of that
// holds; 1 no handle value; 2 the wait failed; 3 another exit code;
// 4 the process could be ended; 5 ending it failed with an error other than
// ERROR_ACCESS_DENIED.

#include <windows.h>

#include <cstdlib>
#include <string>

#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"

int wmain() {
  const std::vector<HANDLE> inherited = base::test::InheritedHandlesFromCommandLine();
  if (inherited.empty()) return 1;
  char text[32] = {};
  DWORD read = 0;
  if (!::ReadFile(inherited[0], text, sizeof(text) - 1, &read, nullptr) || read == 0) return 1;
  const HANDLE program = reinterpret_cast<HANDLE>(std::strtoull(text, nullptr, 16));
  if (!base::test::WaitForObjectWhileTestRuns(program)) return 2;
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(program, &exit_code) || exit_code != 42) return 3;
  if (::TerminateProcess(program, 7)) return 4;
  return ::GetLastError() == ERROR_ACCESS_DENIED ? 0 : 5;
}
