// An embedder of the IPC library for the table tests: runs the one scenario
// named by its first argument and prints what it saw, one "name=value" line
// each, so that every scenario starts from a fresh process.

#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/feature_list/feature.h"
#include "base/feature_list/feature_list.h"
#include "quib/core/entrypoints.h"
#include "quib/core/system_thunks.h"

namespace {

// Flushed after every line so that a process that stops later still leaves the lines printed
// before it.
void Print(const char* name, uint64_t value) {
  std::printf("%s=%llu\n", name, static_cast<unsigned long long>(value));
  std::fflush(stdout);
}

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE thread, PWSTR* description);

// How many threads of this process are named "Quib IPC", and the id of the
// last one.
uint32_t CountIpcThreads(DWORD* thread_id = nullptr) {
  // Looked up at run time rather than linked, so the program still starts where kernel32 lacks
  // this export. The count is then all ones, which matches no expected value.
  const auto get_description =
      reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(
          ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) return ~0u;
  // A thread snapshot holds the threads of every process whatever process id is passed, hence the
  // owner check below.
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  uint32_t count = 0;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
    // Threads that exit or cannot be opened between the snapshot and this call are skipped, not
    // counted.
    HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    PWSTR description = nullptr;
    // The description is allocated by the system and must be released with LocalFree. A thread
    // without a name yields an empty string, not null, so it is simply not counted.
    if (SUCCEEDED(get_description(thread, &description)) && description != nullptr) {
      if (std::wstring(description) == L"Quib IPC") {
        ++count;
        if (thread_id != nullptr) *thread_id = entry.th32ThreadID;
      }
      ::LocalFree(description);
    }
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
  return count;
}

// The same, once the thread had time to name itself (it does so as it
// starts).
uint32_t CountIpcThreadsSoon(DWORD* thread_id = nullptr) {
  uint32_t count = 0;
  // Up to 200 polls of 10 ms, about two seconds. The loop stops at the first nonzero count, so it
  // returns 0 only when no named thread ever appeared.
  for (int i = 0; i < 200 && (count = CountIpcThreads(thread_id)) == 0; ++i) ::Sleep(10);
  return count;
}

// The table of quibcore.dll beside this program, asked for `size` bytes.
QuibSystemThunks* LoadTable(uint32_t size, std::vector<unsigned char>* storage) {
  // LoadLibraryW searches the program's own directory first, which is how the DLL beside this
  // program is found.
  HMODULE library = ::LoadLibraryW(L"quibcore.dll");
  if (library == nullptr) {
    Print("load_error", ::GetLastError());
    return nullptr;
  }
  const auto get_thunks = reinterpret_cast<QuibGetSystemThunksFunction>(
      reinterpret_cast<void (*)()>(::GetProcAddress(library, "QuibGetSystemThunks")));
  // Every byte is prefilled with 0xAB so that TableScenario can count which bytes past the copied
  // part the DLL left alone. 512 is larger than any table these tests ask for.
  storage->assign(512, 0xAB);
  auto* thunks = reinterpret_cast<QuibSystemThunks*>(storage->data());
  // The size field is the first field and tells the DLL how much room the caller has. The DLL
  // writes the table's real size back into it.
  thunks->size = size;
  get_thunks(thunks);
  return thunks;
}

QuibSystemThunks* LoadFullTable(std::vector<unsigned char>* storage) {
  return LoadTable(sizeof(QuibSystemThunks), storage);
}

int TableScenario(uint32_t size) {
  std::vector<unsigned char> storage;
  const QuibSystemThunks* thunks = LoadTable(size, &storage);
  if (thunks == nullptr) return 1;
  Print("size", thunks->size);
  // The slots begin right after the 8-byte size field and are read as 8-byte values.
  const auto* slots = reinterpret_cast<const uint64_t*>(storage.data() + 8);
  uint32_t non_null = 0;
  // Only slots that fit wholly inside the requested size are counted. For size 336 the test 8 + 8
  // * (i + 1) <= 336 holds up to i = 40, giving 41 slots.
  for (uint32_t i = 0; i < 45 && 8 + 8 * (i + 1) <= size; ++i) non_null += slots[i] != 0;
  Print("non_null", non_null);
  uint32_t untouched = 0;
  // The DLL may report a size larger than was asked for, so the check starts from the smaller of
  // the two. For 400 asked and 368 returned, it starts at 368.
  const size_t copied = size < thunks->size ? size : thunks->size;
  for (size_t i = copied; i < storage.size(); ++i) untouched += storage[i] == 0xAB;
  Print("untouched_after", untouched);
  return 0;
}

int LifecycleScenario() {
  std::vector<unsigned char> storage;
  const QuibSystemThunks* thunks = LoadFullTable(&storage);
  if (thunks == nullptr) return 1;
  Print("threads_before", CountIpcThreads());
  Print("init_null", thunks->Initialize(nullptr));
  DWORD first_thread = 0;
  Print("threads_running", CountIpcThreadsSoon(&first_thread));
  // Only the size, the flag and empty trailing fields; a load-only call on a running core is
  // refused like a full one.
  QuibInitializeOptions load_only = {
      sizeof(load_only), QUIB_INITIALIZE_FLAG_LOAD_ONLY, {}, 0, nullptr};
  Print("init_again", thunks->Initialize(nullptr));
  Print("init_again_load_only", thunks->Initialize(&load_only));
  Print("handler_set",
        thunks->SetDefaultProcessErrorHandler([](const QuibProcessErrorDetails*) {}, nullptr));
  // A record that declares 4 bytes is shorter than its own header; the refused shutdown leaves the
  // IPC thread running.
  const QuibShutdownOptions short_options = {4, 0};
  Print("shutdown_short", thunks->Shutdown(&short_options));
  Print("threads_after_short", CountIpcThreads());
  Print("shutdown", thunks->Shutdown(nullptr));
  Print("threads_after_shutdown", CountIpcThreads());
  Print("shutdown_again", thunks->Shutdown(nullptr));
  Print("reinit", thunks->Initialize(nullptr));
  DWORD second_thread = 0;
  Print("threads_reinit", CountIpcThreadsSoon(&second_thread));
  // Requires both a thread and one other than the first, so a restart that reused the old thread,
  // or none, prints 0.
  Print("new_thread", second_thread != first_thread && second_thread != 0);
  // A new core has no handler yet.
  Print("handler_set_new_core",
        thunks->SetDefaultProcessErrorHandler([](const QuibProcessErrorDetails*) {}, nullptr));
  Print("final_shutdown", thunks->Shutdown(nullptr));
  return 0;
}

