// The executable side of the verifier-sharing tests. Built twice: as
// handle_verifier_host_test.exe, which exports GetHandleVerifier, and as
// handle_verifier_plain_test.exe, which does not. It loads
// handle_verifier_test_dll.dll from its own directory and checks, by mode:
//   shared       the library uses this executable's verifier
//   separate     the library has a verifier of its own
//   track-twice  tracks one handle here and again in the library
// Exit code 0 means every check held; others name the failed check.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/win/handle_verifier.h"

namespace {

using GetVerifierFunction = base::HandleVerifier* (*)();
using StartTrackingFunction = void (*)(HANDLE, const void*);

int g_executable_owner = 0;
int g_library_owner = 0;

template <typename Function>
Function Lookup(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

HMODULE LoadTestLibrary() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return nullptr;
  std::wstring directory(path, length);
  directory.resize(directory.find_last_of(L'\\') + 1);
  return ::LoadLibraryW((directory + L"handle_verifier_test_dll.dll").c_str());
}

int Fail(int code, const char* what) {
  std::fprintf(stderr, "check %d failed: %s\n", code, what);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail(1, "usage: handle_verifier_*_test shared|separate|track-twice");
  const HMODULE library = LoadTestLibrary();
  if (library == nullptr) return Fail(2, "handle_verifier_test_dll.dll did not load");
  const auto library_verifier =
      Lookup<GetVerifierFunction>(library, "HandleVerifierTestDllVerifier");
  const auto library_export = Lookup<GetVerifierFunction>(library, "GetHandleVerifier");
  const auto library_start_tracking =
      Lookup<StartTrackingFunction>(library, "HandleVerifierTestDllStartTracking");
  if (!library_verifier || !library_export || !library_start_tracking) {
    return Fail(3, "the library lacks an export");
  }

  const HMODULE executable = ::GetModuleHandleW(nullptr);
  base::HandleVerifier* const own = base::HandleVerifier::Get();
  base::HandleVerifier* const libraries = library_verifier();
  if (library_export() != libraries) return Fail(4, "the library's export differs");
  if (own->GetModule() != executable) return Fail(5, "this verifier was made elsewhere");

  const std::string mode = argv[1];
  if (mode == "shared") {
    if (libraries != own) return Fail(10, "the library has a verifier of its own");
    if (libraries->GetModule() != executable) return Fail(11, "not made by the executable");
    return 0;
  }
  if (mode == "separate") {
    if (libraries == own) return Fail(20, "the library uses the executable's verifier");
    if (libraries->GetModule() != library) return Fail(21, "not made by the library");
    return 0;
  }
  if (mode == "track-twice") {
    const HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    own->StartTracking(handle, &g_executable_owner, nullptr, nullptr);
    library_start_tracking(handle, &g_library_owner);
    std::fprintf(stderr, "tracked twice without a fault\n");
    return 0;
  }
  return Fail(1, "unknown mode");
}
