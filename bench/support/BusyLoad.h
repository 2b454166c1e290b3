#pragma once

#include <sys/types.h>

#include <vector>

namespace veltrix::bench {

// Every processor kept busy, as while builds run beside the programs measured: one child process
// per processor spinning at the default priority, so the programs wait for a processor as they
// would then. The children end with this object, or with the process that made it.
class BusyLoad {
public:
    explicit BusyLoad(unsigned processes);
    ~BusyLoad();
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

    std::size_t running() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
};

}  // namespace veltrix::bench
