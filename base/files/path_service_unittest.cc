/*
 * Checks PathService against the Windows APIs and checks ModuleFileWithin's buffer rule directly.
 * A fixture puts SpyProvider in front of the chain, and the spy records every key that reaches the
 * providers. The tests use these counts to show what is cached: repeated keys, keys built from
 * other keys, failed and empty answers, answers with ".." in them, and the current folder, which
 * is never cached. One test runs eight threads at once for a key built from other keys.
 */
#include "base/files/path_service.h"

#include <windows.h>

#include <shlobj.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files/base_paths.h"
#include "base/files/test_folder.h"
#include "base/synchronization/lock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The keys that reached the providers; answers only kSpyKey and kEmptyKey.
constexpr int kSpyKey = 5000;
// The spy answers this key with an empty path, to show that an empty answer counts as none.
constexpr int kEmptyKey = 5001;
// Providers run without the service's lock and, in the threaded test, on many threads at once, so
// the record needs its own lock.
constinit Lock g_asked_lock;
// Points at the fixture's asked_ while a PathServiceTest exists. SpyProvider writes through it, so
// the spy must only run inside that fixture.
std::vector<int>* g_asked = nullptr;

// Records every key, then answers only two of them. Returning false passes every other key down to
// the base providers behind it.
bool SpyProvider(int key, FsPath* path) {
  {
    LockScope scope(g_asked_lock);
    g_asked->push_back(key);
  }
  if (key == kSpyKey) {
    *path = FsPath(L"C:\\a\\..\\b");
    return true;
  }
  if (key == kEmptyKey) {
    *path = FsPath();
    return true;
  }
  return false;
}

class PathServiceTest : public testing::Test {
 protected:
  // Installing spy_ calls no provider, so setting g_asked in the constructor body is early enough.
  PathServiceTest() { g_asked = &asked_; }
  ~PathServiceTest() override { g_asked = nullptr; }

  int TimesAsked(int key) {
    LockScope scope(g_asked_lock);
    int times = 0;
    // Each comparison adds one (true) or zero (false).
    for (int asked : asked_) times += asked == key;
    return times;
  }

  std::vector<int> asked_;
  // Declared after asked_, so spy_ is destroyed first and the chain is restored before the record
  // goes away.
  internal::ScopedPathProviderForTesting spy_{&SpyProvider};
};

// On failure this returns an empty path, so the caller's comparison fails too, and the key is
// named in the message.
FsPath Expect(int key) {
  FsPath path;
  EXPECT_TRUE(PathService::Get(key, &path)) << key;
  return path;
}

FsPath ModuleFile(HMODULE module) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(module, buffer, MAX_PATH);
  return FsPath(WideSpan(buffer, length));
}

FsPath FolderOf(int csidl) {
  wchar_t buffer[MAX_PATH];
  // A null token means the current user, and flag 0 asks for the folder's current location.
  EXPECT_EQ(::SHGetFolderPathW(nullptr, csidl, nullptr, 0, buffer), S_OK);
  return FsPath(buffer);
}

TEST_F(PathServiceTest, KeysAnswerWhatTheSystemSays) {
  const FsPath exe = ModuleFile(nullptr);
  wchar_t buffer[MAX_PATH];

  EXPECT_EQ(Expect(kFileExe), exe);
  // The test program links the foundation statically: its code is in the
  // executable.
  EXPECT_EQ(Expect(kFileModule), exe);
  EXPECT_EQ(Expect(kDirExe), exe.DirName());
  EXPECT_EQ(Expect(kDirModule), exe.DirName());
  // The source root is two folders above the executable's folder; for example,
  // C:\src\out\Debug\t.exe gives C:\src.
  EXPECT_EQ(Expect(kDirSourceRoot), exe.DirName().DirName().DirName());

  const DWORD temp_length = ::GetTempPathW(MAX_PATH, buffer);
  ASSERT_GT(temp_length, 1u);
  // GetTempPathW ends its answer with a backslash and the service's answer has none, so the last
  // character is dropped before comparing.
  ASSERT_EQ(buffer[temp_length - 1], L'\\');
  EXPECT_EQ(Expect(kDirTemp).value(), std::wstring(buffer, temp_length - 1));

  ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, buffer), 0u);
  // The system's answer is compared with its trailing separators stripped.
  EXPECT_EQ(Expect(kDirCurrent), FsPath(buffer).StripTrailingSeparatorsCopy());

  ASSERT_NE(::GetWindowsDirectoryW(buffer, MAX_PATH), 0u);
  EXPECT_EQ(Expect(kDirWindows), FsPath(buffer));
  ASSERT_NE(::GetSystemDirectoryW(buffer, MAX_PATH), 0u);
  EXPECT_EQ(Expect(kDirSystem), FsPath(buffer));

  EXPECT_EQ(Expect(kDirLocalAppData), FolderOf(CSIDL_LOCAL_APPDATA));
  EXPECT_EQ(Expect(kDirRoamingAppData), FolderOf(CSIDL_APPDATA));
  EXPECT_EQ(Expect(kDirProgramFiles), FolderOf(CSIDL_PROGRAM_FILES));
  EXPECT_EQ(Expect(kDirHome), FolderOf(CSIDL_PROFILE));
  EXPECT_EQ(Expect(kDirProgramFilesX86), FolderOf(CSIDL_PROGRAM_FILESX86));
  EXPECT_EQ(GetNativeProcessorArchitecture(), ProcessorArchitecture::kX64);
}

