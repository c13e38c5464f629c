// The embedded manifest is what makes the system report its real version.

#include <windows.h>

#include "gtest/gtest.h"

namespace {

TEST(ManifestTest, ExecutableIsTreatedAsWindows10Aware) {
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ASSERT_TRUE(::GetVersionExW(&info));
#pragma GCC diagnostic pop
  EXPECT_EQ(info.dwMajorVersion, 10u);
}

}  // namespace
