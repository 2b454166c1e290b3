/*
 * Tests the service's housekeeping: deleting old log files by age and name, installing and
 * removing the service unit, the text of that unit, the check points of the status reporter, and
 * logging a crash before the process dies. Each test makes its own temporary instance root, so log
 * folders, unit folders and program paths resolve inside it. Most tests capture the log and check
 * the exact lines written. The touch helper backdates files so that cleanupOldLogs can be judged
 * against a fixed `now`.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/processes/ProcessInfo.h"
#include "platform/service/ServiceUnits.h"
#include "service/CrashFilter.h"
#include "service/ServiceIdentity.h"
#include "service/ServiceInstaller.h"
#include "service/ServiceLogging.h"
#include "service/ServiceStatusReporter.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes a one-byte file, then sets its modification time from a system-clock time converted to
// file_clock, so its age does not depend on when the test ran.
void touch(const fs::path& path, std::chrono::system_clock::time_point written) {
    std::ofstream(path) << "x";
    fs::last_write_time(path, std::chrono::file_clock::from_sys(written));
}

TEST(CleanupOldLogsTest, DeletesOldLogFilesOnly) {
    test::TempInstanceRoot root;
    test::LogCapture logs;
    const fs::path folder = root.path() / "logs";
    // A directory whose name matches the log pattern, used to show that cleanup leaves folders in
    // place even when they are old.
    fs::create_directories(folder / "x.log");
    const auto now = std::chrono::system_clock::now();
    // One day either side of the 180-day limit named in the log line, so the outcome does not
    // depend on a few seconds of drift.
    const auto old = now - 181 * 24h;
    const auto young = now - 179 * 24h;
    touch(folder / "service.log.1", old);
    touch(folder / "old.log.txt", old);
    touch(folder / "service.log", young);
    touch(folder / "notes.txt", old);  // does not match "*.log*"
    fs::last_write_time(folder / "x.log", std::chrono::file_clock::from_sys(old));

    // Two deletions: service.log.1 and old.log.txt are old and match "*.log*"; service.log is too
    // young, notes.txt does not match, and x.log is a folder.
    EXPECT_EQ(service::cleanupOldLogs(folder, now), 2);
    EXPECT_FALSE(fs::exists(folder / "service.log.1"));
    EXPECT_FALSE(fs::exists(folder / "old.log.txt"));
    EXPECT_TRUE(fs::exists(folder / "service.log"));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(folder / "x.log"));
    EXPECT_TRUE(logs.contains("Cleaned up 2 log file(s) older than 180 days"));
}

TEST(CleanupOldLogsTest, NothingToDeleteLogsNothingAndAMissingFolderIsFine) {
    test::TempInstanceRoot root;
    test::LogCapture logs;
    touch(root.path() / "service.log", std::chrono::system_clock::now());
    // A fresh file gives a count of 0 and no "Cleaned up" line; a folder that does not exist also
    // returns 0 rather than failing.
    EXPECT_EQ(service::cleanupOldLogs(root.path()), 0);
    EXPECT_EQ(service::cleanupOldLogs(root.path() / "missing"), 0);
    EXPECT_FALSE(logs.contains("Cleaned up"));
}

TEST(ServiceInstallerTest, InstallThenInstallAgainThenUninstallTwice) {
    test::TempInstanceRoot root;
    std::ostringstream out, err;
    ASSERT_TRUE(service::installService(out, err)) << err.str();
    EXPECT_EQ(out.str(), "Service 'VeltrixService' installed successfully.\n");
    EXPECT_EQ(err.str(), "");
    const fs::path unit = platform::service::unitFilePath(service::kServiceName);
    ASSERT_TRUE(fs::exists(unit));
    // Installing also enables the unit through a symlink in multi-user.target.wants, beside the
    // folder that holds unit files.
    EXPECT_TRUE(fs::is_symlink(platform::service::unitFilePath("x").parent_path() / "multi-user.target.wants" /
                               "VeltrixService.service"));

    std::ostringstream out2, err2;
    // Installing an existing service still returns true, with the notice on err and nothing on
    // out; uninstalling a missing one behaves the same way.
    EXPECT_TRUE(service::installService(out2, err2));
    EXPECT_EQ(out2.str(), "");
    EXPECT_EQ(err2.str(), "Service already exists.\n");

    std::ostringstream out3, err3;
    EXPECT_TRUE(service::uninstallService(out3, err3));
    EXPECT_EQ(out3.str(), "Service 'VeltrixService' uninstalled successfully.\n");
    EXPECT_FALSE(fs::exists(unit));

    std::ostringstream out4, err4;
    EXPECT_TRUE(service::uninstallService(out4, err4));
    EXPECT_EQ(err4.str(), "Service does not exist.\n");
}

TEST(ServiceInstallerTest, AnUnwritableUnitFolderFailsWithTheAdministratorHint) {
    // Permission bits do not stop root, so the failure cannot be produced there.
    if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
    test::TempInstanceRoot root;
    fs::create_directories(root.path() / "units");
    // Read and search only, so the unit file cannot be written and install must return false with
    // the error number and hint in err.
    fs::permissions(root.path() / "units", fs::perms::owner_read | fs::perms::owner_exec);
    std::ostringstream out, err;
    EXPECT_FALSE(service::installService(out, err));
    EXPECT_NE(err.str().find("OpenSCManager failed (error "), std::string::npos);
    EXPECT_NE(err.str().find("). Run as Administrator.\n"), std::string::npos);
}

TEST(ServiceUnitTextTest, TheProgramPathIsQuotedSoABlankCannotRunAnotherProgram) {
    test::TempInstanceRoot root;
    platform::service::ServiceDefinition definition;
    definition.name = "VeltrixService";
    definition.displayName = "Veltrix Remote Access Service";
    definition.description = "Description.";
    // A path with blanks, quotes, '$' and '%' in it; the expected text quotes the whole path,
    // escapes the quotes with a backslash, and doubles each '$' and '%'.
    definition.programPath = "/opt/Veltrix Remote/bin \"x\"/Veltrix$Service%";
    definition.dependencies = {"Tcpip"};
    definition.failureResetPeriodSeconds = 86400;
    definition.failureActions = {{5000, true}, {30000, true}, {0, false}};
    const std::string text = platform::service::unitFileText(definition);

    EXPECT_NE(text.find("ExecStart=\"/opt/Veltrix Remote/bin \\\"x\\\"/Veltrix$$Service%%\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Description=Veltrix Remote Access Service\n"), std::string::npos);
    EXPECT_NE(text.find("After=network-online.target\n"), std::string::npos);
    // 5 s before the first restart, 30 s before the second, then none.
    EXPECT_NE(text.find("Restart=on-failure\nRestartSec=5000ms\nRestartSteps=1\nRestartMaxDelaySec=30000ms\n"),
              std::string::npos)
        << text;
    // The failure reset period of 86400 s becomes the start-limit interval.
    EXPECT_NE(text.find("StartLimitIntervalSec=86400\nStartLimitBurst=3\n"), std::string::npos);
    EXPECT_NE(text.find("Environment=\"VELTRIX_SERVICE_MANAGER=1\"\n"), std::string::npos);
    EXPECT_NE(text.find("Environment=\"VELTRIX_ROOT=" + root.path().string() + "\"\n"), std::string::npos);
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
}

TEST(ServiceStatusReporterTest, CheckPointsCountPendingReportsOnly) {
    service::ServiceStatusReporter status;  // no handle: reports are recorded only
    // With no handle the reporter only records each report, so the test can read back every field.
    status.reportStartPending(10000);
    EXPECT_EQ(status.current().checkPoint, 0u);
    EXPECT_EQ(status.current().waitHint, 10000u);
    EXPECT_EQ(status.current().controlsAccepted, 0u);
    status.reportCurrentAgain();  // a control while starting: a fresh check point, wait hint 0
    EXPECT_EQ(status.current().checkPoint, 1u);
    EXPECT_EQ(status.current().waitHint, 0u);
    status.reportRunning();
    EXPECT_EQ(status.current().controlsAccepted, 0x85u);
    EXPECT_EQ(status.current().checkPoint, 0u);
    status.reportStopPending();
    // The check point is not reset to zero by reportRunning: it rises from 1 to 2 on the next
    // pending report.
    EXPECT_EQ(status.current().checkPoint, 2u);
    EXPECT_EQ(status.current().waitHint, 5000u);
    const auto reports = status.reportCount();
    status.reportCurrentAgain();  // nothing once stopping
    EXPECT_EQ(status.reportCount(), reports);
    status.reportStopped();
    status.reportCurrentAgain();
    // Only reportStopped adds to the count; a repeat after stopping adds nothing.
    EXPECT_EQ(status.reportCount(), reports + 1);
    EXPECT_EQ(status.current().currentState, platform::service::kStopped);
}

// The crash line reaches the log file before the signal's default action ends the process.
TEST(CrashFilterDeathTest, ACrashIsLoggedThenTheProcessEndsByItsSignal) {
    // Forked, so the child logs into this test's instance root.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Created before EXPECT_EXIT, so the forked child logs into this root and the parent can read
    // the file afterwards.
    test::TempInstanceRoot root;
    const fs::path log = service::logFolder() / "service.log";
    // The child writes to address 0x10; the crash filter must log and then let SIGSEGV end the
    // process.
    EXPECT_EXIT(
        {
            service::setupLogging();
            platform::crash::installCrashHandler(&service::crashFilter);
            volatile std::uintptr_t nowhere = 0x10;
            *reinterpret_cast<volatile int*>(nowhere) = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("CRASH: exception 0x0000000B at address 0x"), std::string::npos) << text.str();
    // The faulting address is written as 0x10 padded to 16 hex digits.
    EXPECT_NE(text.str().find("  Access violation writing address 0x0000000000000010"), std::string::npos);
}

}  // namespace
}  // namespace veltrix
