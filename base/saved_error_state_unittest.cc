/*
 * Checks the saved values, the cleared state inside the scope, and the restore on exit.
 */
#include "base/saved_error_state.h"

#include <windows.h>

#include <cerrno>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(SavedErrorStateTest, ClearsBothValuesAndRestoresThemInOrder) {
  errno = ERANGE;
  ::SetLastError(ERROR_ACCESS_DENIED);
  {
    SavedErrorState saved;
    EXPECT_EQ(saved.saved_errno(), ERANGE);
    EXPECT_EQ(saved.saved_last_error(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // New errors set inside the scope are overwritten on exit, so the destructor restores rather
    // than keeps.
    errno = EINVAL;
    ::SetLastError(ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace base
