/*
 * Builds and checks the validation string stored in a blob. "NONE" matches every caller; "PATH"
 * followed by an image path matches only a process whose native image path, read at check time, is
 * equal byte for byte. The path is read into a MAX_PATH buffer first and read again into 32767
 * characters if that is too small.
 */
#include "solvane/lifthost/caller_validation.h"

#include <vector>

#include "base/logging/logging.h"
#include "base/strings/utf_string_conversions.h"

namespace lifthost {
namespace {

constexpr char kNoneData[] = "NONE";
constexpr char kPathData[] = "PATH";
constexpr size_t kTagLength = 4;
constexpr DWORD kFirstBufferLength = MAX_PATH;
constexpr DWORD kLongestPath = 32767;

// `length` goes in as the buffer size in characters and comes back as the number written, which is
// why assign uses it.
bool QueryImagePath(HANDLE process, DWORD buffer_length, std::wstring* path) {
  std::vector<wchar_t> buffer(buffer_length);
  DWORD length = buffer_length;
  if (!::QueryFullProcessImageNameW(process, PROCESS_NAME_NATIVE, buffer.data(), &length)) {
    return false;
  }
  path->assign(buffer.data(), length);
  return true;
}

}  // namespace

std::string GetProcessImagePath(HANDLE process) {
  std::wstring path;
  bool read = QueryImagePath(process, kFirstBufferLength, &path);
  // Only a buffer that was too small earns the longer retry.
  if (!read && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    read = QueryImagePath(process, kLongestPath, &path);
  }
  if (!read) {
    // An ERROR_GEN_FAILURE still returns empty, just without a log line.
    if (::GetLastError() != ERROR_GEN_FAILURE) {
      SYSTEM_LOG(ERROR) << "Failed to get process image path";
    }
    return std::string();
  }
  return base::WideToUtf8(path);
}

std::string MakeValidationData(ProtectionLevel level, HANDLE process) {
  switch (level) {
    case NONE:
      return kNoneData;
    case PATH_VALIDATION: {
      const std::string path = GetProcessImagePath(process);
      // For example, "PATH\Device\HarddiskVolume3\app\a.exe"; an unreadable path gives empty, not
      // a bare "PATH".
      return path.empty() ? std::string() : kPathData + path;
    }
  }
  // Any level outside the switch ends here with an empty string.
  return std::string();
}

bool CheckValidationData(HANDLE process, const std::string& data) {
  // Only the first four bytes are compared, so empty or shorter data matches neither tag and
  // yields false.
  if (data.compare(0, kTagLength, kNoneData) == 0) return true;
  if (data.compare(0, kTagLength, kPathData) != 0) return false;
  // A caller whose image cannot be read matches no record, an empty one
  // least of all.
  const std::string path = GetProcessImagePath(process);
  // The path must fill the rest of the data exactly; a process at ...\a.exe.bak does not match
  // data naming ...\a.exe.
  return !path.empty() && data.compare(kTagLength, std::string::npos, path) == 0;
}

}  // namespace lifthost
