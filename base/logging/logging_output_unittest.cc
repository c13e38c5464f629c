// End-to-end tests of log output: each runs logging_probe.exe, copied into a
// fresh folder of its own so that its "debug.log" is not shared, and reads
// its output, files and exact exit code.

#include <windows.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/random/random.h"
#include "base/strings/string_printf.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A temporary folder holding a copy of the probe; removed with everything
// in it (one level of subfolders) when the test ends.
class ProbeFolder {
 public:
  ProbeFolder() {
    wchar_t temp[MAX_PATH];
    const DWORD length = ::GetTempPathW(MAX_PATH, temp);
    path_ = std::wstring(temp, length) +
            Utf8ToWide(FormatToString("logging_probe_%016llX",
                                      static_cast<unsigned long long>(RandomUint64())));
    created_ = ::CreateDirectoryW(path_.c_str(), nullptr) != 0;
    copied_ = created_ &&
              ::CopyFileW((test::CurrentExecutableDirectory() + L"\\logging_probe.exe").c_str(),
                          Path(L"logging_probe.exe").c_str(), TRUE) != 0;
  }
  ~ProbeFolder() { RemoveTree(path_); }

  ProbeFolder(const ProbeFolder&) = delete;
  ProbeFolder& operator=(const ProbeFolder&) = delete;

  bool ready() const { return copied_; }
  std::wstring Path(const std::wstring& name) const { return path_ + L"\\" + name; }

  test::ChildProcessResult Run(const std::wstring& arguments) const {
    return test::RunChildProcess(L"\"" + Path(L"logging_probe.exe") + L"\" " + arguments);
  }

