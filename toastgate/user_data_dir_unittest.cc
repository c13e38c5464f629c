/*
 * Tests the user data folder code: RecursiveDirectoryCreate on nested, mixed-separator and
 * file-blocked paths and its stack use on deep ones, PrintDebugMessage's cut, the cache's
 * compute-once rule for failures too, and ComputeUserDataDirectory's order of policy, switch and
 * default. The probe tests run user_data_dir_probe.exe as a child, so the cached answer comes from
 * a real command line, environment and registry. Fixtures point LOCALAPPDATA into a test folder so
 * that defaults land there, and policy values are set under the 64-bit registry view for as long
 * as a ScopedTestKey lives.
 */
#include "toastgate/user_data_dir.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/files/test_folder.h"
#include "base/test/child_process.h"
#include "base/test/scoped_environment_variable.h"
#include "gtest/gtest.h"
#include "install_constants/install_modes.h"
#include "install_constants/scoped_test_key.h"
#include "toastgate/install_util.h"

namespace toastgate {
namespace {

using base::test::ScopedEnvironmentVariable;
using install_constants::kInstallModes;
using install_constants::test::ScopedTestKey;

// The key the policy tests write "UserDataDir" to; with the stable mode and the probe the code
// reads it, HKLM before HKCU.
constexpr wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Orvane\\Browser";

// True only for an existing directory; a missing path or a plain file gives false.
bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// CREATE_NEW fails when the path exists, so a test never reuses a leftover file; the files made
// here block directory paths.
bool MakeFile(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return true;
}

TEST(RecursiveDirectoryCreateTest, CreatesParentsAndRefusesFiles) {
  base::test::TestFolder folder;
  const std::wstring root = folder.path().value();
  ASSERT_TRUE(MakeFile(root + L"\\file"));

  // "\\f\\\\g" walks up through the missing "root\f\" and "root\f" to the existing root, then
  // creates "root\f", finds "root\f\" already a folder and goes on, and creates g. "\\file\\below"
  // stops at the file and creates nothing.
  const struct {
    std::wstring path;
    bool created;
  } kCases[] = {
      {root, true},
      {root + L"\\a\\b\\c", true},
      {root + L"/d/e", true},
      {root + L"\\f\\\\g", true},
      {root + L"\\file", false},
      {root + L"\\file\\below", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RecursiveDirectoryCreate(c.path), c.created) << testing::PrintToString(c.path);
    EXPECT_EQ(IsFolder(c.path), c.created) << testing::PrintToString(c.path);
  }
  // The middle part of "\\a\\b\\c" was made by the top-down loop, not named by any case.
  EXPECT_TRUE(IsFolder(root + L"\\a\\b"));
}

// The stack below the caller's frame that the tests paint and inspect.
constexpr size_t kPaintedStack = 1024 * 1024;
// The fill byte; a byte still holding it after the call counts as untouched.
constexpr unsigned char kPaint = 0xA5;

// Paints kPaintedStack bytes of the free stack below the caller's frame and
// returns the lowest painted address.
__attribute__((noinline)) uintptr_t PaintFreeStack() {
  // alloca puts the area in this frame, below the caller's; volatile keeps the stores. After
  // return the memory keeps the paint, so the next call from the same caller writes its frames
  // over it.
  auto* area = static_cast<volatile unsigned char*>(__builtin_alloca(kPaintedStack));
  for (size_t i = 0; i < kPaintedStack; ++i) area[i] = kPaint;
  return reinterpret_cast<uintptr_t>(area);
}

// How many bytes of stack RecursiveDirectoryCreate(path) used: the painted
// bytes it overwrote, counted from the deepest.
__attribute__((noinline)) size_t StackUsedToCreate(const std::wstring& path, bool* created) {
  // RecursiveDirectoryCreate's frames start where the painted frame was; counting untouched bytes
  // up from the lowest address gives how deep it reached.
  const uintptr_t lowest = PaintFreeStack();
  *created = RecursiveDirectoryCreate(path);
  auto* area = reinterpret_cast<volatile unsigned char*>(lowest);
  size_t untouched = 0;
  while (untouched < kPaintedStack && area[untouched] == kPaint) ++untouched;
  return kPaintedStack - untouched;
}

// A switch or a policy may name a path of any depth; no component may cost
// a stack frame (the main thread's stack held about 15,000 frames of the
// recursive form, which took some 150 bytes a component).
TEST(RecursiveDirectoryCreateTest, DeepPathsUseNoStackPerComponent) {
  base::test::TestFolder folder;
  const std::wstring root = folder.path().value();
  ASSERT_TRUE(MakeFile(root + L"\\file"));
  // Both paths end below the file, so the walk fails on reaching it and nothing is created; only
  // the number of components differs.
  const std::wstring shallow = root + L"\\file\\d";
  std::wstring deep = root + L"\\file";
  // 5000 missing components: their lengths go into the heap vector, one iteration each, with no
  // new frame.
  for (int component = 0; component < 5000; ++component) deep += L"\\d";
  bool created = true;
  // The shallow path gives the baseline of frames both calls share.
  const size_t shallow_use = StackUsedToCreate(shallow, &created);
  EXPECT_FALSE(created);
  const size_t deep_use = StackUsedToCreate(deep, &created);
  EXPECT_FALSE(created);
  // The same few frames whatever the depth; the recursive form needed about
  // 750,000 bytes more for the deep path.
  EXPECT_LT(deep_use, shallow_use + 64 * 1024)
      << "shallow " << shallow_use << ", deep " << deep_use;
}

TEST(RecursiveDirectoryCreateTest, ReportsToTheDebugger) {
  base::test::TestFolder folder;
  const std::wstring root = folder.path().value();
  // An existing folder stops the walk at once, and only the "exists" message is printed.
  ASSERT_TRUE(RecursiveDirectoryCreate(root));
  EXPECT_EQ(internal::LastDebugMessageForTesting(),
            L"RecursiveDirectoryCreate( " + root + L" directory exists )\n");
  ASSERT_TRUE(MakeFile(root + L"\\file"));
  // The file itself: nothing was missing yet, so the conflict message is the last one.
  ASSERT_FALSE(RecursiveDirectoryCreate(root + L"\\file"));
  EXPECT_EQ(internal::LastDebugMessageForTesting(),
            L"RecursiveDirectoryCreate( " + root +
                L"\\file directory conflicts with an existing file. )\n");
  // "x" was missing before the file was met, so a second message follows the conflict and
  // overwrites the shared buffer.
  ASSERT_FALSE(RecursiveDirectoryCreate(root + L"\\file\\x"));
  EXPECT_EQ(internal::LastDebugMessageForTesting(),
            L"Failed to create one of the parent directories");
}

TEST(PrintDebugMessageTest, CutsLongTexts) {
  // %hs takes a narrow and %ls a wide string even in a wide format.
  PrintDebugMessage(L"%hs %ls %d", "narrow", L"wide", -5);
  EXPECT_EQ(internal::LastDebugMessageForTesting(), L"narrow wide -5");

  // "<" plus 3000 x's and ">" is cut to 1023 characters, "<" and 1022 x's, with the terminator in
  // the last of the 1024 slots.
  const std::wstring long_text(3000, L'x');
  PrintDebugMessage(L"<%ls>", long_text.c_str());
  const std::wstring message = internal::LastDebugMessageForTesting();
  ASSERT_EQ(message.size(), 1023u);
  EXPECT_EQ(message, L"<" + long_text.substr(0, 1022));
}

// Computations handed to the cache.
int g_computations = 0;

// Fills the folder yet fails; the cache clears it, so Get still returns an empty folder.
bool FailingComputation(std::wstring* folder, std::wstring* invalid_folder) {
  ++g_computations;
  *folder = L"C:\\half";
  *invalid_folder = L"C:\\asked";
  return false;
}

// Success with an empty folder counts as failure too, since Get returns whether the kept folder is
// non-empty.
bool EmptyComputation(std::wstring* folder, std::wstring*) {
  ++g_computations;
  folder->clear();
  return true;
}

bool GoodComputation(std::wstring* folder, std::wstring* invalid_folder) {
  ++g_computations;
  *folder = L"C:\\users\\u\\User Data";
  *invalid_folder = L"C:\\asked";
  return true;
}

// "stale" shows Get overwrites the output on failure as well, and the count shows the failure is
// not recomputed.
TEST(UserDataDirectoryCacheTest, FailureIsKeptForEveryCall) {
  for (const auto computation : {&FailingComputation, &EmptyComputation}) {
    g_computations = 0;
    internal::UserDataDirectoryCache cache(computation);
    for (int call = 0; call < 2; ++call) {
      std::wstring folder = L"stale";
      EXPECT_FALSE(cache.Get(&folder, nullptr)) << "call " << call;
      EXPECT_EQ(folder, L"") << "call " << call;
    }
    EXPECT_EQ(g_computations, 1);
  }
}

// Three calls, one computation; the invalid folder is handed back on each call too.
TEST(UserDataDirectoryCacheTest, ComputesOnce) {
  g_computations = 0;
  internal::UserDataDirectoryCache cache(&GoodComputation);
  for (int call = 0; call < 3; ++call) {
    std::wstring folder;
    std::wstring invalid_folder;
    EXPECT_TRUE(cache.Get(&folder, &invalid_folder));
    EXPECT_EQ(folder, L"C:\\users\\u\\User Data");
    EXPECT_EQ(invalid_folder, L"C:\\asked");
  }
  EXPECT_EQ(g_computations, 1);
}

class ComputeUserDataDirectoryTest : public testing::Test {
 protected:
  std::wstring Root() const { return folder_.path().value(); }
  std::wstring LocalAppData() const { return Root() + L"\\local"; }

