// A child for the child-process runner's tests.
//
//   child_process_probe.exe signal EXIT_CODE --inherited-handles=H1,...
//       sets every inherited event, then exits with EXIT_CODE (decimal).
//   child_process_probe.exe wait
//       waits until it is terminated.
//
// Exit code 2: bad arguments; 3: an inherited handle could not be set.

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "base/test/child_process.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "wait") == 0) {
    ::Sleep(INFINITE);
    return 0;
  }
  if (argc < 3 || std::strcmp(argv[1], "signal") != 0) return 2;
  const auto exit_code = static_cast<UINT>(std::strtoul(argv[2], nullptr, 10));
  for (HANDLE event : base::test::InheritedHandlesFromCommandLine()) {
    if (!::SetEvent(event)) return 3;
  }
  return static_cast<int>(exit_code);
}
