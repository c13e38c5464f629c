#include "base/debug/stack_trace.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base {
namespace {

size_t CountLines(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

TEST(StackTraceTest, CapturesAtMostTheMaximum) {
  EXPECT_GT(StackTrace().count(), 2u);
  EXPECT_LE(StackTrace(1000).count(), StackTrace::kMaxFrames);
  EXPECT_EQ(StackTrace(2).count(), 2u);
  EXPECT_EQ(StackTrace(0).count(), 0u);

  const void* frames[300] = {};
  EXPECT_EQ(StackTrace(frames, 300).count(), StackTrace::kMaxFrames);
}

// What stack_trace_probe.exe printed: its "name=value" lines, then a trace.
struct ProbeTrace {
  uint32_t symbol_error = 0;
  size_t frames = 0;
  // -1 when not printed.
  int dbghelp_registered = -1;
  std::string text;
};

// Runs the probe in `mode`. Its symbol file is small: the first symbolized
// trace of base_unittests itself loads a symbol file of some 200 MB, seconds
// of work, which these tests paid each.
ProbeTrace RunStackTraceProbe(const wchar_t* mode) {
  const test::ChildProcessResult result = test::RunChildProcess(
      L"\"" + test::CurrentExecutableDirectory() + L"\\stack_trace_probe.exe\" " + mode);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u);
  ProbeTrace trace;
  std::istringstream lines(test::OutputWithUnixLineEnds(result));
  for (std::string line; lines.peek() != 'B' && std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    const unsigned long value = std::strtoul(line.c_str() + equals + 1, nullptr, 10);
    if (name == "symbol-error") trace.symbol_error = static_cast<uint32_t>(value);
    if (name == "frames") trace.frames = value;
    if (name == "dbghelp-registered") trace.dbghelp_registered = static_cast<int>(value);
  }
  trace.text.assign(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>());
  return trace;
}

TEST(StackTraceTest, PrintsBacktraceWithOneLinePerFrame) {
  const ProbeTrace trace = RunStackTraceProbe(L"backtrace");
  ASSERT_EQ(trace.symbol_error, 0u);
  const std::string& text = trace.text;
  ASSERT_EQ(text.rfind("Backtrace:\n", 0), 0u) << text;
  EXPECT_GT(trace.frames, 2u) << text;
  EXPECT_EQ(CountLines(text), trace.frames + 1) << text;

  // Each line: a tab, then a name with address and displacement, or no
  // symbol; the source position when known.
  std::istringstream lines(text.substr(sizeof("Backtrace:\n") - 1));
  const std::regex frame(
      R"(\t([^\t\n]+ \[0x[0-9A-F]{16}\+\d+\]|\(No symbol\) \[0x[0-9A-F]{16}\])( \(.+:\d+\))?)");
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, frame)) << line;
  }
  // The build keeps DWARF names that dbghelp reads: the capturing function
  // and its caller show by name, with their source file.
  EXPECT_NE(text.find("CaptureInNamedFunction"), std::string::npos) << text;
  EXPECT_NE(text.find("PrintBacktrace"), std::string::npos) << text;
  EXPECT_NE(text.find("stack_trace_probe.cc:"), std::string::npos) << text;
}

TEST(StackTraceTest, PrefixStartsEveryFrameLine) {
  const ProbeTrace trace = RunStackTraceProbe(L"prefix");
  std::istringstream lines(trace.text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "Backtrace:");
  size_t frames = 0;
  for (; std::getline(lines, line); ++frames) EXPECT_EQ(line.rfind(">>\t", 0), 0u) << line;
  EXPECT_GT(trace.frames, 0u);
  EXPECT_EQ(frames, trace.frames);
}

// Writing a trace sets up symbols only for the modules of its frames: the
// process's other modules (a score of system libraries, each set up at a
// cost) are left alone, and the trace keeps its names and lines.
TEST(StackTraceTest, RegistersOnlyTheModulesOfTheFramesItWrites) {
  const ProbeTrace trace = RunStackTraceProbe(L"modules");
  EXPECT_EQ(trace.dbghelp_registered, 0) << trace.text;
  EXPECT_NE(trace.text.find("CaptureInNamedFunction"), std::string::npos) << trace.text;
  EXPECT_NE(trace.text.find("stack_trace_probe.cc:"), std::string::npos) << trace.text;
}

// A library loaded after the first trace still gets names in later traces.
TEST(StackTraceTest, NamesFramesOfAModuleLoadedAfterTheFirstTrace) {
  const ProbeTrace trace = RunStackTraceProbe(L"late-module");
  EXPECT_NE(trace.text.find("\tTraceModuleFirst ["), std::string::npos) << trace.text;
}

TEST(StackTraceTest, AddressWithoutSymbolSaysSo) {
  const void* frames[] = {reinterpret_cast<const void*>(0x10)};
  EXPECT_EQ(StackTrace(frames, 1).ToString(), "Backtrace:\n\t(No symbol) [0x0000000000000010]\n");
}

TEST(StackTraceTest, FailedSymbolEngineDumpsRawAddresses) {
  const void* frames[] = {reinterpret_cast<const void*>(0x1234),
                          reinterpret_cast<const void*>(0xABCDEF0123)};
  std::ostringstream stream;
  internal::OutputUnresolvedTrace(&stream, StackTrace(frames, 2), "p", 87);
  EXPECT_EQ(stream.str(),
            "Error initializing symbols (87).  Dumping unresolved backtrace:\n"
            "p\t0000000000001234\n"
            "p\t000000ABCDEF0123\n");
}

TEST(StackTraceTest, StopsWritingWhenTheStreamGoesBad) {
  std::ostringstream stream;
  stream.setstate(std::ios::badbit);
  StackTrace().OutputToStream(&stream, nullptr);
  EXPECT_TRUE(stream.str().empty());
}

}  // namespace
}  // namespace base
