/*
 * Reads a file's version resource into an owned buffer and wraps it in a FileVersionInfoWin. The
 * wrapper also holds the first language and code-page pair of the resource's translation table and
 * a pointer to its fixed record. Each named accessor asks GetStringValue, which builds
 * "\StringFileInfo\<language><code page>\<key>" paths for four pairs and returns the first
 * non-empty text found in the buffer. The object points into its own buffer, so the buffer lives
 * exactly as long as the object. The factory functions return null on any failure.
 */
#include "base/win/file_version_info_win.h"

#include <windows.h>

#include <utility>

#include "base/location/code_location.h"
#include "base/strings/string_printf.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {
namespace {

// The first entry of the translation table.
struct LanguageAndCodePage {
  WORD language;
  WORD code_page;
};

constexpr WORD kWesternCodePage = 1252;

// The text at `sub_block` of `data`, without its NUL; empty when absent.
std::wstring QueryText(const void* data, const wchar_t* sub_block) {
  void* value = nullptr;
  UINT length = 0;
  // A failed query and a null value both give an empty string, so to GetStringValue a missing key
  // and an empty value look alike.
  if (!::VerQueryValueW(data, sub_block, &value, &length) || value == nullptr) return {};
  const auto* text = static_cast<const wchar_t*>(value);
  // The length counts characters and usually the NUL; stop at the first NUL
  // either way.
  size_t size = 0;
  while (size < length && text[size] != L'\0') ++size;
  return std::wstring(text, size);
}

}  // namespace

// owned_data_ is declared before data_, so it is filled first and data_ takes the pointer of the
// moved-in buffer; reordering the members would break this.
FileVersionInfoWin::FileVersionInfoWin(std::vector<uint8_t>&& data, uint16_t language,
                                       uint16_t code_page, const VS_FIXEDFILEINFO* fixed_file_info)
    : owned_data_(std::move(data)),
      data_(owned_data_.data()),
      language_(language),
      code_page_(code_page),
      fixed_file_info_(fixed_file_info) {}

FileVersionInfoWin::~FileVersionInfoWin() = default;

std::wstring FileVersionInfoWin::company_name() { return GetStringValue(L"CompanyName"); }
std::wstring FileVersionInfoWin::company_short_name() {
  return GetStringValue(L"CompanyShortName");
}
std::wstring FileVersionInfoWin::product_name() { return GetStringValue(L"ProductName"); }
std::wstring FileVersionInfoWin::product_short_name() {
  return GetStringValue(L"ProductShortName");
}
std::wstring FileVersionInfoWin::internal_name() { return GetStringValue(L"InternalName"); }
std::wstring FileVersionInfoWin::product_version() { return GetStringValue(L"ProductVersion"); }
std::wstring FileVersionInfoWin::special_build() { return GetStringValue(L"SpecialBuild"); }
std::wstring FileVersionInfoWin::original_filename() { return GetStringValue(L"OriginalFilename"); }
std::wstring FileVersionInfoWin::file_description() { return GetStringValue(L"FileDescription"); }
std::wstring FileVersionInfoWin::file_version() { return GetStringValue(L"FileVersion"); }

std::wstring FileVersionInfoWin::GetStringValue(const wchar_t* key) const {
  // When the user's language equals the file's, the second and fourth attempts repeat the first
  // and third, which is harmless.
  const WORD user_language = ::GetUserDefaultLangID();
  const LanguageAndCodePage attempts[] = {
      {language_, code_page_},
      {user_language, code_page_},
      {language_, kWesternCodePage},
      {user_language, kWesternCodePage},
  };
  for (const LanguageAndCodePage& attempt : attempts) {
    // Example: language 0x409 and code page 1200 (0x4b0) give
    // "\StringFileInfo\040904b0\ProductVersion".
    const std::wstring sub_block = FormatWideString(L"\\StringFileInfo\\%04x%04x\\%ls",
                                                    attempt.language, attempt.code_page, key);
    std::wstring value = QueryText(data_, sub_block.c_str());
    // An empty value counts as absent, so a key left empty in the file's own table falls through
    // to the next pair.
    if (!value.empty()) return value;
  }
  return {};
}

std::unique_ptr<FileVersionInfoWin> CreateFileVersionInfoWin(const std::wstring& path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  DWORD unused_handle = 0;
  // A size of 0 covers both a missing file and a file without a version resource.
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &unused_handle);
  if (size == 0) return nullptr;
  // GetFileVersionInfoW needs a caller-supplied buffer of exactly the size reported above.
  std::vector<uint8_t> data(size, 0);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return nullptr;

  void* translation = nullptr;
  UINT translation_size = 0;
  // Only the first translation entry is used; the size check ensures at least one full pair is
  // there to read.
  if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &translation,
                        &translation_size) ||
      translation == nullptr || translation_size < sizeof(LanguageAndCodePage)) {
    return nullptr;
  }
  const auto* first = static_cast<const LanguageAndCodePage*>(translation);

  void* fixed = nullptr;
  UINT fixed_size = 0;
  // The root sub-block "\\" yields the fixed record, a pointer into `data`.
  if (!::VerQueryValueW(data.data(), L"\\", &fixed, &fixed_size) || fixed == nullptr) {
    return nullptr;
  }
  // The vector's buffer moves with it, so `fixed` stays valid.
  return std::make_unique<FileVersionInfoWin>(std::move(data), first->language, first->code_page,
                                              static_cast<const VS_FIXEDFILEINFO*>(fixed));
}

std::unique_ptr<FileVersionInfoWin> LoadFileVersionInfo(const FsPath& path) {
  // Forwards the path's wide string, so it behaves exactly as CreateFileVersionInfoWin.
  return CreateFileVersionInfoWin(path.value());
}

}  // namespace base
