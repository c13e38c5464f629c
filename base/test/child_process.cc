#include "base/test/child_process.h"

#include <windows.h>

#include <cwchar>
#include <memory>
#include <vector>

#include "base/win/owned_handle.h"

namespace base::test {
namespace {

// The attribute list that limits inheritance to the given handles.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  ~HandleListAttribute() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::wstring HandleValues(std::span<const HANDLE> handles) {
  std::wstring values;
  for (HANDLE handle : handles) {
    wchar_t text[24];
    std::swprintf(text, 24, L"%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
    if (!values.empty()) values += L',';
    values += text;
  }
  return values;
}

}  // namespace

OwnedProcess StartChildProcess(const std::wstring& command_line,
                               std::span<const HANDLE> inherited_handles) {
  std::wstring line = command_line;
  std::vector<HANDLE> handles(inherited_handles.begin(), inherited_handles.end());
  for (HANDLE handle : handles) {
    if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return {};
  }
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  std::unique_ptr<HandleListAttribute> attribute;
  if (!handles.empty()) {
    line += L" --";
    line += kInheritedHandlesSwitch;
    line += L'=';
    line += HandleValues(handles);
    attribute = std::make_unique<HandleListAttribute>(handles);
    if (attribute->get() == nullptr) return {};
    startup.lpAttributeList = attribute->get();
  }
  // CreateProcessW may write into the command line.
  std::vector<wchar_t> mutable_line(line.begin(), line.end());
  mutable_line.push_back(L'\0');
  PROCESS_INFORMATION process = {};
  const BOOL created = ::CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr,
                                        !handles.empty(), EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        nullptr, &startup.StartupInfo, &process);
  if (!created) return {};
  OwnedHandle thread(process.hThread);
  return OwnedProcess(process.hProcess);
}

std::optional<uint32_t> WaitForChildExit(const OwnedProcess& process, Duration timeout) {
  if (!process.IsValid() || process.is_current()) return std::nullopt;
  DWORD wait_ms = INFINITE;
  if (!timeout.is_max()) {
    const int64_t ms = timeout.InMilliseconds();
    wait_ms = ms <= 0 ? 0 : ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
  }
  if (::WaitForSingleObject(process.Handle(), wait_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.Handle(), &exit_code)) return std::nullopt;
  return exit_code;
}

bool TerminateChildProcess(const OwnedProcess& process, uint32_t exit_code) {
  if (!process.IsValid() || process.is_current()) return false;
  if (!::TerminateProcess(process.Handle(), exit_code)) return false;
  return ::WaitForSingleObject(process.Handle(), INFINITE) == WAIT_OBJECT_0;
}

std::vector<HANDLE> InheritedHandlesFromCommandLine() {
  std::vector<HANDLE> handles;
  const std::wstring prefix = std::wstring(L"--") + kInheritedHandlesSwitch + L"=";
  const wchar_t* found = std::wcsstr(::GetCommandLineW(), prefix.c_str());
  if (found == nullptr) return handles;
  const wchar_t* cursor = found + prefix.size();
  for (;;) {
    wchar_t* end = nullptr;
    const unsigned long long value = std::wcstoull(cursor, &end, 16);
    if (end == cursor) break;
    handles.push_back(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
    if (*end != L',') break;
    cursor = end + 1;
  }
  return handles;
}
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

std::string OutputWithUnixLineEnds(const ChildProcessResult& result) {
  std::string output;
  output.reserve(result.output.size());
  for (char c : result.output) {
    if (c != '\r') output += c;
  }
  return output;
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
