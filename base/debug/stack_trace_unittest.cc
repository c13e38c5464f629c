#include "base/debug/stack_trace.h"

#include <regex>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

__attribute__((noinline)) StackTrace CaptureInNamedFunction() {
  StackTrace trace;
  // Keeps the call from becoming a tail call that would hide this frame.
  __asm__ volatile("");
  return trace;
}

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

TEST(StackTraceTest, PrintsBacktraceWithOneLinePerFrame) {
  const StackTrace trace = CaptureInNamedFunction();
  ASSERT_EQ(internal::GetSymbolInitializationError(), 0u);
  const std::string text = trace.ToString();
  ASSERT_EQ(text.rfind("Backtrace:\n", 0), 0u) << text;
  EXPECT_EQ(CountLines(text), trace.count() + 1) << text;

  // Each line: a tab, then a name with address and displacement, or no
  // symbol; the source position when known.
  std::istringstream lines(text.substr(sizeof("Backtrace:\n") - 1));
  const std::regex frame(
      R"(\t([^\t\n]+ \[0x[0-9A-F]{16}\+\d+\]|\(No symbol\) \[0x[0-9A-F]{16}\])( \(.+:\d+\))?)");
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, frame)) << line;
  }
  // The build keeps DWARF names that dbghelp reads: the capturing function
  // and this test show by name, with their source file.
  EXPECT_NE(text.find("CaptureInNamedFunction"), std::string::npos) << text;
  EXPECT_NE(text.find("stack_trace_unittest.cc:"), std::string::npos) << text;
}

TEST(StackTraceTest, PrefixStartsEveryFrameLine) {
  const StackTrace trace(3);
  std::ostringstream stream;
  trace.OutputToStream(&stream, ">>");
  std::istringstream lines(stream.str());
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "Backtrace:");
  size_t frames = 0;
  for (; std::getline(lines, line); ++frames) EXPECT_EQ(line.rfind(">>\t", 0), 0u) << line;
  EXPECT_EQ(frames, trace.count());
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