int LoadOnlyScenario() {
  std::vector<unsigned char> storage;
  const QuibSystemThunks* thunks = LoadFullTable(&storage);
  if (thunks == nullptr) return 1;
  QuibInitializeOptions load_only = {
      sizeof(load_only), QUIB_INITIALIZE_FLAG_LOAD_ONLY, {}, 0, nullptr};
  Print("load_only", thunks->Initialize(&load_only));
  Print("threads_load_only", CountIpcThreads());
  Print("load_only_again", thunks->Initialize(&load_only));
  // The record declares only 8 bytes, yet the full start that follows load-only succeeds and
  // starts the IPC thread.
  const QuibInitializeOptions broker = {8, QUIB_INITIALIZE_FLAG_AS_BROKER, {}, 0, nullptr};
  Print("full", thunks->Initialize(&broker));
  Print("threads_full", CountIpcThreadsSoon());
  Print("shutdown", thunks->Shutdown(nullptr));
  return 0;
}

void IgnoreError(const QuibProcessErrorDetails*) {}

int DefaultHandlerScenario() {
  std::vector<unsigned char> storage;
  const QuibSystemThunks* thunks = LoadFullTable(&storage);
  if (thunks == nullptr) return 1;
  // The result is not printed; the handler calls need a running core, and the lifecycle scenario
  // already checks this call.
  thunks->Initialize(nullptr);
  Print("clear_none", thunks->SetDefaultProcessErrorHandler(nullptr, nullptr));
  Print("set", thunks->SetDefaultProcessErrorHandler(&IgnoreError, nullptr));
  Print("set_again", thunks->SetDefaultProcessErrorHandler(&IgnoreError, nullptr));
  Print("clear", thunks->SetDefaultProcessErrorHandler(nullptr, nullptr));
  Print("set_after_clear", thunks->SetDefaultProcessErrorHandler(&IgnoreError, nullptr));
  Print("shutdown", thunks->Shutdown(nullptr));
  return 0;
}

// A message through a pipe of the DLL, and the shutdown that follows.
int PipeScenario() {
  std::vector<unsigned char> storage;
  const QuibSystemThunks* thunks = LoadFullTable(&storage);
  if (thunks == nullptr) return 1;
  Print("init", thunks->Initialize(nullptr));
  QuibHandle a = 0;
  QuibHandle b = 0;
  Print("create_pipe", thunks->CreateMessagePipe(nullptr, &a, &b));
  Print("first_handle", a);
  QuibMessageHandle message = 0;
  thunks->CreateMessage(nullptr, &message);
  // The size of 8 covers the header; flag 1 commits the message at 5 bytes, so the call hands back
  // a buffer to write the payload into.
  const QuibOptionsHeader commit = {8, 1};
  void* buffer = nullptr;
  uint32_t size = 0;
  thunks->AppendMessageData(message, 5, nullptr, 0, &commit, &buffer, &size);
  std::memcpy(buffer, "hello", 5);
  Print("write", thunks->WriteMessage(a, message, nullptr));
  QuibMessageHandle received = 0;
  Print("read", thunks->ReadMessage(b, nullptr, &received));
  uint32_t num_handles = 0;
  // The null handle array with a count of 0 asks for the bytes only.
  thunks->GetMessageData(received, nullptr, &buffer, &size, nullptr, &num_handles);
  Print("same_bytes", size == 5 && std::memcmp(buffer, "hello", 5) == 0);
  thunks->DestroyMessage(received);
  // The sum is 0 only when both closes succeed.
  Print("close", thunks->Close(a) + thunks->Close(b));
  Print("shutdown", thunks->Shutdown(nullptr));
  return 0;
}

// The feature the "features" scenario asks about; off unless switched on.
constinit const base::Feature kFoo("Foo", base::FeatureState::kDisabledByDefault);

// Through the static library, whose feature list this program shares.
int FeaturesScenario() {
  // The table is taken from the static library rather than the DLL, so that IsEnabled below reads
  // the very feature list that Initialize set up in this process.
  QuibSystemThunks thunks = {};
  thunks.size = sizeof(thunks);
  quib::GetSystemThunks(&thunks);
  Print("init", thunks.Initialize(nullptr));
  Print("foo_enabled", base::FeatureList::IsEnabled(kFoo));
  Print("shutdown", thunks.Shutdown(nullptr));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 marks a missing or unknown scenario; the tests then fail on the exit code.
  if (argc < 2) return 2;
  const std::string scenario = argv[1];
  if (scenario == "table400") return TableScenario(400);
  if (scenario == "table336") return TableScenario(336);
  if (scenario == "table335") return TableScenario(335);
  if (scenario == "lifecycle") return LifecycleScenario();
  if (scenario == "load-only") return LoadOnlyScenario();
  if (scenario == "default-handler") return DefaultHandlerScenario();
  if (scenario == "features") return FeaturesScenario();
  if (scenario == "pipe") return PipeScenario();
  return 2;
}
