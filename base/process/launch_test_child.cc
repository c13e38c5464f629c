// A program the launch tests start: it writes what it was given to the file
// named by its first argument (after an optional "--"), one item a line, in
// UTF-8:
//   arg:<each argument after the program, as CommandLineToArgvW splits it>
//   env:<each environment string>
//   cwd:<the current folder>
//   handle:<value>:<1 when it is an open handle in this process, else 0>
// for every further argument "--handle=<decimal value>". With
// "--exit-code=<n>" it ends with that code; with "--wait-forever" it never
// ends on its own. Writes to standard output "child says hi".

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string ToUtf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

bool StartsWith(const wchar_t* text, const wchar_t* prefix) {
  return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // The tests put "--" first, so that nothing after it is read as a switch.
  const int first = count > 1 && wcscmp(args[1], L"--") == 0 ? 2 : 1;
  if (args == nullptr || count <= first) return 99;
  FILE* report = _wfopen(args[first], L"wb");
  if (report == nullptr) return 98;
  unsigned exit_code = 0;
  bool wait_forever = false;
  for (int i = first + 1; i < count; ++i) {
    std::fprintf(report, "arg:%s\n", ToUtf8(args[i]).c_str());
    if (StartsWith(args[i], L"--handle=")) {
      const auto value = static_cast<uintptr_t>(_wtoi64(args[i] + 9));
      DWORD flags = 0;
      const bool open = ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
      std::fprintf(report, "handle:%llu:%d\n", static_cast<unsigned long long>(value), open);
    } else if (StartsWith(args[i], L"--exit-code=")) {
      exit_code = static_cast<unsigned>(_wtoi64(args[i] + 12));
    } else if (wcscmp(args[i], L"--wait-forever") == 0) {
      wait_forever = true;
    }
  }
  wchar_t* environment = ::GetEnvironmentStringsW();
  for (const wchar_t* variable = environment; *variable; variable += wcslen(variable) + 1) {
    std::fprintf(report, "env:%s\n", ToUtf8(variable).c_str());
  }
  ::FreeEnvironmentStringsW(environment);
  wchar_t folder[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, folder);
  std::fprintf(report, "cwd:%s\n", ToUtf8(folder).c_str());
  std::fclose(report);
  std::printf("child says hi");
  std::fflush(stdout);
  if (wait_forever) ::Sleep(INFINITE);
  return static_cast<int>(exit_code);
}
