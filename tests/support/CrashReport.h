#pragma once
// Prints the stack of a test program that dies of a fatal signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE) before the signal ends it as before, so that a crash seen once on a busy machine leaves
// more than its name behind. Sanitizer builds keep their own reports.

namespace veltrix::test {

void reportCrashes();

}  // namespace veltrix::test
