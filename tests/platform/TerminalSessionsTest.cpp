/*
 * Tests the terminal-session queries against a sessions file written into a temporary instance
 * root. Each test writes JSON with write() and then calls the sessions functions, which read that
 * file. The tests cover a missing file and an entry with an invalid id. They also cover which
 * session counts as the active console, picking a user's session, and reading a session id from
 * another process's environment.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/instance/InstancePaths.h"
#include "platform/processes/TerminalSessions.h"
#include "support/TempInstanceRoot.h"

namespace veltrix::platform {
namespace {

class TerminalSessionsTest : public ::testing::Test {
protected:
    // Fresh per test; NoFileMeansNoSession relies on it holding no sessions file yet.
    test::TempInstanceRoot root;

    void write(const std::string& json) {
        // The run directory may not exist yet, and without it the ofstream would fail to open and
        // write nothing.
        paths::ensureDirectory(paths::runDir());
        // Truncates on each call, so a second write replaces the earlier sessions rather than
        // adding to them.
        std::ofstream(sessions::sessionsFilePath()) << json;
    }
};

TEST_F(TerminalSessionsTest, NoFileMeansNoSession) {
    EXPECT_TRUE(sessions::enumerate().empty());
    EXPECT_EQ(sessions::activeConsoleSessionId(), sessions::kNoSession);
    EXPECT_EQ(sessions::sessionOfUser(getuid()), 0u);
}

TEST_F(TerminalSessionsTest, ReadsSessionsAndTheActiveConsole) {
    write(R"({"sessions": [
        {"id": 2, "user": "bob", "uid": 1001, "state": "disconnected", "console": true},
        {"id": 3, "user": "alice", "uid": 1000, "state": "active", "console": true},
        {"id": -1, "user": "bad", "uid": 5},
        {"id": 4, "user": "carol", "uid": 1002, "state": "active"}]})");
    const auto all = sessions::enumerate();
    // Of the four entries, the one with id -1 and no state is not counted.
    ASSERT_EQ(all.size(), 3u);
    // Bob's console session is only disconnected and carol's active session is not on the console,
    // so alice's session 3 is the active console.
    EXPECT_EQ(sessions::activeConsoleSessionId(), 3u);
    const auto alice = sessions::find(3);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->userName, "alice");
    EXPECT_EQ(alice->uid, 1000u);
    EXPECT_FALSE(sessions::find(9));
}

TEST_F(TerminalSessionsTest, TheLogOnScreenIsTheConsoleSessionWhileNobodyIsLoggedOn) {
    write(R"({"sessions": [
        {"id": 2, "user": "bob", "uid": 1001, "state": "disconnected", "console": true},
        {"id": 1, "user": "", "uid": 0, "state": "connected", "console": true}]})");
    // The entry with no user name and uid 0 stands for the log-on screen; connected on the
    // console, it wins over bob's disconnected one.
    EXPECT_EQ(sessions::activeConsoleSessionId(), 1u);
    write(R"({"sessions": [{"id": 2, "user": "bob", "uid": 1001, "state": "disconnected", "console": true}]})");
    // A disconnected console session on its own gives kNoSession, not its id.
    EXPECT_EQ(sessions::activeConsoleSessionId(), sessions::kNoSession);
}

TEST_F(TerminalSessionsTest, AUsersSessionIsItsActiveOneFirst) {
    write(R"({"sessions": [{"id": 5, "user": "me", "uid": 1000, "state": "disconnected"},
        {"id": 7, "user": "me", "uid": 1000, "state": "active", "console": true},
        {"id": 8, "user": "other", "uid": 1001, "state": "disconnected"}]})");
    // uid 1000 has session 5 (disconnected) and session 7 (active); the active one is chosen
    // although it is listed second.
    EXPECT_EQ(sessions::sessionOfUser(1000), 7u);
    // With no active session for the uid, its disconnected one is still returned.
    EXPECT_EQ(sessions::sessionOfUser(1001), 8u);
    EXPECT_EQ(sessions::sessionOfUser(1002), 0u);
}

TEST_F(TerminalSessionsTest, AProcessClaimsTheSessionNamedInItsEnvironment) {
    write(R"({"sessions": []})");
    const pid_t child = fork();
    if (child == 0) {
        // The environment is replaced whole, so the child carries only this variable.
        char name[] = "VELTRIX_SESSION_ID=12";
        char* env[] = {name, nullptr};
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("5"), nullptr};
        execve("/bin/sleep", argv, env);
        // Reached only if execve fails; _exit skips the atexit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // The environment is the new one only once the child has exec'd.
    for (int i = 0; i < 200 && sessions::claimedSession(child) != 12u; ++i) usleep(5000);
    EXPECT_EQ(sessions::claimedSession(child), 12u);
    EXPECT_FALSE(sessions::claimedSession(getpid()));
    kill(child, SIGKILL);
    // Reaping the killed child leaves no zombie behind.
    waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace veltrix::platform
