// EncryptData and DecryptData in-process, with a caller context that
// impersonates the test's own token and names real client processes as the
// callers.

#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "base/win/adopt_com_ptr.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"
#include "solvane/lifthost/caller_context.h"
#include "solvane/lifthost/caller_validation.h"
#include "solvane/lifthost/elevator.h"

namespace lifthost {
namespace {

using Microsoft::WRL::ComPtr;
using Bytes = std::vector<uint8_t>;

// Impersonates the test's own token and opens the given process as the
// caller (none: the caller cannot be opened).
class TestCaller : public CallerContext {
 public:
  // Does not own `process`; a null one stands for a caller whose process cannot be opened.
  explicit TestCaller(HANDLE process) : process_(process) {}

  HRESULT Impersonate() override {
    // ImpersonateSelf puts a copy of the process token on the thread, so ThreadHasToken is true
    // until Revert.
    return ::ImpersonateSelf(SecurityImpersonation) ? S_OK : HRESULT_FROM_WIN32(::GetLastError());
  }
  void Revert() override { ::RevertToSelf(); }
  base::OwnedProcess OpenCallerProcess() override {
    HANDLE duplicate = nullptr;
    // A new duplicate, limited to query access, is made for each call, so the handle kept here
    // stays with its ClientProcess. A null process or a failed duplicate sets ERROR_ACCESS_DENIED
    // and returns an empty process, the path to 0x8004A001.
    if (process_ == nullptr ||
        !::DuplicateHandle(::GetCurrentProcess(), process_, ::GetCurrentProcess(), &duplicate,
                           PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return base::OwnedProcess();
    }
    return base::OwnedProcess(duplicate);
  }

 private:
  HANDLE process_;
};

// A copy of the test caller program in `folder` under a scratch folder,
// started suspended, so that its image path names the caller.
class ClientProcess {
 public:
  ClientProcess(const std::wstring& root, const std::wstring& folder) {
    folder_ = root + L"\\" + folder;
    ::CreateDirectoryW(folder_.c_str(), nullptr);
    path_ = folder_ + L"\\client.exe";
    const std::wstring source =
        base::test::CurrentExecutableDirectory() + L"\\elevator_test_caller.exe";
    // Any failure from here leaves process_ empty, which the tests catch by checking process()
    // against null.
    if (!::CopyFileW(source.c_str(), path_.c_str(), FALSE)) return;
    std::wstring command_line = L"\"" + path_ + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // Suspended, the process has its image path set but runs none of its code. Only the process
    // handle is kept.
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                          nullptr, nullptr, &startup, &info)) {
      return;
    }
    ::CloseHandle(info.hThread);
    process_.Set(info.hProcess);
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;
  // Terminating and waiting releases the image file, so DeleteFileW and RemoveDirectoryW can
  // succeed.
  ~ClientProcess() {
    if (process_.IsValid()) {
      ::TerminateProcess(process_.get(), 0);
      ::WaitForSingleObject(process_.get(), INFINITE);
      process_.Close();
    }
    ::DeleteFileW(path_.c_str());
    ::RemoveDirectoryW(folder_.c_str());
  }

  HANDLE process() const { return process_.get(); }

 private:
  std::wstring folder_;
  std::wstring path_;
  base::OwnedHandle process_;
};

BSTR MakeBstr(const Bytes& bytes) {
  return ::SysAllocStringByteLen(reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<UINT>(bytes.size()));
}

// Goes by the byte length, so embedded zero bytes and odd lengths survive the trip through a BSTR.
Bytes BstrBytes(BSTR text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text);
  return Bytes(data, data + ::SysStringByteLen(text));
}

// Owns one BSTR.
class ScopedBstr {
 public:
  ScopedBstr() = default;
  explicit ScopedBstr(const Bytes& bytes) : text_(MakeBstr(bytes)) {}
  ScopedBstr(const ScopedBstr&) = delete;
  ScopedBstr& operator=(const ScopedBstr&) = delete;
  ~ScopedBstr() { ::SysFreeString(text_); }
  BSTR get() const { return text_; }
  // Frees any earlier string first, so one ScopedBstr can receive an out parameter more than once.
  BSTR* receive() {
    ::SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }

