#include "base/test/child_process.h"

#include <windows.h>

#include <vector>

#include "base/win/owned_handle.h"

namespace base::test {
ChildProcessResult RunChildProcess(const std::wstring& command_line) {
  ChildProcessResult result;
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE read_handle = nullptr;
  HANDLE write_handle = nullptr;
  if (!::CreatePipe(&read_handle, &write_handle, &inheritable, 0)) return result;
  OwnedHandle read_end(read_handle);
  OwnedHandle write_end(write_handle);
  // Only the child's copy of the write end may be inherited.
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end.get();
  startup.hStdError = write_end.get();

  // CreateProcessW may write into the command line.
  std::vector<wchar_t> mutable_line(command_line.begin(), command_line.end());
  mutable_line.push_back(L'\0');
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return result;
  }
  OwnedHandle process_handle(process.hProcess);
  OwnedHandle thread_handle(process.hThread);
  // Our copy of the write end must go, or the read below never sees the end.
  write_end.Close();

  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(read_end.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    result.output.append(buffer, read);
  }
  ::WaitForSingleObject(process_handle.get(), INFINITE);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process_handle.get(), &exit_code);
  result.started = true;
  result.exit_code = exit_code;
  return result;
}

std::wstring CurrentExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring CurrentExecutableDirectory() {
  std::wstring path = CurrentExecutablePath();
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring(L".") : path.substr(0, separator);
}

}  // namespace base::test
