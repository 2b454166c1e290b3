// The tests' log capture: a thread that goes on logging while captures come and go (a network
// thread still closing after its transport was destroyed) never logs into a logger that is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <spdlog/spdlog.h>

#include "support/LogCapture.h"

namespace veltrix {
namespace {

TEST(LogCaptureTest, AThreadStillLoggingOutlivesTheCapture) {
    std::atomic<bool> stop{false};
    std::thread late([&] {
        while (!stop.load()) spdlog::info("a line from a thread nobody joined yet");
    });
    for (int i = 0; i < 2000; ++i) {
        test::LogCapture capture;
        spdlog::info("a line of the test");
    }
    stop = true;
    late.join();
    test::LogCapture capture;
    spdlog::info("after");
    EXPECT_TRUE(capture.contains("after"));
}

}  // namespace
}  // namespace veltrix