 private:
  BSTR text_ = nullptr;
};

// OpenThreadToken fails when the thread has no token of its own. This tells whether a call has
// reverted its impersonation.
bool ThreadHasToken() {
  HANDLE token = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
  ::CloseHandle(token);
  return true;
}

// Built in-process around the test's CallerContext rather than through COM, so any ClientProcess
// can play the caller.
ComPtr<IElevator> MakeElevator(CallerContext* caller) {
  ComPtr<IElevator> elevator;
  elevator = base::AdoptComPtr<IElevator>((new Elevator(caller))->primary());
  return elevator;
}

// Wraps a plain blob the way EncryptData does, with both layers as this
// process's user.
Bytes Protect(const Bytes& bytes) {
  DATA_BLOB input = {static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
  DATA_BLOB output = {};
  // An empty result on failure.
  if (!::CryptProtectData(&input, L"", nullptr, nullptr, nullptr, 0, &output)) return Bytes();
  Bytes result(output.pbData, output.pbData + output.cbData);
  ::LocalFree(output.pbData);
  return result;
}

// Little-endian, as the plain blob stores lengths: 5 gives {5, 0, 0, 0}, and 0xFFFFFFFC gives
// {0xFC, 0xFF, 0xFF, 0xFF}.
Bytes Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes result;
  for (const Bytes& part : parts) result.insert(result.end(), part.begin(), part.end());
  return result;
}

// The same value as kErrorCallerValidationFailed.
constexpr HRESULT kCallerValidationFailed = static_cast<HRESULT>(0x8004A007);

class ElevatorDataTest : public testing::Test {
 protected:
  // Named after the process id so that test processes running side by side get different folders.
  // CreateDirectoryW fails on a leftover folder of the same name.
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
    root_ = std::wstring(temp) + L"elevator_data_test." + std::to_wstring(::GetCurrentProcessId());
    ASSERT_TRUE(::CreateDirectoryW(root_.c_str(), nullptr));
  }
  // RemoveDirectoryW removes only an empty folder. The ClientProcess locals of each test have
  // already removed their own folders by this point.
  void TearDown() override { ::RemoveDirectoryW(root_.c_str()); }

  // Encrypts `plaintext` for `caller` at `level`; the ciphertext, or empty
  // on failure with `hr` set.
  static Bytes Encrypt(HANDLE caller, ProtectionLevel level, const Bytes& plaintext, HRESULT* hr) {
    TestCaller context(caller);
    ComPtr<IElevator> elevator = MakeElevator(&context);
    ScopedBstr input(plaintext);
    ScopedBstr output;
    DWORD last_error = 0;
    *hr = elevator->EncryptData(level, input.get(), output.receive(), &last_error);
    // Each call must end its impersonation before it returns, whether it succeeds or fails.
    EXPECT_FALSE(ThreadHasToken());
    return output.get() != nullptr ? BstrBytes(output.get()) : Bytes();
  }

  static HRESULT Decrypt(HANDLE caller, const Bytes& ciphertext, Bytes* plaintext,
                         DWORD* last_error = nullptr) {
    TestCaller context(caller);
    ComPtr<IElevator> elevator = MakeElevator(&context);
    ScopedBstr input(ciphertext);
    ScopedBstr output;
    DWORD error = 0;
    const HRESULT hr = elevator->DecryptData(input.get(), output.receive(), &error);
    EXPECT_FALSE(ThreadHasToken());
    if (last_error != nullptr) *last_error = error;
    // `plaintext` keeps its earlier value when no string comes back.
    if (output.get() != nullptr) *plaintext = BstrBytes(output.get());
    return hr;
  }

  std::wstring root_;
};

// At NONE the caller is not checked on the way back: a secret encrypted for `one` opens for `two`.
TEST_F(ElevatorDataTest, NoneOpensForAnyCaller) {
  ClientProcess one(root_, L"one");
  ClientProcess two(root_, L"two");
  ASSERT_NE(one.process(), nullptr);
  ASSERT_NE(two.process(), nullptr);
  const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
  HRESULT hr = E_FAIL;
  const Bytes ciphertext = Encrypt(one.process(), NONE, secret, &hr);
  ASSERT_EQ(hr, S_OK);
  // Both layers hide the secret.
  EXPECT_EQ(std::search(ciphertext.begin(), ciphertext.end(), secret.begin(), secret.end()),
            ciphertext.end());
  Bytes plaintext;
  EXPECT_EQ(Decrypt(two.process(), ciphertext, &plaintext), S_OK);
  EXPECT_EQ(plaintext, secret);
}

