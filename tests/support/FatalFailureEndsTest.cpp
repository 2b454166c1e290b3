#include "support/FatalFailureEndsTest.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace veltrix::test {
namespace {

class FatalFailureEnded : public std::runtime_error {
public:
    FatalFailureEnded() : std::runtime_error("the fatal assertion above ends the test") {}
};

class FatalFailureListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { thrown_ = false; }

    // Once per test: GoogleTest reports the exception as a fatal failure of its own, from where
    // nothing may be thrown, and by then the test is over anyway.
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.fatally_failed() || thrown_) return;
        thrown_ = true;
        throw FatalFailureEnded();
    }

private:
    bool thrown_ = false;
};

}  // namespace

void endTestsAtFatalFailures() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FatalFailureListener);
}

}  // namespace veltrix::test
