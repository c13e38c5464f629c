// Opens the file named by its first argument without sharing it (creating
// it when missing), holds it for the milliseconds of its second argument
// ("forever" for ever), closes it and exits with 0; 2 when it could not open
// it.

#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <cwctype>

int main() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr || count != 3) return 1;
  HANDLE file = ::CreateFileW(args[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  const bool forever = std::wcscmp(args[2], L"forever") == 0;
  ::Sleep(forever ? INFINITE : static_cast<DWORD>(std::wcstoul(args[2], nullptr, 10)));
  ::CloseHandle(file);
  return 0;
}