  bool Exists(const std::wstring& name) const {
    return ::GetFileAttributesW(Path(name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::string Read(const std::wstring& name) const {
    std::string contents;
    HANDLE file =
        ::CreateFileW(Path(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return contents;
    char buffer[4096];
    DWORD read = 0;
    while (::ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
      contents.append(buffer, read);
    }
    ::CloseHandle(file);
    return contents;
  }

 private:
  static void RemoveTree(const std::wstring& directory) {
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = directory + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(path);
        } else {
          ::DeleteFileW(path.c_str());
        }
      } while (::FindNextFileW(search, &found));
      ::FindClose(search);
    }
    ::RemoveDirectoryW(directory.c_str());
  }

  std::wstring path_;
  bool created_ = false;
  bool copied_ = false;
};

// How many times `pattern` matches in `text`.
size_t CountMatches(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// The prefix with the initial settings: the timestamp alone.
constexpr char kTimestamp[] = R"(\d{4}/\d{6}\.\d{3}:)";
// Standard error is in text mode: its lines end in "\r\n".
constexpr char kStderrEnd[] = R"(\r\n)";

std::string ProbeLine(const std::string& severity, const std::string& text) {
  return std::string(R"(\[)") + kTimestamp + severity + R"(:logging_probe\.cc\(\d+\)\] )" + text;
}

TEST(LoggingOutputTest, InitialSettingsAppendToDebugLogBesideExecutable) {
  ProbeFolder folder;
  ASSERT_TRUE(folder.ready());
  const test::ChildProcessResult result = folder.Run(L"default");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u);

  // Both lines in the file, exactly, in order; only the error on stderr.
  const std::string file = folder.Read(L"debug.log");
  EXPECT_TRUE(std::regex_match(file, std::regex(ProbeLine("INFO", "info line") + "\n" +
                                                ProbeLine("ERROR", "error line") + "\n")))
      << file;
  EXPECT_TRUE(
      std::regex_match(result.output, std::regex(ProbeLine("ERROR", "error line") + kStderrEnd)))
      << result.output;
}

TEST(LoggingOutputTest, QuibStartUpSettingsShowEveryPrefixItem) {
  ProbeFolder folder;
  ASSERT_TRUE(folder.ready());
  const test::ChildProcessResult result = folder.Run(L"quib");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u);

  std::smatch ids;
  ASSERT_TRUE(std::regex_search(result.output, ids, std::regex(R"(ids (\d+) (\d+)\n)")))
      << result.output;
  const std::string line = std::string(R"(\[)") + ids[1].str() + ":" + ids[2].str() + ":" +
                           kTimestamp + R"(\d+:ERROR:logging_probe\.cc\(\d+\)\] quib line)";
  EXPECT_EQ(CountMatches(result.output, "debugger: " + line + "\n"), 1u) << result.output;
  EXPECT_EQ(CountMatches(result.output, "(^|\n)" + line + kStderrEnd), 1u) << result.output;
  // Neither file destination nor an earlier line: no file was created.
  EXPECT_FALSE(folder.Exists(L"debug.log"));
}

TEST(LoggingOutputTest, DestinationsChooseOutputs) {
  constexpr int kInfo = 1, kWarning = 2, kError = 4, kAll = 7;
  struct Case {
    int destination;
    int in_file;
    int on_stderr;
    int on_debugger;
    int built;
  };
  const Case cases[] = {
      // No destination: only errors are built, and they go to stderr.
      {0, 0, kError, 0, 1},
      // The file alone: errors also to stderr.
      {1, kAll, kError, 0, 3},
      // The debugger alone: errors go nowhere else.
      {2, 0, 0, kAll, 3},
      {4, 0, kAll, 0, 3},
      {5, kAll, kAll, 0, 3},
      {6, 0, kAll, kAll, 3},
  };
  const struct {
    int bit;
    const char* severity;
    const char* text;
  } lines[] = {{kInfo, "INFO", "info line"},
               {kWarning, "WARNING", "warning line"},
               {kError, "ERROR", "error line"}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    ProbeFolder folder;
    ASSERT_TRUE(folder.ready());
    const test::ChildProcessResult result =
        folder.Run(Utf8ToWide(FormatToString("dest %d", c.destination)));
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(CountMatches(result.output, "init=1\n"), 1u);
    EXPECT_EQ(CountMatches(result.output, FormatToString("built=%d\n", c.built)), 1u);
    const std::string file = folder.Read(L"custom.log");
    for (const auto& line : lines) {
      SCOPED_TRACE(line.severity);
      const std::string pattern = ProbeLine(line.severity, line.text);
      const size_t in_file = (c.in_file & line.bit) ? 1 : 0;
      const size_t on_stderr = (c.on_stderr & line.bit) ? 1 : 0;
      const size_t on_debugger = (c.on_debugger & line.bit) ? 1 : 0;
      EXPECT_EQ(CountMatches(file, "(^|\n)" + pattern + "\n"), in_file) << file;
      EXPECT_EQ(CountMatches(result.output, "(^|\n)" + pattern + kStderrEnd), on_stderr)
          << result.output;
      EXPECT_EQ(CountMatches(result.output, "debugger: " + pattern + "\n"), on_debugger)
          << result.output;
    }
  }
}

TEST(LoggingOutputTest, FatalReachesEveryOutputThenTraps) {
  ProbeFolder folder;
  ASSERT_TRUE(folder.ready());
  const test::ChildProcessResult result = folder.Run(L"fatal");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, test::kBreakpointExitCode);
  const std::string pattern = ProbeLine("FATAL", "fatal line");
  EXPECT_EQ(CountMatches(result.output, "(^|\n)" + pattern + kStderrEnd), 1u) << result.output;
  EXPECT_EQ(CountMatches(result.output, "debugger: " + pattern + "\n"), 1u) << result.output;
  EXPECT_EQ(CountMatches(folder.Read(L"custom.log"), "^" + pattern + "\n$"), 1u);
  EXPECT_EQ(result.output.find("survived"), std::string::npos);
}

// A fatal handler runs in place of the trap, but must not let the process
// go on after a FATAL message.
TEST(LoggingOutputTest, FatalHandlerRunsAndProcessStillEnds) {
  ProbeFolder folder;
  ASSERT_TRUE(folder.ready());
  const test::ChildProcessResult result = folder.Run(L"fatal_handler");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, test::kBreakpointExitCode);
  // The handler gets the message without prefix and the rest of the line.
  EXPECT_EQ(CountMatches(result.output, R"(handler: fatal line\|\\n\n)"), 1u) << result.output;
  EXPECT_EQ(CountMatches(result.output, ProbeLine("FATAL", "fatal line") + kStderrEnd), 1u)
      << result.output;
  EXPECT_EQ(result.output.find("survived"), std::string::npos);
}

