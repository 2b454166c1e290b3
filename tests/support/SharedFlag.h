/*
 * A bool kept in an anonymous shared mapping, so a store made by one process after fork is seen by
 * the other; set, clear and isSet are atomic stores and loads, and waitSet polls every millisecond
 * until the flag is set or the limit passes.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <new>
#include <sys/mman.h>
#include <thread>

// Header only.
namespace veltrix::test {

// A flag two processes share across fork.
class SharedFlag {
public:
    SharedFlag()
        : flag_(static_cast<std::atomic<bool>*>(
              mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
        // Placement new builds the atomic inside the mapped page; the flag must be constructed
        // before fork for both processes to share it.
        new (flag_) std::atomic<bool>(false);
    }
    ~SharedFlag() { munmap(flag_, sizeof(std::atomic<bool>)); }
    SharedFlag(const SharedFlag&) = delete;
    SharedFlag& operator=(const SharedFlag&) = delete;

    void set() { flag_->store(true); }
    void clear() { flag_->store(false); }
    bool isSet() const { return flag_->load(); }
    bool waitSet(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!isSet() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The final value is read again, so a set that lands at the deadline still counts; a zero
        // limit makes this a single check.
        return isSet();
    }

private:
    std::atomic<bool>* flag_;
};

}  // namespace veltrix::test
