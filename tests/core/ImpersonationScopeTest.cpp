/*
 * Checks that an ImpersonationScope gives only its own thread the file-system identity of a
 * session user, picked from the sessions file that SetUp writes. The agent's session id, while one
 * is set, wins over the active console session. Each test runs scopes on fresh threads and learns
 * who the thread is by which of three files opens: one owned by root, one by nobody and one by
 * daemon. Closing or destroying a successful scope restores whoever the thread was before it, a
 * failed scope changes nothing, and a failed revert ends the process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "core/ImpersonationScope.h"
#include "platform/instance/InstancePaths.h"
#include "platform/processes/TerminalSessions.h"
#include "shared/Logging.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;  // the console session's user
constexpr uid_t kDaemon = 1;      // the user of the agent's (non-console) session

// Opens the file read-only and closes it at once, so only the permission check at open time
// matters; any open failure counts as false.
bool canOpen(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

class ImpersonationScopeTest : public ::testing::Test {
protected:
    test::TempInstanceRoot root;
    test::LogCapture logs;
    fs::path rootOnly, nobodyFile, daemonFile;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        if (!getpwuid(kNobody) || !getpwuid(kDaemon)) GTEST_SKIP() << "needs the users nobody and daemon";
        // The users must be able to reach the files.
        fs::permissions(root.path(), fs::perms(0755));
        // Mode 0600 with owner 0 makes this file readable as the service but not as nobody or
        // daemon, which is what tells the two identities apart.
        rootOnly = makeFile("root-only", 0);
        nobodyFile = makeFile("nobody", kNobody);
        daemonFile = makeFile("daemon", kDaemon);
        // Session 1 is nobody's active console session and session 2 is daemon's active
        // non-console session; the uids match kNobody and kDaemon.
        writeSessions(R"([{"id": 1, "user": "nobody", "uid": 65534, "state": "active", "console": true},
                          {"id": 2, "user": "daemon", "uid": 1, "state": "active"}])");
        // The service opens all three files, including those owned by other users, so a file that
        // fails later shows that impersonation took effect.
        ASSERT_TRUE(canOpen(rootOnly) && canOpen(nobodyFile) && canOpen(daemonFile));
    }

    // An agent session id set by a test stays set after the test, so it is cleared here before the
    // next test.
    void TearDown() override { clearAgentSessionId(); }

    fs::path makeFile(const char* name, uid_t owner) {
        const fs::path file = root.path() / name;
        std::ofstream(file) << name;
        fs::permissions(file, fs::perms(0600));
        // A gid of -1 leaves the file's group unchanged; EXPECT is used because a fatal assertion
        // cannot return a path.
        EXPECT_EQ(::chown(file.c_str(), owner, static_cast<gid_t>(-1)), 0);
        return file;
    }

    static void writeSessions(const std::string& list) {
        platform::paths::ensureDirectory(platform::paths::runDir());
        // Each call replaces the whole file, so a later list fully takes the place of the one
        // written in SetUp.
        std::ofstream(platform::sessions::sessionsFilePath()) << R"({"sessions": )" << list << "}";
    }
};

TEST_F(ImpersonationScopeTest, TheScopeActsAsTheConsoleUserOnItsOwnThreadOnly) {
    // The first promise holds the main thread until the worker has checked; the second keeps the
    // worker's scope open while the main thread checks its own rights.
    std::promise<void> impersonated, checkedElsewhere;
    struct {
        // Each default is the opposite of the expected result, so a check that never ran fails the
        // test.
        bool active = false, rootFile = true, ownFile = false, rootFileAfter = false;
    } seen;
    std::thread worker([&] {
        {
            ImpersonationScope scope;
            seen.active = scope.isImpersonating();
            seen.rootFile = canOpen(rootOnly);
            seen.ownFile = canOpen(nobodyFile);
            impersonated.set_value();
            checkedElsewhere.get_future().wait();
        }
        // Runs after the scope's destructor at the end of the block above.
        seen.rootFileAfter = canOpen(rootOnly);
    });
    impersonated.get_future().wait();
    // While the worker impersonates, this thread is still the service.
    EXPECT_TRUE(canOpen(rootOnly));
    EXPECT_TRUE(canOpen(daemonFile));
    checkedElsewhere.set_value();
    worker.join();

    EXPECT_TRUE(seen.active);
    EXPECT_FALSE(seen.rootFile) << "a root-only file must not open as the user";
    EXPECT_TRUE(seen.ownFile);
    EXPECT_TRUE(seen.rootFileAfter) << "the scope's end gives the service its rights back";
}

TEST_F(ImpersonationScopeTest, TheAgentsSessionUserWinsOverTheConsoleUser) {
    setAgentSessionId(2);
    EXPECT_EQ(agentSessionId(), 2u);
    std::thread([&] {
        ImpersonationScope scope;
        EXPECT_TRUE(scope.isImpersonating());
        EXPECT_TRUE(canOpen(daemonFile));
        EXPECT_FALSE(canOpen(nobodyFile));
        EXPECT_FALSE(canOpen(rootOnly));
    }).join();
    // With no agent session set, the scope falls back to the console user, nobody.
    clearAgentSessionId();
    std::thread([&] {
        ImpersonationScope scope;
        EXPECT_TRUE(canOpen(nobodyFile));
        EXPECT_FALSE(canOpen(daemonFile));
    }).join();
}

TEST_F(ImpersonationScopeTest, ClosingEarlyRunsTheRestAsTheService) {
    std::thread([&] {
        ImpersonationScope scope;
        ASSERT_TRUE(scope.isImpersonating());
        // The descriptor is opened as nobody and stays valid after close(), because the permission
        // check happened at open time.
        const int fd = ::open(nobodyFile.c_str(), O_RDONLY | O_CLOEXEC);
        scope.close();
        EXPECT_FALSE(scope.isImpersonating());
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        EXPECT_TRUE(canOpen(rootOnly));
    }).join();
}

TEST_F(ImpersonationScopeTest, WithoutAnInteractiveUserTheScopeFails) {
    // Each case gives a sessions list, an agent session id (0 for none, so the console session is
    // looked up) and the expected log text; the last case only gives the text up to "err ", so any
    // error number matches.
    const struct {
        const char* sessions;
        std::uint32_t agent;
        const char* log;
    } cases[] = {
        {R"([])", 0, "Impersonation: no active console session"},
        {R"([{"id": 1, "user": "nobody", "uid": 65534, "state": "disconnected", "console": true}])", 0,
         "Impersonation: no active console session"},
        {R"([])", 9, "Impersonation: WTSQueryUserToken(session 9) failed (err 2)"},
        {R"([{"id": 3, "user": "ghost", "uid": 3999999, "state": "active", "console": true}])", 0,
         "Impersonation: WTSQueryUserToken(session 3) failed (err "},
    };
    for (const auto& c : cases) {
        writeSessions(c.sessions);
        setAgentSessionId(c.agent);
        logs.clear();
        std::thread([&] {
            ImpersonationScope scope;
            EXPECT_FALSE(scope.isImpersonating()) << c.sessions;
            EXPECT_TRUE(canOpen(rootOnly));
        }).join();
        EXPECT_TRUE(logs.contains(c.log)) << c.log;
        // With no interactive user, the id comes back empty.
        EXPECT_EQ(interactiveUserSid(), "") << c.sessions;
    }
}

// A scope that did not impersonate leaves the thread's identity as it found it.
TEST_F(ImpersonationScopeTest, AFailedScopeDoesNotRevert) {
    std::thread([&] {
        ImpersonationScope outer;
        ASSERT_TRUE(outer.isImpersonating());
        // Set only after the outer scope succeeded, so that only the inner scope fails.
        setAgentSessionId(9);  // no such session
        {
            ImpersonationScope inner;
            EXPECT_FALSE(inner.isImpersonating());
        }
        EXPECT_FALSE(canOpen(rootOnly)) << "the failed scope reverted the outer one";
        EXPECT_TRUE(canOpen(nobodyFile));
    }).join();
}

// A helper that opens its own scope inside a caller's must not hand the caller the service's
// rights when it returns.
TEST_F(ImpersonationScopeTest, ANestedScopeGivesBackTheOuterScopesUser) {
    setAgentSessionId(2);
    std::thread([&] {
        ImpersonationScope outer;
        ASSERT_TRUE(outer.isImpersonating());
        // Cleared after the outer scope started as daemon, so the inner scope becomes nobody.
        clearAgentSessionId();
        {
            ImpersonationScope inner;
            ASSERT_TRUE(inner.isImpersonating());
            EXPECT_TRUE(canOpen(nobodyFile));
            EXPECT_FALSE(canOpen(daemonFile));
        }
        EXPECT_FALSE(canOpen(rootOnly)) << "the inner scope's end made the thread the service again";
        EXPECT_FALSE(canOpen(nobodyFile));
        // The outer scope's user, daemon, is back in effect, not the service.
        EXPECT_TRUE(canOpen(daemonFile));
        outer.close();
        EXPECT_TRUE(canOpen(rootOnly));
    }).join();
}

TEST_F(ImpersonationScopeTest, TheInteractiveUserSidIsTheDecimalUid) {
    // Called on the main thread with no scope: the console user's uid, 65534, becomes "65534", and
    // the agent's session user daemon gives "1".
    EXPECT_EQ(interactiveUserSid(), "65534");
    setAgentSessionId(2);
    EXPECT_EQ(interactiveUserSid(), "1");
}

// Drops CAP_SETGID from the calling thread's effective set: giving the thread back its groups
// then fails.
void dropSetgidCapability() {
    // Version 3 takes two data words; capabilities below 32, CAP_SETGID among them, sit in
    // data[0].
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ::syscall(SYS_capget, &header, data);
    // Only the effective set loses the bit, so the revert's attempt to restore the thread's groups
    // fails with it.
    data[0].effective &= ~(1u << CAP_SETGID);
    ::syscall(SYS_capset, &header, data);
}

TEST_F(ImpersonationScopeTest, AFailedRevertEndsTheProcess) {
    // The threadsafe style runs the death-test body in a fresh run of the test binary, which fits
    // a test that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            logging::initializeConsole();
            ImpersonationScope scope;
            if (!scope.isImpersonating()) std::exit(0);
            // The dying process cannot clean its instance folder up afterwards, so a helper thread
            // does it now (a new thread starts with its creator's file-system identity, so it
            // takes the service's back first).
            std::thread([&] {
                ::syscall(SYS_setfsuid, 0);
                std::error_code ec;
                // The error_code overload reports failure instead of throwing, so cleanup errors
                // cannot disturb the death test.
                fs::remove_all(root.path(), ec);
            }).join();
            dropSetgidCapability();
        },
        "Impersonation: RevertToSelf failed \\(err 1\\)");
}

}  // namespace
}  // namespace veltrix
