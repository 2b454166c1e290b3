/*
 * Tests, run only as root, for how a session listed in the sessions file becomes a user token, and
 * for impersonation limited to one thread. SetUp writes three sessions: an active console session
 * for uid 65534 ("nobody"), a session whose uid gives ESRCH, and a connected session with an empty
 * user name. The group test hands control between two threads with two promises, so the main
 * thread reads its own groups while the worker is impersonating.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/instance/InstancePaths.h"
#include "platform/processes/Impersonation.h"
#include "platform/processes/TerminalSessions.h"
#include "support/TempInstanceRoot.h"

namespace veltrix::platform {
namespace {

// The uid that SetUp's session 1 names; the token must report it.
constexpr uid_t kNobody = 65534;

// Asks getgroups for the count first and then fills the vector. The resize keeps only as many
// entries as the second call returned. Sorting lets the result be compared with a sorted token
// group list whatever order the kernel gives.
std::vector<gid_t> currentGroups() {
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    std::sort(groups.begin(), groups.end());
    return groups;
}

class ImpersonationTest : public ::testing::Test {
protected:
    test::TempInstanceRoot root;
    SystemError error;

    void SetUp() override {
        // Without root, impersonation and the group changes cannot happen, so the test is skipped
        // rather than failed.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        // The sessions file lies in runDir, which must exist before the stream can create the
        // file.
        paths::ensureDirectory(paths::runDir());
        std::ofstream(sessions::sessionsFilePath())
            << R"({"sessions": [{"id": 1, "user": "nobody", "uid": 65534, "state": "active", "console": true},
                               {"id": 2, "user": "ghost", "uid": 3999999, "state": "active"},
                               {"id": 3, "user": "", "uid": 65534, "state": "connected"}]})";
    }
};

TEST_F(ImpersonationTest, TheTokenNamesTheSessionsUser) {
    const auto token = impersonation::queryUserToken(1, error);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->uid, kNobody);
    EXPECT_EQ(token->userName, "nobody");
    // The token's primary gid must appear in its own group list.
    EXPECT_NE(std::find(token->groups.begin(), token->groups.end(), token->gid), token->groups.end());
    EXPECT_EQ(impersonation::userIdText(*token), "65534");

    // Id 7 is not in the file. Session 2 is listed but fails with ESRCH, so an unknown id and a
    // user that cannot be resolved give different codes.
    EXPECT_FALSE(impersonation::queryUserToken(7, error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_FALSE(impersonation::queryUserToken(2, error));
    EXPECT_EQ(error.code, ESRCH);
    // The log-on screen: nobody to act as.
    EXPECT_FALSE(impersonation::queryUserToken(3, error));
    EXPECT_EQ(error.code, ENOENT);
}

// The user's groups reach the impersonating thread only, and leave it on revert.
TEST_F(ImpersonationTest, GroupsChangeOnTheImpersonatingThreadOnly) {
    const auto token = impersonation::queryUserToken(1, error);
    ASSERT_TRUE(token);
    const auto processGroups = currentGroups();
    auto userGroups = token->groups;
    std::sort(userGroups.begin(), userGroups.end());
    // Precondition: if nobody's groups matched the process's groups, a change on the worker thread
    // could not be seen.
    ASSERT_NE(userGroups, processGroups);

    std::vector<gid_t> during, after, mainThreadDuring;
    bool impersonated = false, reverted = false, flagDuring = false;
    std::promise<void> impersonating, checkedHere;
    std::thread worker([&] {
        SystemError e;
        impersonated = impersonation::impersonateLoggedOnUser(*token, e);
        flagDuring = impersonation::isImpersonating();
        during = currentGroups();
        // Signals the main thread, then blocks until it has sampled its own groups, so the
        // impersonation is still active while that read happens.
        impersonating.set_value();
        checkedHere.get_future().wait();
        reverted = impersonation::revertToSelf(e);
        after = currentGroups();
    });
    // While the worker acts as the user, this thread keeps the process's groups: a process-wide
    // change of the group list would show here.
    impersonating.get_future().wait();
    mainThreadDuring = currentGroups();
    checkedHere.set_value();
    worker.join();
    EXPECT_EQ(mainThreadDuring, processGroups);
    EXPECT_TRUE(impersonated);
    EXPECT_TRUE(flagDuring);
    EXPECT_TRUE(reverted);
    EXPECT_EQ(during, userGroups);
    EXPECT_EQ(after, processGroups);
    EXPECT_EQ(currentGroups(), processGroups);
    EXPECT_FALSE(impersonation::isImpersonating());
    // Reverting when no impersonation is active still reports success.
    EXPECT_TRUE(impersonation::revertToSelf(error)) << "nothing to revert";
}

}  // namespace
}  // namespace veltrix::platform
