// The installer stub end to end: puts the demo stub into a fresh download
// folder, runs it as a user would, and checks what the setup program it
// unpacked saw and what was left behind. Prints one verdict line.

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bootpack/test/bootpack_test_util.h"

namespace {

using bootpack::test::BuildOutputPath;

// Not one of the stub's own codes, so passing it on shows.
constexpr uint32_t kSetupExitCode = 7;

// The string takes the length that GetCurrentDirectoryW returns, which excludes the terminator.
std::wstring CurrentDirectory() {
  wchar_t path[MAX_PATH];
  return std::wstring(path, ::GetCurrentDirectoryW(MAX_PATH, path));
}

// Everything before the last backslash, so a\b\setup.exe gives a\b.
std::wstring Parent(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

// The first call returns the size including the terminator, hence bytes - 1 characters; a failed
// call gives an empty string.
std::string Narrow(const std::wstring& text) {
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string result(bytes > 0 ? bytes - 1 : 0, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, result.data(), bytes, nullptr, nullptr);
  return result;
}

// Prints the failing verdict and returns 1 as the process exit status.
int Fail(const std::string& why) {
  std::printf("verdict: bootpack did not install: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  const std::wstring download_folder = CurrentDirectory() + L"\\Orvane Download";
  const std::wstring stub = download_folder + L"\\bootpack.exe";
  const std::wstring record = CurrentDirectory() + L"\\setup-record.txt";
  // CreateDirectoryW fails when the folder already exists, so a folder left from a previous run
  // stops the demo before the stub runs.
  if (!::CreateDirectoryW(download_folder.c_str(), nullptr) ||
      !::CopyFileW(BuildOutputPath(L"bootpack_demo_stub.exe").c_str(), stub.c_str(), FALSE)) {
    return Fail("the demo stub could not be put in place");
  }
  // The stand-in setup program reads these from the environment it inherits.
  ::SetEnvironmentVariableW(L"BOOTPACK_TEST_RECORD", record.c_str());
  ::SetEnvironmentVariableW(L"BOOTPACK_TEST_EXIT_CODE", std::to_wstring(kSetupExitCode).c_str());

  // The command line repeats the quoted stub path as its first token and adds one argument that
  // the stub must pass on to setup.
  const std::optional<uint32_t> exit_code =
      bootpack::test::RunProgram(stub, L"\"" + stub + L"\" --from-the-demo");
  if (!exit_code) return Fail("the stub did not start");
  const std::vector<std::wstring> lines = bootpack::test::RecordedLines(record);
  // The record's first, third and fourth lines are read below, so fewer than four lines means
  // setup never wrote a full record.
  if (lines.size() < 4) {
    return Fail("setup never ran (the stub ended with " + std::to_string(*exit_code) + ")");
  }
  const std::wstring& setup_command = lines[0];
  const std::wstring& setup_path = lines[2];
  // The work folder is the setup program's folder; it must sit directly in the download folder,
  // and its name must start with CR_, which rfind at position 0 tests.
  const std::wstring work_folder = Parent(setup_path);
  const std::wstring work_name = work_folder.substr(work_folder.find_last_of(L'\\') + 1);
  if (Parent(work_folder) != download_folder || work_name.rfind(L"CR_", 0) != 0) {
    return Fail("setup ran from " + Narrow(setup_path) + ", not from a work folder");
  }
  // The command must be exactly the quoted setup path, then the archive option pointing into the
  // work folder, then the demo's own argument.
  if (setup_command != L"\"" + setup_path + L"\" --install-archive=\"" + work_folder +
                           L"\\BROWSER.PACKED.7Z\" --from-the-demo") {
    return Fail("setup was started as " + Narrow(setup_command));
  }
  // The stub's exit code must be setup's exit code, 7, passed on unchanged.
  if (*exit_code != kSetupExitCode) {
    return Fail("the stub ended with " + std::to_string(*exit_code) + ", setup with " +
                std::to_string(kSetupExitCode));
  }
  // Only the copied stub may remain, so the work folder must have been deleted.
  if (bootpack::test::ListFolder(download_folder) != std::vector<std::wstring>{L"bootpack.exe"}) {
    return Fail("the work folder " + Narrow(work_name) + " was left behind");
  }
  // The fourth record line is printed as the archive's size in bytes.
  std::printf(
      "verdict: bootpack unpacked its archive (%s bytes) and its gcab setup cabinet into %s, ran "
      "setup.exe with --install-archive and its own arguments, passed setup's exit code %u on "
      "and removed the work folder\n",
      Narrow(lines[3]).c_str(), Narrow(work_name).c_str(), kSetupExitCode);
  return 0;
}
