// The function table of quibcore.dll under hostile arguments, as an outside
// embedder calls it: quibcore_hostile_embedder.exe runs a table of cases,
// one phase of the library's life a process. A case must come back with its
// result; a process that stops or does not answer is pinned on the case it
// was running, and the rest of the phase goes on in a new process.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"

namespace quib {
namespace {

// Any result passes (the program's own marker).
constexpr uint32_t kAnyResult = 0xFFFFFFFF;

enum Phase : uint32_t {
  kBeforeInitialize = 0,
  kLoadOnly = 1,
  kRunning = 2,
  kAfterShutdown = 3,
};

struct ListedCase {
  uint32_t phase = 0;
  uint32_t expected = 0;
  std::string name;
};

struct ChildOutcome {
  bool finished = false;
  uint32_t exit_code = 0;
  std::string output;
};

// Runs the program with `arguments`, its output in a file that only it
// inherits, for as long as it keeps using the processor (a loaded machine
// stretches its cases without bound); a process stalled then is ended.
ChildOutcome RunProgram(const std::wstring& arguments) {
  ChildOutcome outcome;
  wchar_t directory[MAX_PATH];
  wchar_t path[MAX_PATH];
  if (::GetTempPathW(MAX_PATH, directory) == 0 ||
      ::GetTempFileNameW(directory, L"qhe", 0, path) == 0) {
    ADD_FAILURE() << "no temporary file: " << ::GetLastError();
    return outcome;
  }
  base::OwnedHandle file(::CreateFileW(
      path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file.IsValid()) {
    ADD_FAILURE() << "cannot create " << ::GetLastError();
    return outcome;
  }
  const std::wstring command_line = L"\"" + base::test::CurrentExecutableDirectory() +
                                    L"\\quibcore_hostile_embedder.exe\" " + arguments;
  const HANDLE inherited[] = {file.get()};
  base::OwnedProcess process = base::test::StartChildProcess(command_line, inherited);
  if (!process.IsValid()) {
    ADD_FAILURE() << "cannot start the embedder: " << ::GetLastError();
    return outcome;
  }
  const std::optional<uint32_t> exit_code = base::test::WaitForChildExitWhileRunning(process);
  if (exit_code.has_value()) {
    outcome.finished = true;
    outcome.exit_code = *exit_code;
  } else {
    base::test::TerminateChildProcess(process, 1);
  }
  // The child wrote through the same file object: read from the start.
  ::SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN);
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    outcome.output.append(buffer, read);
  }
  return outcome;
}

std::vector<ListedCase> ListCases() {
  const ChildOutcome outcome = RunProgram(L"--list");
  EXPECT_TRUE(outcome.finished && outcome.exit_code == 0)
      << "exit code " << outcome.exit_code << "\n"
      << outcome.output;
  std::vector<ListedCase> cases;
  std::istringstream lines(outcome.output);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned index = 0;
    unsigned phase = 0;
    unsigned long expected = 0;
    int name_start = 0;
    if (std::sscanf(line.c_str(), "case %u %u %lu %n", &index, &phase, &expected, &name_start) !=
            3 ||
        index != cases.size()) {
      ADD_FAILURE() << "bad line: " << line;
      continue;
    }
    std::string name = line.substr(static_cast<size_t>(name_start));
    if (!name.empty() && name.back() == '\r') name.pop_back();
    cases.push_back({phase, static_cast<uint32_t>(expected), name});
  }
  return cases;
}

// What became of each case of one phase.
struct CaseOutcome {
  bool ended = false;
  uint32_t result = 0;
  // Set when the case was running as the process stopped or hung.
  std::string failure;
};

// Runs every case of `phase`, in as many processes as it takes: after a
// process that stops or hangs, the next one starts after the case it was
// running.
std::map<uint32_t, CaseOutcome> RunPhase(uint32_t phase) {
  std::map<uint32_t, CaseOutcome> outcomes;
  uint32_t from = 0;
  for (;;) {
    const ChildOutcome child =
        RunProgram(L"--phase " + std::to_wstring(phase) + L" --from " + std::to_wstring(from));
    std::optional<uint32_t> running;
    std::istringstream lines(child.output);
    std::string line;
    while (std::getline(lines, line)) {
      unsigned index = 0;
      unsigned long result = 0;
      if (std::sscanf(line.c_str(), "begin %u", &index) == 1) {
        running = index;
      } else if (std::sscanf(line.c_str(), "end %u %lu", &index, &result) == 2) {
        outcomes[index].ended = true;
        outcomes[index].result = static_cast<uint32_t>(result);
        running.reset();
      }
    }
    if (child.finished && child.exit_code == 0 && !running.has_value()) return outcomes;
    if (!running.has_value()) {
      // It ended before or between cases: nothing to pin it on.
      ADD_FAILURE() << "phase " << phase << ": the process ended with exit code 0x" << std::hex
                    << child.exit_code << " outside any case\n"
                    << child.output;
      return outcomes;
    }
    std::ostringstream failure;
    if (child.finished) {
      failure << "the process stopped with exit code 0x" << std::hex << child.exit_code;
    } else {
      failure << "no answer: it stalled";
    }
    outcomes[*running].failure = failure.str();
    from = *running + 1;
  }
}

// Every case of `phase` came back with its expected result.
void ExpectPhase(uint32_t phase) {
  const std::vector<ListedCase> cases = ListCases();
  ASSERT_FALSE(cases.empty());
  const std::map<uint32_t, CaseOutcome> outcomes = RunPhase(phase);
  for (uint32_t index = 0; index < cases.size(); ++index) {
    const ListedCase& c = cases[index];
    if (c.phase != phase) continue;
    const auto found = outcomes.find(index);
    if (found == outcomes.end()) {
      ADD_FAILURE() << c.name << ": never ran";
    } else if (!found->second.failure.empty()) {
      ADD_FAILURE() << c.name << ": " << found->second.failure;
    } else if (c.expected != kAnyResult) {
      EXPECT_EQ(found->second.result, c.expected) << c.name;
    }
  }
}

TEST(QuibcoreHostileEmbedderTest, BeforeInitialize) { ExpectPhase(kBeforeInitialize); }

TEST(QuibcoreHostileEmbedderTest, AfterALoadOnlyInitialize) { ExpectPhase(kLoadOnly); }

TEST(QuibcoreHostileEmbedderTest, WhileRunning) { ExpectPhase(kRunning); }

TEST(QuibcoreHostileEmbedderTest, AfterShutdown) { ExpectPhase(kAfterShutdown); }

}  // namespace
}  // namespace quib
