#pragma once
// Makes a fatal assertion end the whole test, wherever it stands.
//
// GoogleTest's ASSERT_* only returns from the function it is written in: in a fixture helper such
// as "start the backend and bring both devices up", the test then goes on with what the helper
// failed to make (null devices, a backend that is not there) and crashes, hiding the real failure
// behind a SIGSEGV. Installed once by the test mains, this listener turns every fatal failure into
// an exception that unwinds to GoogleTest, which ends the test there and reports it. The failure
// itself has already been printed by then.
//
// A fatal failure on a thread other than the test's, or under a C library's callback, cannot
// unwind and ends the program instead: the test still fails, with its assertion printed first.

namespace veltrix::test {

// Adds the listener to GoogleTest's listeners. Call after InitGoogleTest.
void endTestsAtFatalFailures();

}  // namespace veltrix::test
