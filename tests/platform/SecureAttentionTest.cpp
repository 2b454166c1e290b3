/*
 * Checks that fireAndLog returns the outcome of the secure-attention source it is given and logs
 * one line for each outcome. The system source on the test machine gives LibraryMissing. A fake
 * that returns a chosen outcome and counts its calls covers the other outcomes.
 */
#include <gtest/gtest.h>

#include "platform/input/SecureAttention.h"
#include "support/FakeSecureAttention.h"
#include "support/LogCapture.h"

namespace veltrix::platform {
namespace {

TEST(SecureAttentionTest, TheMachineReportsTheLibraryMissingAndTheOutcomesAreLogged) {
    test::LogCapture log;
    EXPECT_EQ(sas::fireAndLog(sas::systemSecureAttention()), sas::SecureAttentionOutcome::LibraryMissing);
    EXPECT_TRUE(log.contains("sas.dll not available — cannot fire SAS"));

    const struct {
        sas::SecureAttentionOutcome outcome;
        const char* line;
    } cases[] = {
        {sas::SecureAttentionOutcome::EntryMissing, "SendSAS entry point missing in sas.dll"},
        {sas::SecureAttentionOutcome::Invoked, "SendSAS(FALSE) invoked on target"},
    };
    for (const auto& c : cases) {
        test::FakeSecureAttention fake(c.outcome);
        // Clears the log so each check sees only this iteration's line.
        log.clear();
        EXPECT_EQ(sas::fireAndLog(fake), c.outcome);
        // Each outcome comes from exactly one call to the source.
        EXPECT_EQ(fake.calls(), 1);
        EXPECT_TRUE(log.contains(c.line));
    }
}

}  // namespace
}  // namespace veltrix::platform
