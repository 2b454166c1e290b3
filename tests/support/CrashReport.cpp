#include "support/CrashReport.h"

#include <csignal>
#include <execinfo.h>
#include <initializer_list>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define VELTRIX_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELTRIX_SANITIZED 1
#endif

namespace veltrix::test {
namespace {

void onFatalSignal(int signal) {
    // Only async-signal-safe calls: write and backtrace_symbols_fd (backtrace itself was made
    // ready before, see reportCrashes).
    static const char heading[] = "\n*** fatal signal; the stack:\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, heading, sizeof heading - 1);
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

void reportCrashes() {
#ifndef VELTRIX_SANITIZED
    // The first call loads what backtrace needs, which a signal handler must not do.
    void* warmUp[1];
    ::backtrace(warmUp, 1);
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(signal, &action, nullptr);
#endif
}

}  // namespace veltrix::test