// At PATH_VALIDATION the caller's full image path decides, so only a process started from the very
// same file opens the secret.
TEST_F(ElevatorDataTest, PathValidationOpensOnlyForTheSameExecutable) {
  ClientProcess one(root_, L"one");
  ClientProcess copy(root_, L"two");
  ClientProcess ascii(root_, L"a");
  ClientProcess greek(root_, L"\u03B1");
  for (const ClientProcess* client : {&one, &copy, &ascii, &greek}) {
    ASSERT_NE(client->process(), nullptr);
  }
  const Bytes secret = {'p', 'w'};
  HRESULT hr = E_FAIL;
  const Bytes for_one = Encrypt(one.process(), PATH_VALIDATION, secret, &hr);
  ASSERT_EQ(hr, S_OK);
  Bytes plaintext;
  EXPECT_EQ(Decrypt(one.process(), for_one, &plaintext), S_OK);
  EXPECT_EQ(plaintext, secret);
  // The same file in another folder is another caller.
  EXPECT_EQ(Decrypt(copy.process(), for_one, &plaintext), kCallerValidationFailed);

  // Paths that one ANSI code page would not tell apart.
  const Bytes for_ascii = Encrypt(ascii.process(), PATH_VALIDATION, secret, &hr);
  ASSERT_EQ(hr, S_OK);
  const Bytes for_greek = Encrypt(greek.process(), PATH_VALIDATION, secret, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(Decrypt(greek.process(), for_ascii, &plaintext), kCallerValidationFailed);
  EXPECT_EQ(Decrypt(ascii.process(), for_greek, &plaintext), kCallerValidationFailed);
  // Cleared so that the next check shows this call wrote the plaintext.
  plaintext.clear();
  EXPECT_EQ(Decrypt(greek.process(), for_greek, &plaintext), S_OK);
  EXPECT_EQ(plaintext, secret);
}

// A level of 2 lies above PATH_VALIDATION, and an empty plaintext has byte length 0; both get
// E_INVALIDARG. A level of -1 passes the range check but yields no validation data, so it gets
// 0x8004A002.
TEST_F(ElevatorDataTest, RefusedArguments) {
  ClientProcess one(root_, L"one");
  ASSERT_NE(one.process(), nullptr);
  const Bytes secret = {'x'};
  const struct {
    int level;
    Bytes plaintext;
    HRESULT expected;
  } kCases[] = {
      {2, secret, E_INVALIDARG},
      {0, {}, E_INVALIDARG},
      {-1, secret, static_cast<HRESULT>(0x8004A002)},
  };
  for (const auto& c : kCases) {
    HRESULT hr = S_OK;
    EXPECT_TRUE(
        Encrypt(one.process(), static_cast<ProtectionLevel>(c.level), c.plaintext, &hr).empty());
    EXPECT_EQ(hr, c.expected) << c.level;
  }
  // The caller's process cannot be opened.
  HRESULT hr = S_OK;
  // A null process makes OpenCallerProcess fail, which gives 0x8004A001.
  Encrypt(nullptr, NONE, secret, &hr);
  EXPECT_EQ(hr, static_cast<HRESULT>(0x8004A001));
  Bytes plaintext;
  // An empty ciphertext has byte length 0 and is refused before any unprotect.
  EXPECT_EQ(Decrypt(one.process(), {}, &plaintext), E_INVALIDARG);
}

TEST_F(ElevatorDataTest, PlaintextsRoundTripExactly) {
  ClientProcess one(root_, L"one");
  ASSERT_NE(one.process(), nullptr);
  // Byte i holds (i * 7 + 3) mod 256; for example i = 37 gives 262 - 256 = 6. Since 7 and 256
  // share no factor, every byte value occurs.
  Bytes large(65536);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + 3);
  // Bytes{0}, a single zero byte, has length 1 and must not be taken for an empty plaintext.
  for (const Bytes& secret : {Bytes{0}, Bytes{'a', 'b', 'c'}, large}) {
    HRESULT hr = E_FAIL;
    const Bytes ciphertext = Encrypt(one.process(), PATH_VALIDATION, secret, &hr);
    ASSERT_EQ(hr, S_OK);
    Bytes plaintext;
    EXPECT_EQ(Decrypt(one.process(), ciphertext, &plaintext), S_OK);
    EXPECT_EQ(plaintext, secret);
  }
}

