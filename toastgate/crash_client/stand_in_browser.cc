// A stand-in for the browser executable in tests. Each start writes a new
// file "start-<process id>.txt" into the folder that the environment
// variable SOLVANE_TEST_RECORD_DIR names (nothing without it) and exits
// with 0. The file is UTF-8, one entry a line:
//   command_line=<the raw command line>
//   arg=<each argument after the program, as CommandLineToArgvW splits it>
//   env=<each environment string>
// It is written under a temporary name and renamed once complete.

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "base/strings/utf_string_conversions.h"

int main() {
  wchar_t folder[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"SOLVANE_TEST_RECORD_DIR", folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 0;
  const std::wstring base =
      std::wstring(folder) + L"\\start-" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring partial = base + L".partial";
  FILE* record = _wfopen(partial.c_str(), L"wb");
  if (record == nullptr) return 1;
  std::fprintf(record, "command_line=%s\n", base::WideToUtf8(::GetCommandLineW()).c_str());
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; args != nullptr && i < count; ++i) {
    std::fprintf(record, "arg=%s\n", base::WideToUtf8(args[i]).c_str());
  }
  wchar_t* environment = ::GetEnvironmentStringsW();
  for (const wchar_t* variable = environment; *variable; variable += wcslen(variable) + 1) {
    std::fprintf(record, "env=%s\n", base::WideToUtf8(variable).c_str());
  }
  ::FreeEnvironmentStringsW(environment);
  std::fclose(record);
  return ::MoveFileW(partial.c_str(), (base + L".txt").c_str()) ? 0 : 1;
}
