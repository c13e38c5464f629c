// The stand-in recovery program that the recovery tests pack into their
// packages: it writes its process id and command line to
// "<session id>.txt" in its working folder, waits while a file
// "<session id>.wait" is there (up to a minute), and exits with 42.

#include <windows.h>

#include <string>

namespace {

// The value of "--sessionid=" in the command line, or "none".
std::wstring SessionId(const std::wstring& command_line) {
  static constexpr wchar_t kSwitch[] = L"--sessionid=";
  const size_t at = command_line.find(kSwitch);
  if (at == std::wstring::npos) return L"none";
  const size_t start = at + wcslen(kSwitch);
  const size_t end = command_line.find(L' ', start);
  return command_line.substr(start, end == std::wstring::npos ? end : end - start);
}

}  // namespace

int wmain() {
  const std::wstring command_line = ::GetCommandLineW();
  const std::wstring session = SessionId(command_line);
  const std::wstring text = std::to_wstring(::GetCurrentProcessId()) + L"\n" + command_line;
  const std::wstring report = session + L".txt";
  HANDLE file = ::CreateFileW(report.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
                nullptr);
    ::CloseHandle(file);
  }
  const std::wstring marker = session + L".wait";
  for (int i = 0; i < 600 && ::GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) {
    ::Sleep(100);
  }
  return 42;
}
