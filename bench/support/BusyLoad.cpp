/*
 * Forks `processes` children that each busy-loop forever; the destructor kills and reaps them.
 */
#include "support/BusyLoad.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace veltrix::bench {

namespace {

[[noreturn]] void spin() {
    // A bench that dies leaves no spinning children behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Resets the niceness inherited from the parent to 0.
    setpriority(PRIO_PROCESS, 0, 0);
    // The `volatile` keeps the loop from being optimised away.
    volatile unsigned long counter = 0;
    for (;;) counter = counter + 1;
}

}  // namespace

BusyLoad::BusyLoad(unsigned processes) {
    for (unsigned i = 0; i < processes; ++i) {
        const pid_t child = fork();
        if (child == 0) spin();
        // A failed fork is skipped, so running() can be smaller than the number asked for.
        if (child > 0) children_.push_back(child);
    }
}

BusyLoad::~BusyLoad() {
    for (const pid_t child : children_) kill(child, SIGKILL);
    for (const pid_t child : children_) waitpid(child, nullptr, 0);
}

}  // namespace veltrix::bench
