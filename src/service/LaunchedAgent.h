#pragma once

#include <cstdint>
#include <sys/types.h>

namespace veltrix {

// An agent process the service launched itself, as its records know it.
struct LaunchedAgent {
    std::uint32_t sessionId = 0;  // the terminal session it was launched into
    bool headless = false;        // the headless agent (the service's own account), else the user-session agent
    uid_t uid = 0;                // the account it was launched as

    bool operator==(const LaunchedAgent&) const = default;
};

}  // namespace veltrix
