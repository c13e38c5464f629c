/*
 * Tests the ntdll wrappers against real kernel objects. A failed DuplicateHandle and a failed
 * CreateFileW must each leave their own NT status for GetLastNtStatus, read with nothing else run
 * in between. NtQuerySection must size an anonymous pagefile-backed section and reject an event.
 * GetGrantedAccess must read each handle's own mask, and the native registry set must load and
 * format the current user's key path. A check of PeImage::RvaToAddress on the test executable
 * rides along.
 */
#include "base/win/ntdll_functions.h"

#include <windows.h>

#include <optional>
#include <string>

#include "base/win/owned_handle.h"
#include "base/win/pe_image.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr NTSTATUS kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);

TEST(NtdllFunctionsTest, LastNtStatusNamesTheLastFailure) {
  HANDLE duplicate = nullptr;
  EXPECT_FALSE(::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(0x12340),
                                 ::GetCurrentProcess(), &duplicate, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
  // The Win32 error alone would not pin down the cause; the NT status names the invalid source
  // handle.
  EXPECT_EQ(GetLastNtStatus(), kStatusInvalidHandle);

  EXPECT_EQ(::CreateFileW(L"C:\\solvane-no-such-file", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Both values are checked, so a wrong pairing of Win32 error and NT status shows up.
  EXPECT_EQ(GetLastNtStatus(), kStatusObjectNameNotFound);
}

TEST(NtdllFunctionsTest, QuerySectionReportsSizeAndAttributes) {
  const NtQuerySectionFunction query = GetNtQuerySection();
  ASSERT_NE(query, nullptr);
  // The kernel may round the section size up to whole pages, so the size check below is a lower
  // bound.
  OwnedHandle section(
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 70000, nullptr));
  ASSERT_TRUE(section.IsValid());
  SectionBasicInformation info = {};
  // 0 is success, and the struct's 24-byte layout must match what class 0 writes.
  ASSERT_EQ(query(section.get(), kSectionBasicInformationClass, &info, sizeof(info), nullptr), 0);
  EXPECT_GE(info.size.QuadPart, 70000);
  // The section is not backed by an executable image, so the image attribute bit must be clear.
  EXPECT_EQ(info.attributes & kSectionImageAttribute, 0u);

  // Not a section.
  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Negative statuses are errors; asking an event for section information must fail.
  EXPECT_LT(query(event.get(), kSectionBasicInformationClass, &info, sizeof(info), nullptr), 0);
}

// The mask is the handle's own: a narrower duplicate of one object reads
// narrower, and a handle that names nothing has none.
TEST(NtdllFunctionsTest, GrantedAccessIsTheHandlesOwn) {
  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  // The creating handle of an unnamed event carries all event access rights.
  EXPECT_EQ(GetGrantedAccess(event.get()), std::optional<ACCESS_MASK>(EVENT_ALL_ACCESS));
  HANDLE narrow = nullptr;
  // The duplicate asks only for SYNCHRONIZE, so reading it back proves the mask comes from that
  // handle and not from the shared event.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event.get(), ::GetCurrentProcess(), &narrow,
                                SYNCHRONIZE, FALSE, 0));
  const OwnedHandle owned_narrow(narrow);
  EXPECT_EQ(GetGrantedAccess(narrow), std::optional<ACCESS_MASK>(SYNCHRONIZE));
  // A handle value that names nothing yields none rather than a mask.
  EXPECT_EQ(GetGrantedAccess(reinterpret_cast<HANDLE>(0x12340)), std::nullopt);
}

TEST(NtdllFunctionsTest, NativeRegistryFunctionsLoad) {
  NativeRegistryFunctions functions;
  ASSERT_TRUE(LoadNativeRegistryFunctions(&functions));
  UNICODE_STRING path = {};
  // A nonnegative status is success; the call allocates path.Buffer, which must be freed with
  // rtl_free_unicode_string below.
  ASSERT_GE(functions.rtl_format_current_user_key_path(&path), 0);
  // UNICODE_STRING lengths count bytes and carry no terminator, so the text is copied by length
  // before the buffer is freed.
  const std::wstring text(path.Buffer, path.Length / sizeof(wchar_t));
  functions.rtl_free_unicode_string(&path);
  // rfind starting at position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind(L"\\Registry\\User\\", 0), 0u);
}

TEST(PeImageTest, RvaToAddressAddsTheBase) {
  const HMODULE module = ::GetModuleHandleW(nullptr);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  const auto* nt = static_cast<const IMAGE_NT_HEADERS*>(
      PeImage::RvaToAddress(module, static_cast<uint32_t>(dos->e_lfanew)));
  // The address must be the module base plus the RVA, checked at the NT headers' offset taken from
  // the DOS header.
  ASSERT_EQ(reinterpret_cast<const char*>(nt),
            reinterpret_cast<const char*>(module) + dos->e_lfanew);
  EXPECT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  // An RVA of 0 yields null rather than the module base.
  EXPECT_EQ(PeImage::RvaToAddress(module, 0), nullptr);
}

}  // namespace
}  // namespace base
