/*
 * Helpers for the zip tests on Windows: whole-file reads and writes through base::File, and a
 * sorted relative listing of a folder tree. LogCapture swaps in its own log handler and, when
 * destroyed, restores the saved handler and minimum level. The static handler reaches the live
 * capture through g_capture, so only one LogCapture may exist at a time.
 */
#include "zip/test/zip_test_support.h"

#include <windows.h>

#include <algorithm>

#include "base/check.h"
#include "base/files/base_paths.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/path_service.h"
#include "base/logging/log_settings.h"
#include "base/strings/utf_string_conversions.h"

namespace zip::test {
namespace {

// The capture that Capture appends to; the static handler gets no object, so it finds the capture
// here.
LogCapture* g_capture = nullptr;

}  // namespace

base::FsPath TestArchive(const wchar_t* name) {
  base::FsPath folder;
  CHECK(base::PathService::Get(base::kDirExe, &folder));
  return folder.Append(L"zip_test_data").Append(name);
}

std::optional<std::string> ReadWholeFile(const base::FsPath& path) {
  base::File file(path, base::File::kFileOpenExisting | base::File::kFileRead);
  if (!file.IsValid()) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (true) {
    // Reads 64 KiB at a time until a read returns 0 at the end. A negative result gives nullopt,
    // as a missing file does.
    const int32_t read = file.ReadAtCurrentPos(buffer, sizeof(buffer));
    if (read < 0) return std::nullopt;
    if (read == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(read));
  }
}

bool WriteWholeFile(const base::FsPath& path, const std::string& bytes) {
  base::File file(path, base::File::kFileCreateAlways | base::File::kFileWrite);
  return file.IsValid() &&
         file.WriteAtCurrentPos(bytes.data(), static_cast<int32_t>(bytes.size())) ==
             static_cast<int32_t>(bytes.size());
}

std::vector<std::string> ListTree(const base::FsPath& root) {
  std::vector<std::string> entries;
  base::DirectoryWalker walker(root, true,
                               base::DirectoryWalker::kFiles | base::DirectoryWalker::kDirectories);
  // Skips the root and one separator. For root C:\t the prefix is 5, so C:\t\a\b.txt becomes
  // a\b.txt, then a/b.txt.
  const size_t prefix = root.StripTrailingSeparatorsCopy().value().size() + 1;
  for (base::FsPath path = walker.Next(); !path.empty(); path = walker.Next()) {
    std::wstring relative = path.value().substr(prefix);
    std::replace(relative.begin(), relative.end(), L'\\', L'/');
    if (base::DirectoryWalker::FileInfo::IsDirectory(walker.GetInfo())) relative += L'/';
    entries.push_back(base::WideToUtf8(relative));
  }
  // Sorting makes the result independent of the order in which the walker visits entries.
  std::sort(entries.begin(), entries.end());
  return entries;
}

LogCapture::LogCapture()
    : saved_min_level_(base::internal::g_min_log_level),
      saved_handler_(base::GetLogMessageHandler()) {
  CHECK(g_capture == nullptr);
  g_capture = this;
  base::SetLogMessageHandler(&LogCapture::Capture);
}

LogCapture::~LogCapture() {
  base::SetLogMessageHandler(saved_handler_);
  base::internal::g_min_log_level = saved_min_level_;
  // Follows each change of g_min_log_level, here and in SetInfoLogging, so the restored level
  // takes effect.
  base::internal::UpdateMinWantedSeverity();
  g_capture = nullptr;
}

void LogCapture::SetInfoLogging(bool on) {
  base::internal::g_min_log_level = on ? base::kLogInfo : base::kLogWarning;
  base::internal::UpdateMinWantedSeverity();
}

std::vector<std::string> LogCapture::MessagesAt(int severity) const {
  std::vector<std::string> found;
  for (size_t i = 0; i < messages_.size(); ++i) {
    // messages_ and severities_ are pushed together, so the same index pairs a message with its
    // severity.
    if (severities_[i] == severity) found.push_back(messages_[i]);
  }
  return found;
}

void LogCapture::Clear() {
  messages_.clear();
  severities_.clear();
}

bool LogCapture::Capture(int severity, const char* /*file*/, int /*line*/, size_t message_start,
                         const std::string& text) {
  std::string message = text.substr(message_start);
  // Strips any trailing newline or carriage return, so a message ending in CRLF compares equal to
  // its bare text.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  g_capture->messages_.push_back(std::move(message));
  g_capture->severities_.push_back(severity);
  return true;
}

}  // namespace zip::test
