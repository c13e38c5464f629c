// The version resource of a file: its fixed record and the texts of its
// string table ("ProductVersion", "SpecialBuild", ...).
//
//   std::unique_ptr<FileVersionInfoWin> info = CreateFileVersionInfoWin(path);
//   if (info) version = info->product_version();
//
// Carried only by the host programs (the `base_lifthost` library).

#ifndef BASE_WIN_FILE_VERSION_INFO_WIN_H_
#define BASE_WIN_FILE_VERSION_INFO_WIN_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/files/fs_path.h"

namespace base {

class FileVersionInfoWin {
 public:
  // Takes the resource `data`, whose translation table gave `language` and
  // `code_page`. `fixed_file_info` points into `data`.
  FileVersionInfoWin(std::vector<uint8_t>&& data, uint16_t language, uint16_t code_page,
                     const VS_FIXEDFILEINFO* fixed_file_info);
  FileVersionInfoWin(const FileVersionInfoWin&) = delete;
  FileVersionInfoWin& operator=(const FileVersionInfoWin&) = delete;
  virtual ~FileVersionInfoWin();

  // The string-table values; empty when absent.
  virtual std::wstring company_name();
  virtual std::wstring company_short_name();
  virtual std::wstring product_name();
  virtual std::wstring product_short_name();
  virtual std::wstring internal_name();
  virtual std::wstring product_version();
  virtual std::wstring special_build();
  virtual std::wstring original_filename();
  virtual std::wstring file_description();
  virtual std::wstring file_version();

  const VS_FIXEDFILEINFO* fixed_file_info() const { return fixed_file_info_; }
  uint16_t language() const { return language_; }
  uint16_t code_page() const { return code_page_; }

  // The value of `key`, tried under the file's language and code page, the
  // user's default language with the file's code page, then both languages
  // with code page 1252; the first non-empty one wins. Empty when none has
  // it.
  std::wstring GetStringValue(const wchar_t* key) const;

 private:
  const std::vector<uint8_t> owned_data_;
  const void* const data_;
  const uint16_t language_;
  const uint16_t code_page_;
  const VS_FIXEDFILEINFO* const fixed_file_info_;
};

// The version resource of the file at `path`; null when the file has none,
// or none with a translation table.
std::unique_ptr<FileVersionInfoWin> CreateFileVersionInfoWin(const std::wstring& path);
std::unique_ptr<FileVersionInfoWin> LoadFileVersionInfo(const FsPath& path);

}  // namespace base

#endif  // BASE_WIN_FILE_VERSION_INFO_WIN_H_
