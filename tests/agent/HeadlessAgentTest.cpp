// `VeltrixClient --headless` as a process: its log, its log level, the ten pipe attempts and exit
// code 1 without a service, and a service pipe that appears during the waits.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/ServiceIpcClient.h"
#include "agent/StartupDiagnostics.h"
#include "platform/instance/InstancePaths.h"
#include "platform/ipc/PipeServer.h"
#include "support/TempInstanceRoot.h"
#include "support/WaitUntil.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;

// Each test gets its own temporary instance root and one agent process. `TearDown` makes sure that
// process has ended before the fixture is destroyed.
class HeadlessAgentTest : public ::testing::Test {
protected:
    // The child sees the system environment plus `VELTRIX_ROOT`, which points at this test's
    // temporary root. An `ASSERT` inside a helper only returns from the helper, so a failed start
    // does not by itself stop the calling test.
    void start(const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VELTRIX_ROOT", QString::fromStdString(root.path().string()));
        agent.setProcessEnvironment(environment);
        agent.start(VELTRIX_CLIENT_PROGRAM, arguments);
        ASSERT_TRUE(agent.waitForStarted(5000));
    }
    // The log is re-read from disk on each call, so polling loops see lines as the agent appends
    // them. A log file that does not exist yet gives an empty string.
    std::string log() const {
        std::ifstream file(platform::paths::commonDataDir() / "Veltrix" / "headless.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // A polite `terminate` comes first, then `kill` if the agent ignores it for 5 s. The last wait
    // lets the killed process finish before `QProcess` is destroyed.
    void TearDown() override {
        if (agent.state() != QProcess::NotRunning) {
            agent.terminate();
            if (!agent.waitForFinished(5000)) agent.kill();
            agent.waitForFinished(5000);
        }
    }

    // `root` is declared before `agent`, so the process object is destroyed first and the
    // temporary root outlives it.
    test::TempInstanceRoot root;
    QProcess agent;
};

TEST_F(HeadlessAgentTest, WithoutTheServiceItTriesTenTimesAndExitsWithOne) {
    const auto started = std::chrono::steady_clock::now();
    start({"--log-level", "WARNING", "--headless"});
    // The 15 s budget leaves room above the roughly 5 s of pipe waits plus process startup.
    ASSERT_TRUE(agent.waitForFinished(15000));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 1);
    // The time is measured from before `start`, and 4500 ms leaves 500 ms of slack under the full
    // 5000 ms.
    EXPECT_GE(took, 4500ms);  // ten waits of 500 ms
    const std::string text = log();
    EXPECT_NE(text.find("Headless: failed to connect to VeltrixService pipe"), std::string::npos) << text;
    // Warning level: the info lines are not written.
    EXPECT_EQ(text.find("Headless: waiting for service pipe"), std::string::npos) << text;
}

TEST_F(HeadlessAgentTest, PicksUpAPipeThatAppearsDuringTheWaits) {
    start({"--headless", "--log-level"});  // the level at the end: info
    // Waiting for the second attempt guarantees the pipe is created only after the agent has
    // already failed at least once.
    ASSERT_TRUE(test::waitUntil([&] { return log().find("(attempt 2/10)") != std::string::npos; }, 10s)) << log();
    // The server uses the same pipe name constant that the agent's IPC client connects to.
    platform::PipeServer server{ServiceIpcClient::kPipeName};
    platform::SystemError error;
    ASSERT_TRUE(server.createInstance(error)) << error.text();
    platform::PipeConnectStatus status = platform::PipeConnectStatus::Pending;
    // `connectClient` is polled because it reports `Pending` until the agent's next attempt
    // reaches the pipe.
    ASSERT_TRUE(test::waitUntil([&] {
        status = server.connectClient(error);
        return status == platform::PipeConnectStatus::Connected;
    }, 10s));
    ASSERT_TRUE(test::waitUntil([&] { return log().find("Headless: connected to VeltrixService via IPC") != std::string::npos; }, 5s));
    const std::string text = log();
    EXPECT_NE(text.find("Veltrix Client starting in HEADLESS mode (main tid="), std::string::npos) << text;
    EXPECT_NE(text.find("VeltrixClient started: mode=headless integrity="), std::string::npos) << text;
    // The agent's parent is this test binary, and the startup line records that parent image.
    EXPECT_NE(text.find("parent_image=agent_tests"), std::string::npos) << text;
    // Once connected, the headless agent keeps running instead of exiting.
    EXPECT_EQ(agent.state(), QProcess::Running);
}

// Levels between the named steps map to the step below them with a "+", as 0x2100 (between Medium
// and High) gives "Medium+".
TEST(StartupDiagnostics, IntegrityNames) {
    EXPECT_STREQ(integrityName(0), "Untrusted");
    EXPECT_STREQ(integrityName(0x1000), "Low");
    EXPECT_STREQ(integrityName(0x2000), "Medium");
    EXPECT_STREQ(integrityName(0x2100), "Medium+");
    EXPECT_STREQ(integrityName(0x3000), "High");
    EXPECT_STREQ(integrityName(0x4000), "System");
    EXPECT_STREQ(integrityName(0x5000), "ProtectedProcess");
}

}  // namespace
}  // namespace veltrix