TEST_F(ElevatorDataTest, ForgedPlainBlobs) {
  ClientProcess one(root_, L"one");
  ASSERT_NE(one.process(), nullptr);
  // A caller whose image path cannot be read: the handle names no process.
  base::OwnedHandle not_a_process(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(not_a_process.IsValid());
  ASSERT_EQ(GetProcessImagePath(not_a_process.get()), "");
  const Bytes none = {'N', 'O', 'N', 'E'};
  const Bytes path = {'P', 'A', 'T', 'H'};
  // Length checks, traced: "validation beyond the end" claims V = 5 with only 4 bytes after the
  // length. 0xFFFFFFFF is compared with size - 4, so it cannot wrap. "plaintext beyond the end"
  // leaves 6 remainder bytes, and P = 3 exceeds 6 - 4 = 2. "short remainder" has 3 bytes, fewer
  // than a length, so the secret is empty. "trailing bytes" takes P = 2 and ignores "zz".
  const struct {
    const char* name;
    Bytes plain;
    HRESULT expected;
    Bytes plaintext;
    // "other tag" and "empty path" fail CheckValidationData for `one`, whose image path is a real
    // one.
    HANDLE caller = nullptr;  // `one` when null.
  } kCases[] = {
      {"three bytes", {1, 0, 0}, E_INVALIDARG, {}},
      {"no validation data", Concat({Le32(0), Le32(1), {'x'}}), E_INVALIDARG, {}},
      {"validation beyond the end", Concat({Le32(5), none}), E_INVALIDARG, {}},
      {"huge validation length", Concat({Le32(0xFFFFFFFF), none}), E_INVALIDARG, {}},
      {"plaintext beyond the end", Concat({Le32(4), none, Le32(3), {'a', 'b'}}), E_INVALIDARG, {}},
      {"huge plaintext length", Concat({Le32(4), none, Le32(0xFFFFFFFC), {'a'}}), E_INVALIDARG, {}},
      {"short remainder", Concat({Le32(4), none, {1, 0, 0}}), S_OK, {}},
      {"no remainder", Concat({Le32(4), none}), S_OK, {}},
      {"trailing bytes", Concat({Le32(4), none, Le32(2), {'o', 'k', 'z', 'z'}}), S_OK, {'o', 'k'}},
      {"other tag",
       Concat({Le32(4), {'N', 'O', 'P', 'E'}, Le32(1), {'x'}}),
       kCallerValidationFailed,
       {}},
      {"empty path", Concat({Le32(4), path, Le32(1), {'x'}}), kCallerValidationFailed, {}},
      // An unreadable image path must not pass for an empty one.
      {"empty path, unreadable caller",
       Concat({Le32(4), path, Le32(1), {'x'}}),
       kCallerValidationFailed,
       {},
       not_a_process.get()},
  };
  // Each blob is wrapped twice as this user. DecryptData opens the outer layer as the current
  // token, which here is the test's own.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes plaintext = {'u', 'n', 's', 'e', 't'};
    const HRESULT hr = Decrypt(c.caller != nullptr ? c.caller : one.process(),
                               Protect(Protect(c.plain)), &plaintext);
    EXPECT_EQ(hr, c.expected);
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(plaintext, c.plaintext);
    }
  }

  // An inner layer that is no data-protection blob; an outer one likewise.
  Bytes plaintext;
  DWORD last_error = 0;
  // The outer layer opens, but the inner one is not a data-protection blob, which gives 0x8004A003
  // with the error code kept.
  EXPECT_EQ(Decrypt(one.process(), Protect({'n', 'o', 't', ' ', 'a', ' ', 'b', 'l', 'o', 'b'}),
                    &plaintext, &last_error),
            static_cast<HRESULT>(0x8004A003));
  EXPECT_NE(last_error, 0u);
  last_error = 0;
  // Thirty-two 0x5A bytes fail the outer layer already, which gives 0x8004A004.
  EXPECT_EQ(Decrypt(one.process(), Bytes(32, 0x5A), &plaintext, &last_error),
            static_cast<HRESULT>(0x8004A004));
  EXPECT_NE(last_error, 0u);
}

// Counts the allocated blocks of the process heap. The heap stays locked during the walk, so other
// threads cannot change it midway.
size_t BusyProcessHeapBlocks() {
  const HANDLE heap = ::GetProcessHeap();
  size_t busy = 0;
  ::HeapLock(heap);
  PROCESS_HEAP_ENTRY entry = {};
  while (::HeapWalk(heap, &entry)) {
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) ++busy;
  }
  ::HeapUnlock(heap);
  return busy;
}

// Failing callers must not leave decrypted secrets behind.
TEST_F(ElevatorDataTest, FailedValidationLeavesNothingOnTheHeap) {
  ClientProcess one(root_, L"one");
  ClientProcess two(root_, L"two");
  ASSERT_NE(one.process(), nullptr);
  ASSERT_NE(two.process(), nullptr);
  HRESULT hr = E_FAIL;
  const Bytes ciphertext = Encrypt(one.process(), PATH_VALIDATION, {'k', 'e', 'y'}, &hr);
  ASSERT_EQ(hr, S_OK);
  Bytes plaintext;
  // Warm up whatever the system libraries keep.
  ASSERT_EQ(Decrypt(two.process(), ciphertext, &plaintext), kCallerValidationFailed);
  const size_t before = BusyProcessHeapBlocks();
  // Ten times the slack below: a block left by each call shows plainly.
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(Decrypt(two.process(), ciphertext, &plaintext), kCallerValidationFailed);
  }
  // A few blocks of slack for system caches.
  EXPECT_LE(BusyProcessHeapBlocks(), before + kCalls / 10);
}

}  // namespace
}  // namespace lifthost
