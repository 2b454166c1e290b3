// Memory a finished thread freed is handed back to the system, not kept by the allocator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/basics/FreedMemory.h"

namespace veltrix {
namespace {

// Writes every page, in a way the compiler cannot drop before the free.
void touch(void* block, std::size_t size) {
    auto* bytes = static_cast<volatile unsigned char*>(block);
    for (std::size_t at = 0; at < size; at += 4096) bytes[at] = 1;
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTRIX_OWN_ALLOCATOR 1
#endif
#endif

TEST(FreedMemory, WhatAnEndedThreadFreedLeavesTheProcess) {
#if defined(VELTRIX_OWN_ALLOCATOR) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator keeps its own pools";
#endif
    constexpr std::size_t kBlock = 1 << 20;
    constexpr int kBlocks = 96;
    // Small blocks still in use between the freed ones, as live objects are: the free blocks
    // cannot merge into the arena's top, which is all that freeing gives back by itself.
    std::vector<void*> pins;
    std::thread pipeline([&pins] {
        // A large buffer freed first makes the allocator keep the later frame-sized blocks in
        // its arena instead of mapping each on its own, as an encoder's buffers are.
        void* large = std::malloc(16 * kBlock);
        touch(large, 16 * kBlock);
        std::free(large);
        std::vector<void*> blocks;
        for (int i = 0; i < kBlocks; ++i) {
            blocks.push_back(std::malloc(kBlock));
            touch(blocks.back(), kBlock);
            pins.push_back(std::malloc(64));
        }
        for (void* block : blocks) std::free(block);
    });
    pipeline.join();
    const long before = residentKiB();
    platform::returnFreedMemory();
    const long after = residentKiB();
    for (void* pin : pins) std::free(pin);
    EXPECT_GT(before - after, kBlocks / 2 * 1024) << before << " KiB before, " << after << " KiB after";
}

}  // namespace
}  // namespace veltrix
