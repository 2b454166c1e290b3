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
    // Only an assertion's own failure, which names its file: GoogleTest reports an exception that
    // left a test (this one or any other) as a fatal failure of no file, from where nothing may be
    // thrown.
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.fatally_failed() && result.file_name() != nullptr) throw FatalFailureEnded();
    }
};

}  // namespace

void endTestsAtFatalFailures() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FatalFailureListener);
}

}  // namespace veltrix::test
