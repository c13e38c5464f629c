/*
 * Runs the factory against executables built beside the test binary. One carries a resource whose
 * first translation pair is 0x409 with code page 1200, and whose string tables are set up to
 * exercise the fallback order. The others lack a resource or a translation table, or do not exist.
 */
#include "base/win/file_version_info_win.h"

#include <windows.h>

#include <memory>
#include <string>

#include "base/files/fs_path.h"
#include "base/files/test_folder.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(FileVersionInfoWinTest, ReadsTheStringTable) {
  std::unique_ptr<FileVersionInfoWin> info =
      CreateFileVersionInfoWin(test::BesideTestExecutable(L"version_info_versioned.exe").value());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->language(), 0x409);
  // These come from the first translation entry, not from the user's language.
  EXPECT_EQ(info->code_page(), 1200);
  EXPECT_EQ(info->product_version(), L"1.2.3.4");
  EXPECT_EQ(info->product_name(), L"Orvane");
  ASSERT_NE(info->fixed_file_info(), nullptr);
  EXPECT_EQ(info->fixed_file_info()->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(info->fixed_file_info()->dwProductVersionMS, 0x00010002u);
  // Only in the code-page-1252 table.
  EXPECT_EQ(info->special_build(), L"special-1");
  // Empty in the named table, so the 1252 table's value wins.
  EXPECT_EQ(info->company_name(), L"Solvane in 1252");
  // Absent everywhere.
  EXPECT_EQ(info->file_description(), L"");
  // Absent keys yield an empty string rather than an error.
  EXPECT_EQ(info->internal_name(), L"");
}

TEST(FileVersionInfoWinTest, LoadFileVersionInfoTakesAPath) {
  std::unique_ptr<FileVersionInfoWin> info =
      LoadFileVersionInfo(test::BesideTestExecutable(L"version_info_versioned.exe"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->product_version(), L"1.2.3.4");
}

TEST(FileVersionInfoWinTest, NoResourceOrNoTranslationGivesNoObject) {
  const wchar_t* const kWithout[] = {
      // This test program carries no version resource.
      L"base_lifthost_unittests.exe",
      L"version_info_untranslated.exe",
      L"no_such_file.exe",
  };
  for (const wchar_t* name : kWithout) {
    // The name is streamed so that a failure says which file produced an object.
    EXPECT_EQ(CreateFileVersionInfoWin(test::BesideTestExecutable(name).value()), nullptr) << name;
  }
}

}  // namespace
}  // namespace base