  base::test::TestFolder folder_;
  // Declared after folder_, so the test folder exists when the variable is set; restored when the
  // fixture ends.
  ScopedEnvironmentVariable local_app_data_{L"LOCALAPPDATA", LocalAppData().c_str()};
};

TEST_F(ComputeUserDataDirectoryTest, SwitchPolicyAndDefault) {
  // The beta mode shows the mode's suffix in the default folder's name.
  const auto& beta = kInstallModes[install_constants::kBetaIndex];
  const std::wstring beta_default = LocalAppData() + L"\\Orvane\\Browser Beta\\User Data";
  ASSERT_TRUE(MakeFile(Root() + L"\\file"));

  // "switch" loses its trailing "\\\\/" and is created. "relative parts" creates "root\v\..\w",
  // which is root\w, and _wfullpath gives the resolved form. "a file" loses its trailing separator
  // before it becomes the invalid folder.
  const struct {
    const char* name;
    std::wstring switch_value;
    std::wstring folder;
    std::wstring invalid_folder;
  } kCases[] = {
      {"switch", Root() + L"\\u\\\\/", Root() + L"\\u", L""},
      {"relative parts", Root() + L"\\v\\..\\w", Root() + L"\\w", L""},
      {"no switch", L"", beta_default, L""},
      {"a file", Root() + L"\\file\\", beta_default, Root() + L"\\file"},
      {"below a file", Root() + L"\\file\\x", beta_default, Root() + L"\\file\\x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::wstring folder = L"stale";
    std::wstring invalid_folder = L"stale";
    // Both outputs start "stale" to show the function clears them first.
    ASSERT_TRUE(ComputeUserDataDirectory(c.switch_value, beta, &folder, &invalid_folder));
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(invalid_folder, c.invalid_folder);
    // The default is not created here.
    EXPECT_EQ(IsFolder(folder), folder != beta_default);
  }
}

TEST_F(ComputeUserDataDirectoryTest, MachinePolicyBeforeUserPolicyBeforeSwitch) {
  const auto& stable = kInstallModes[install_constants::kStableIndex];
  std::wstring folder;
  std::wstring invalid_folder;
  {
    // The value's quotes and trailing separator do not reach the result; the user policy replaces
    // the switch.
    ScopedTestKey user(HKEY_CURRENT_USER, kPolicyKey, KEY_WOW64_64KEY);
    ASSERT_TRUE(user.SetString(L"UserDataDir", L"\"" + Root() + L"\\user policy\\\""));
    ASSERT_TRUE(ComputeUserDataDirectory(Root() + L"\\switch", stable, &folder, &invalid_folder));
    EXPECT_EQ(folder, Root() + L"\\user policy");

    // The machine key, here REG_EXPAND_SZ, is read before the user key.
    ScopedTestKey machine(HKEY_LOCAL_MACHINE, kPolicyKey, KEY_WOW64_64KEY);
    ASSERT_TRUE(machine.SetString(L"UserDataDir", Root() + L"\\machine policy", REG_EXPAND_SZ));
    ASSERT_TRUE(ComputeUserDataDirectory(Root() + L"\\switch", stable, &folder, &invalid_folder));
    EXPECT_EQ(folder, Root() + L"\\machine policy");
    EXPECT_TRUE(IsFolder(folder));
  }
  {
    // A policy that names nothing usable is the invalid folder, even with a
    // good switch.
    ScopedTestKey machine(HKEY_LOCAL_MACHINE, kPolicyKey, KEY_WOW64_64KEY);
    // The policy names a file, so the switch is not tried: the default is used and the policy is
    // reported.
    ASSERT_TRUE(MakeFile(Root() + L"\\policy file"));
    ASSERT_TRUE(machine.SetString(L"UserDataDir", Root() + L"\\policy file"));
    ASSERT_TRUE(ComputeUserDataDirectory(Root() + L"\\switch", stable, &folder, &invalid_folder));
    EXPECT_EQ(folder, LocalAppData() + L"\\Orvane\\Browser\\User Data");
    EXPECT_EQ(invalid_folder, Root() + L"\\policy file");
  }
  // The switch folder was never created, as a policy replaced it in every call.
  EXPECT_FALSE(IsFolder(Root() + L"\\switch"));
}

TEST_F(ComputeUserDataDirectoryTest, FailsWithoutAnyDefaultFolder) {
  // With LOCALAPPDATA gone the default falls back on the temporary folder.
  ScopedEnvironmentVariable no_local(L"LOCALAPPDATA", nullptr);
  // GetTempPathW falls back on TMP, TEMP, USERPROFILE and the Windows folder;
  // only an unusable TMP makes it fail.
  const std::wstring too_long(MAX_PATH + 10, L'x');
  ScopedEnvironmentVariable tmp(L"TMP", (L"C:\\" + too_long).c_str());
  std::wstring folder;
  std::wstring invalid_folder;
  // Where GetTempPathW still succeeds the test cannot reach the failure and skips.
  if (ComputeUserDataDirectory(L"", kInstallModes[0], &folder, &invalid_folder)) {
    GTEST_SKIP() << "the temporary folder is readable here: " << testing::PrintToString(folder);
  }
  // The folder was cleared on entry and stays empty on failure.
  EXPECT_EQ(folder, L"");
}

// Runs the probe with `arguments` and returns its "name=value" lines.
std::map<std::string, std::string> RunProbe(const std::wstring& arguments) {
  // The child inherits this process's environment, so scoped variables set by a test reach it.
  const base::test::ChildProcessResult result =
      base::test::RunChildProcess(L"\"" + base::test::CurrentExecutableDirectory() +
                                  L"\\user_data_dir_probe.exe\" " + arguments);
  std::map<std::string, std::string> items;
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u);
  // printf in text mode ends lines with "\r\n"; the '\r' is dropped, and each line splits at its
  // first '=', so a value may itself hold '='.
  size_t start = 0;
  while (start < result.output.size()) {
    size_t end = result.output.find('\n', start);
    if (end == std::string::npos) end = result.output.size();
    std::string line = result.output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t equals = line.find('=');
    if (equals != std::string::npos) items[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return items;
}

class UserDataDirProbeTest : public testing::Test {
 protected:
  std::string Utf8(const std::wstring& text) { return WideToUtf8Text(text); }
  std::wstring Root() const { return folder_.path().value(); }

  base::test::TestFolder folder_;
  // Set before each probe starts, so its default lands below the test folder.
  ScopedEnvironmentVariable local_app_data_{L"LOCALAPPDATA", (Root() + L"\\local").c_str()};
};

TEST_F(UserDataDirProbeTest, SwitchFolderIsCreatedWithoutTrailingSeparators) {
  // The folder comes back without the switch's trailing separators, and kept=1 shows the second
  // cached call agreed.
  auto items = RunProbe(L"--user-data-dir=\"" + Root() + L"\\u\\\\\"");
  EXPECT_EQ(items["ok"], "1");
  EXPECT_EQ(items["folder"], Utf8(Root() + L"\\u"));
  EXPECT_EQ(items["invalid"], "");
  EXPECT_EQ(items["kept"], "1");
  EXPECT_TRUE(IsFolder(Root() + L"\\u"));
}

TEST_F(UserDataDirProbeTest, SwitchAfterDoubleDashIsIgnored) {
  // A switch after "--" is not looked for: the default is used and the switch folder is not made.
  auto items = RunProbe(L"-- --user-data-dir=" + Root() + L"\\u");
  EXPECT_EQ(items["ok"], "1");
  EXPECT_EQ(items["folder"], Utf8(Root() + L"\\local\\Orvane\\Browser\\User Data"));
  EXPECT_FALSE(IsFolder(Root() + L"\\u"));
}

TEST_F(UserDataDirProbeTest, MachinePolicyWinsOverTheSwitch) {
  ScopedTestKey machine(HKEY_LOCAL_MACHINE, kPolicyKey, KEY_WOW64_64KEY);
  // The machine policy is created and used; the switch folder is never made.
  ASSERT_TRUE(machine.SetString(L"UserDataDir", Root() + L"\\policy"));
  auto items = RunProbe(L"--user-data-dir=" + Root() + L"\\u");
  EXPECT_EQ(items["ok"], "1");
  EXPECT_EQ(items["folder"], Utf8(Root() + L"\\policy"));
  EXPECT_TRUE(IsFolder(Root() + L"\\policy"));
  EXPECT_FALSE(IsFolder(Root() + L"\\u"));
}

TEST_F(UserDataDirProbeTest, FileNamedBySwitchFallsBackOnTheDefault) {
  ASSERT_TRUE(MakeFile(Root() + L"\\file"));
  // The file gives the default, which is reported but not created.
  auto items = RunProbe(L"--user-data-dir=" + Root() + L"\\file");
  const std::wstring default_folder = Root() + L"\\local\\Orvane\\Browser\\User Data";
  EXPECT_EQ(items["ok"], "1");
  EXPECT_EQ(items["folder"], Utf8(default_folder));
  EXPECT_EQ(items["invalid"], Utf8(Root() + L"\\file"));
  EXPECT_FALSE(IsFolder(default_folder));
}

TEST_F(UserDataDirProbeTest, WithoutLocalAppDataTheDefaultIsBelowTemp) {
  ScopedEnvironmentVariable no_local(L"LOCALAPPDATA", nullptr);
  // GetTempPathW reads TMP first and ends its result with a separator, so no second one is added.
  ScopedEnvironmentVariable tmp(L"TMP", (Root() + L"\\tmp").c_str());
  auto items = RunProbe(L"");
  EXPECT_EQ(items["ok"], "1");
  EXPECT_EQ(items["folder"], Utf8(Root() + L"\\tmp\\Orvane\\Browser\\User Data"));
  EXPECT_EQ(items["invalid"], "");
}

TEST_F(UserDataDirProbeTest, PolicyVariablesAreExpanded) {
  ScopedTestKey user(HKEY_CURRENT_USER, kPolicyKey, KEY_WOW64_64KEY);
  // The policy's "${user_name}" becomes the name GetUserNameW reports; 257 characters hold the
  // longest user name and its terminator.
  ASSERT_TRUE(user.SetString(L"UserDataDir", L"\"" + Root() + L"\\${user_name}\""));
  wchar_t user_name[257];
  DWORD length = 257;
  ASSERT_TRUE(::GetUserNameW(user_name, &length));
  auto items = RunProbe(L"");
  EXPECT_EQ(items["ok"], "1");
  EXPECT_EQ(items["folder"], Utf8(Root() + L"\\" + user_name));
}

}  // namespace
}  // namespace toastgate
