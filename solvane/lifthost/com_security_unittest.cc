/*
 * Tests InitializeComSecurityWith by injecting RecordCall, which stores the arguments in the
 * global g_call. It renders the descriptor as SDDL text so the owner, group and DACL can be
 * compared as one string.
 */
#include "solvane/lifthost/com_security.h"

#include <sddl.h>

#include <string>

#include "gtest/gtest.h"

namespace lifthost {
namespace {

// What the server hands to CoInitializeSecurity.
struct RecordedCall {
  std::wstring descriptor;
  LONG authentication_service_count = 0;
  DWORD authentication_level = 0;
  DWORD impersonation_level = 0;
  DWORD capabilities = 0;
  bool pointers_null = false;
};
RecordedCall g_call;

HRESULT WINAPI RecordCall(PSECURITY_DESCRIPTOR descriptor, LONG count,
                          SOLE_AUTHENTICATION_SERVICE* services, void* reserved1, DWORD level,
                          DWORD impersonation, void* list, DWORD capabilities, void* reserved3) {
  wchar_t* text = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &text, nullptr)) {
    // If the conversion fails, descriptor stays empty and the comparison below fails.
    g_call.descriptor = text;
    ::LocalFree(text);
  }
  g_call.authentication_service_count = count;
  g_call.authentication_level = level;
  g_call.impersonation_level = impersonation;
  g_call.capabilities = capabilities;
  g_call.pointers_null =
      services == nullptr && reserved1 == nullptr && list == nullptr && reserved3 == nullptr;
  // A distinctive value lets the test confirm the result is passed on unchanged.
  return static_cast<HRESULT>(0x80001234);
}

TEST(ComSecurityTest, OnlySystemAdministratorsAndInteractiveUsersMayCall) {
  // g_call is global, so it is reset before each use.
  g_call = {};
  // The result of CoInitializeSecurity is passed on.
  EXPECT_EQ(internal::InitializeComSecurityWith(&RecordCall), static_cast<HRESULT>(0x80001234));
  // For each of SY, BA and IU, the rights 0x3 render as CCDC, in the order the ACEs were added.
  EXPECT_EQ(g_call.descriptor, L"O:BAG:BAD:(A;;CCDC;;;SY)(A;;CCDC;;;BA)(A;;CCDC;;;IU)");
  EXPECT_EQ(g_call.authentication_service_count, -1);
  // 6 is packet privacy and 2 is identify, and 0x2040 is the two capability bits combined.
  EXPECT_EQ(g_call.authentication_level, 6u);
  EXPECT_EQ(g_call.impersonation_level, 2u);
  EXPECT_EQ(g_call.capabilities, 0x2040u);
  EXPECT_TRUE(g_call.pointers_null);
}

}  // namespace
}  // namespace lifthost
