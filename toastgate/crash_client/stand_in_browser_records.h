// Reading what the stand-in browser recorded (stand_in_browser.cc), for
// tests in any toastgate directory.

#ifndef TOASTGATE_CRASH_CLIENT_STAND_IN_BROWSER_RECORDS_H_
#define TOASTGATE_CRASH_CLIENT_STAND_IN_BROWSER_RECORDS_H_

#include <windows.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/fs_path.h"
#include "base/files/test_folder.h"
#include "base/test/wait_while_progressing.h"

namespace toastgate::test {

// The environment variable that tells the stand-in where to record.
inline constexpr wchar_t kRecordDirVariable[] = L"SOLVANE_TEST_RECORD_DIR";

// One start of the stand-in browser.
struct BrowserStart {
  std::string command_line;
  std::vector<std::string> args;
  // Variable names as written, upper and lower case kept.
  std::map<std::string, std::string> environment;
};

// The stand-in browser built for the tests: <build>\toastgate\stand_in_browser\browser.exe.
inline base::FsPath StandInBrowser() {
  // Test executables live in <build>\toastgate\<dir>.
  return base::test::BesideTestExecutable(L"..\\stand_in_browser\\browser.exe");
}

// Every complete record in `folder`.
inline std::vector<BrowserStart> ReadBrowserStarts(const base::FsPath& folder) {
  std::vector<BrowserStart> starts;
  for (const std::wstring& name : base::test::FolderEntries(folder)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, L".txt") != 0) continue;
    std::istringstream file(base::test::ReadFileToString(folder.Append(base::WideSpan(name))));
    BrowserStart start;
    std::string line;
    while (std::getline(file, line)) {
      const size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string kind = line.substr(0, equals);
      const std::string value = line.substr(equals + 1);
      if (kind == "command_line") {
        start.command_line = value;
      } else if (kind == "arg") {
        start.args.push_back(value);
      } else if (kind == "env") {
        const size_t split = value.find('=', 1);
        start.environment[value.substr(0, split)] =
            split == std::string::npos ? "" : value.substr(split + 1);
      }
    }
    starts.push_back(std::move(start));
  }
  return starts;
}

// Waits until `folder` holds at least `count` records, while the test's
// processes (the browser's starter among them) work; what it holds then.
inline std::vector<BrowserStart> WaitForBrowserStarts(const base::FsPath& folder, size_t count) {
  std::vector<BrowserStart> starts;
  base::test::WaitWhileTestRuns(
      [&] {
        starts = ReadBrowserStarts(folder);
        return starts.size() >= count;
      },
      base::test::kStandstill, nullptr, base::Duration::FromMilliseconds(20));
  return starts;
}

}  // namespace toastgate::test

#endif  // TOASTGATE_CRASH_CLIENT_STAND_IN_BROWSER_RECORDS_H_
