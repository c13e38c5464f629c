// Makes a test program say why it died.
//
// A test process that ends on a failed CHECK, an unhandled exception,
// std::terminate or abort() otherwise leaves nothing but an exit code (often
// only its low byte, 3, seen through Wine), and the output it had buffered is
// lost with it. With the reporter installed, standard output and standard
// error are unbuffered, and each of those deaths writes a line naming it and
// the dying thread's stack to standard error (the one the process started
// with, even while gtest has it sent elsewhere) before the process ends with
// the exit code it would have had anyway.

#ifndef BASE_TEST_DEATH_REPORTER_H_
#define BASE_TEST_DEATH_REPORTER_H_

#include <windows.h>

namespace base::test {

// Installs the reporter; a program that links this file has it installed
// already before its static constructors run, and main calls this only to
// choose: `with_stack_trace` false reports the reason only (for a gtest
// death-test child, whose death is expected and whose symbol loading would
// cost seconds).
void InstallDeathReporter(bool with_stack_trace = true);

namespace internal {

// Waits for `thread` to end for as long as it uses the processor; false
// once it has used none for `stall_ms`. Allocates nothing: a dying process
// runs it.
bool WaitWhileThreadWorks(HANDLE thread, unsigned long long stall_ms);

}  // namespace internal

}  // namespace base::test

#endif  // BASE_TEST_DEATH_REPORTER_H_
