// Opens the file named by its first argument without sharing it (creating
// it when missing) and holds it: for the milliseconds of its second
// argument, for ever with "forever", or until the named event of an
// argument "event=<name>" is signalled. Then it closes the file and exits
// with 0; 2 when it could not open the file, 3 when the event is missing.

#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <cwctype>

int main() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr || count != 3) return 1;
  // The test probes the file until it is held, so it may have it open for a
  // moment: try again then.
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 10000 && file == INVALID_HANDLE_VALUE; ++attempt) {
    file = ::CreateFileW(args[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_SHARING_VIOLATION) return 2;
    if (file == INVALID_HANDLE_VALUE) ::Sleep(1);
  }
  if (file == INVALID_HANDLE_VALUE) return 2;
  if (std::wcsncmp(args[2], L"event=", 6) == 0) {
    HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, args[2] + 6);
    if (release == nullptr) return 3;
    ::WaitForSingleObject(release, INFINITE);
  } else {
    const bool forever = std::wcscmp(args[2], L"forever") == 0;
    ::Sleep(forever ? INFINITE : static_cast<DWORD>(std::wcstoul(args[2], nullptr, 10)));
  }
  ::CloseHandle(file);
  return 0;
}
