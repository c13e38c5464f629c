// Writes allocator log statements for one scenario named by its argument,
// so that the tests can read exactly what reaches standard error.

#include <cstring>

#include "base/allocator/corvel/trawlen/allocator_log.h"
#include "base/allocator/corvel/trawlen/stats_collector.h"

namespace {

// With 4096 bytes in quarantine, 1024 surviving and 3072 swept, the tests expect a verbose-2 line
// with survival rate 0.25.
void ReportSurvival() {
  base::corvel::ScanStatistics statistics(nullptr, 4096);
  statistics.AddSurvivedBytes(1024);
  statistics.AddSweptBytes(3072);
  statistics.Report(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using base::AllocatorLogMessage;
  // Exit code 2 reports a missing or unknown scenario.
  if (argc < 2) return 2;
  const char* scenario = argv[1];
  if (!std::strcmp(scenario, "default")) {
    AllocatorLogMessage("C:\\src\\corvel\\thing.cc", 12, base::kAllocatorLogInfo).stream()
        << "info " << uint64_t{42};
    AllocatorLogMessage("a/b/other.cc", 7, base::kAllocatorLogWarning).stream() << "warning " << -5;
    // Severity -1 is below the default minimum of 0, so this line is dropped. Severity 9 is
    // written as UNKNOWN.
    AllocatorLogMessage("x.cc", 1, -1).stream() << "verbose one";
    AllocatorLogMessage("x.cc", 2, 9).stream() << "odd severity";
    ReportSurvival();
  } else if (!std::strcmp(scenario, "error")) {
    base::SetAllocatorMinimumLogLevel(base::kAllocatorLogError);
    // With the minimum at ERROR, this warning is filtered out.
    AllocatorLogMessage("x.cc", 3, base::kAllocatorLogWarning).stream() << "hidden warning";
    AllocatorLogMessage("x.cc", 4, base::kAllocatorLogError).stream() << "shown error";
  } else if (!std::strcmp(scenario, "verbose2")) {
    base::SetAllocatorMinimumLogLevel(-2);
    AllocatorLogMessage("x.cc", 5, -2).stream() << "verbose two";
    // At minimum -2, level -3 falls below it and is dropped.
    AllocatorLogMessage("x.cc", 6, -3).stream() << "verbose three";
    ReportSurvival();
  } else if (!std::strcmp(scenario, "fatal")) {
    AllocatorLogMessage("x.cc", 8, base::kAllocatorLogFatal).stream() << "fatal text";
    // This line should never appear, because the FATAL message traps first.
    base::AllocatorWriteToStderr("after fatal\n", 12);
  } else {
    return 2;
  }
  // This marks that the scenario ran to its end.
  base::AllocatorWriteToStderr("done\n", 5);
  return 0;
}
