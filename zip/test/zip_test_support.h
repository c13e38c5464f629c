// Helpers of the zip tests: the generated test archives, whole-file reads
// and writes, folder listings and captured log lines.

#ifndef ZIP_TEST_ZIP_TEST_SUPPORT_H_
#define ZIP_TEST_ZIP_TEST_SUPPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/files/fs_path.h"
#include "base/logging/log_settings.h"

namespace zip::test {

// The archive `name` that make_test_archives.py wrote beside the test
// executable.
base::FsPath TestArchive(const wchar_t* name);

std::optional<std::string> ReadWholeFile(const base::FsPath& path);
bool WriteWholeFile(const base::FsPath& path, const std::string& bytes);

// Everything under `root`, relative, in UTF-8, "/"-separated, folders with a
// trailing "/", sorted.
std::vector<std::string> ListTree(const base::FsPath& root);

// Collects the messages logged while it lives (none reaches an output) and
// puts the logging settings back afterwards. One at a time.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // Turns INFO statements off (only WARNING and above are logged) or on.
  void SetInfoLogging(bool on);

  // Each message without its prefix and newline.
  const std::vector<std::string>& messages() const { return messages_; }
  // The messages logged at `severity`.
  std::vector<std::string> MessagesAt(int severity) const;
  void Clear();

 private:
  static bool Capture(int severity, const char* file, int line, size_t message_start,
                      const std::string& text);

  std::vector<std::string> messages_;
  std::vector<int> severities_;
  const int32_t saved_min_level_;
  const base::LogMessageHandler saved_handler_;
};

}  // namespace zip::test

#endif  // ZIP_TEST_ZIP_TEST_SUPPORT_H_