// Keys 1 and 2 read a module's file name into a fixed buffer; a name that
// does not fit comes back cut, and a cut path names some other file.
TEST(ModuleFileTest, NamesThatDoNotFitWholeAreRefused) {
  // Runs once for the executable (the null handle) and once for kernel32.dll.
  for (const HMODULE module : {HMODULE{nullptr}, ::GetModuleHandleW(L"kernel32.dll")}) {
    const FsPath whole = ModuleFile(module);
    const uint32_t length = static_cast<uint32_t>(whole.value().size());
    ASSERT_GT(length, 3u);
    SCOPED_TRACE(testing::PrintToString(whole.value()));
    const struct {
      uint32_t units;
      bool fits;
    } kCases[] = {
        {length + 1, true}, {length + 40, true}, {length, false}, {length - 1, false}, {1, false}};
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.units);
      std::vector<wchar_t> buffer(c.units);
      FsPath path(L"untouched");
      ::SetLastError(0);
      EXPECT_EQ(internal::ModuleFileWithin(module, buffer.data(), c.units, &path), c.fits);
      if (c.fits) {
        EXPECT_EQ(path, whole);
      } else {
        EXPECT_EQ(path, FsPath(L"untouched"));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
      }
    }
  }
}

TEST_F(PathServiceTest, ExeFolderIsCachedAfterOneRead) {
  const FsPath first = Expect(kDirExe);
  EXPECT_EQ(Expect(kDirExe), first);
  // Asking for kDirExe made the providers ask the service for kFileExe once, and that nested
  // answer was cached as well.
  EXPECT_EQ(TimesAsked(kDirExe), 1);
  EXPECT_EQ(TimesAsked(kFileExe), 1);
  // Asked directly, key 1 comes from the cache too.
  Expect(kFileExe);
  EXPECT_EQ(TimesAsked(kFileExe), 1);
}

TEST_F(PathServiceTest, UnknownKeysGiveFalseAndCacheNothing) {
  // No provider answers these keys, and failures are not cached, so each of the two calls reaches
  // the spy.
  for (int key : {0, 13, 100, 120}) {
    FsPath path(L"untouched");
    EXPECT_FALSE(PathService::Get(key, &path)) << key;
    EXPECT_FALSE(PathService::Get(key, &path)) << key;
    EXPECT_EQ(TimesAsked(key), 2) << key;
  }
  // An empty answer counts as none.
  FsPath path;
  EXPECT_FALSE(PathService::Get(kEmptyKey, &path));
  EXPECT_FALSE(PathService::Get(kEmptyKey, &path));
  EXPECT_EQ(TimesAsked(kEmptyKey), 2);
}

TEST_F(PathServiceTest, AnswerWithAParentReferenceIsMadeAbsolute) {
  // C:\a\..\b resolves to C:\b, and that result is cached, so the second call asks no provider.
  EXPECT_EQ(Expect(kSpyKey).value(), L"C:\\b");
  EXPECT_EQ(Expect(kSpyKey).value(), L"C:\\b");
  EXPECT_EQ(TimesAsked(kSpyKey), 1);
}

TEST_F(PathServiceTest, CurrentFolderIsNeverCached) {
  // The old working folder is restored before TestFolder is destroyed, so the folder being removed
  // is not the current one.
  test::TestFolder folder;
  wchar_t previous[MAX_PATH];
  ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  const FsPath before = Expect(kDirCurrent);
  ASSERT_TRUE(::SetCurrentDirectoryW(folder.path().value().c_str()));
  const FsPath inside = Expect(kDirCurrent);
  ASSERT_TRUE(::SetCurrentDirectoryW(previous));
  EXPECT_EQ(inside, folder.path());
  EXPECT_NE(inside, before);
  // Zero: kDirCurrent never reaches any provider.
  EXPECT_EQ(TimesAsked(kDirCurrent), 0);
}

TEST_F(PathServiceTest, KeysBuiltFromOtherKeysWorkFromManyThreads) {
  FsPath roaming = FolderOf(CSIDL_APPDATA);
  const FsPath quick_launch =
      roaming.Append(L"Microsoft").Append(L"Internet Explorer").Append(L"Quick Launch");
  std::vector<FsPath> results(8);
  std::vector<std::thread> threads;
  // Each thread asks for a key the providers build from other keys, so nested Gets race on the
  // cache.
  for (FsPath& result : results) {
    threads.emplace_back([&result] { PathService::Get(kDirUserQuickLaunch, &result); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const FsPath& result : results) EXPECT_EQ(result, quick_launch);
  // These keys are expected under quick_launch\User Pinned.
  EXPECT_EQ(Expect(kDirTaskBarPins), quick_launch.Append(L"User Pinned").Append(L"TaskBar"));
  EXPECT_EQ(Expect(kDirImplicitAppShortcuts),
            quick_launch.Append(L"User Pinned").Append(L"ImplicitAppShortcuts"));
}

}  // namespace
}  // namespace base