TEST(LoggingOutputTest, FailedSystemCheckLogsConditionAndErrorThenTraps) {
  ProbeFolder folder;
  ASSERT_TRUE(folder.ready());
  const test::ChildProcessResult result = folder.Run(L"system_check");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, test::kBreakpointExitCode);
  // The system's words for error 5 differ between Windows and Wine; the
  // code suffix does not.
  EXPECT_TRUE(std::regex_match(
      result.output,
      std::regex(ProbeLine("FATAL", R"(Check failed: opened\. streamed text: [^\r\n]+ \(0x5\))") +
                 kStderrEnd)))
      << result.output;
}

TEST(LoggingOutputTest, PassingSystemCheckEvaluatesNothing) {
  ProbeFolder folder;
  ASSERT_TRUE(folder.ready());
  const test::ChildProcessResult result = folder.Run(L"system_check_pass");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.output, "built=0\n");
}

TEST(LoggingOutputTest, VerboseSwitchesChooseVerboseLines) {
  struct Case {
    const wchar_t* switches;
    std::vector<int> levels;
  };
  const Case cases[] = {
      {L"--v=2", {1, 2}},
      // Not wholly a number: ignored.
      {L"--v=2x", {}},
      {L"--vmodule=logging_probe=3", {1, 2, 3}},
      // A pattern that matches beats "v"; one that does not leaves it.
      {L"--v=3 --vmodule=logging_probe=1", {1}},
      {L"--v=1 --vmodule=other=3", {1}},
      // The earlier of two matching patterns wins.
      {L"--vmodule=logging_probe=1,logging_*=3", {1}},
      // Patterns with a separator match the whole path, as the build gave it.
      {L"--vmodule=*/logging/logging_probe*=2", {1, 2}},
      {L"--vmodule=logging/logging_probe*=2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.switches));
    ProbeFolder folder;
    ASSERT_TRUE(folder.ready());
    const test::ChildProcessResult result = folder.Run(std::wstring(L"vlog ") + c.switches);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0u);
    std::string expected;
    for (int level : c.levels) {
      expected += ProbeLine(FormatToString("VERBOSE%d", level), FormatToString("vlog %d", level)) +
                  kStderrEnd;
    }
    EXPECT_TRUE(std::regex_match(result.output, std::regex(expected))) << result.output;
  }
}

TEST(LoggingOutputTest, ThreadsLoggingTheirFirstLinesAtOnceLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kLines = 50;
  ProbeFolder folder;
  ASSERT_TRUE(folder.ready());
  const test::ChildProcessResult result =
      folder.Run(Utf8ToWide(FormatToString("threads %d %d", kThreads, kLines)));
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u);

  const std::string file = folder.Read(L"debug.log");
  const std::regex line(ProbeLine("INFO", R"(thread (\d+) line (\d+))") + "\n");
  std::set<std::pair<int, int>> seen;
  size_t consumed = 0;
  for (std::sregex_iterator it(file.begin(), file.end(), line), end; it != end; ++it) {
    // Lines follow each other whole: nothing between or inside them.
    EXPECT_EQ(static_cast<size_t>(it->position()), consumed);
    consumed = static_cast<size_t>(it->position() + it->length());
    seen.emplace(std::stoi((*it)[1].str()), std::stoi((*it)[2].str()));
  }
  EXPECT_EQ(consumed, file.size());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(LoggingOutputTest, UnopenableLogPathFallsBackToCurrentDirectory) {
  ProbeFolder folder;
  ASSERT_TRUE(folder.ready());
  ASSERT_TRUE(::CreateDirectoryW(folder.Path(L"cwd").c_str(), nullptr));
  const test::ChildProcessResult result = folder.Run(L"fallback \"" + folder.Path(L"cwd") + L"\"");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.output, "init=1\n");
  EXPECT_TRUE(std::regex_match(folder.Read(L"cwd\\debug.log"),
                               std::regex(ProbeLine("INFO", "fallback line") + "\n")));
  EXPECT_FALSE(folder.Exists(L"debug.log"));
}

}  // namespace
}  // namespace base
