/*
 * Tests validateTransferPath and isReservedDeviceName. Each refused path must come back empty and
 * log a warning that names its reason. Accepted paths come back normalized, and paths under the
 * shared paste folder are rewritten to the staging directory of the effective user. A temporary
 * instance root supplies a real symlink for the reparse-point cases.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/TransferPath.h"
#include "platform/instance/InstancePaths.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"

namespace veltrix::transferpath {
namespace {

TEST(TransferPath, EveryRefusalNamesItsReason) {
    test::TempInstanceRoot root;
    // The link inside the temporary root makes both a path through it and the link itself fail as
    // reparse points.
    std::filesystem::create_directory_symlink("/tmp", root.path() / "link");
    const QString r = QString::fromStdString(root.path().string());
    struct Case {
        QString path;
        const char* warning;
    };
    // Warnings are matched as substrings of logged lines, so some entries give only the reason and
    // others the full message, with the offending character and path shown escaped.
    const Case cases[] = {
        {"/tmp/a..b", "path traversal attempt blocked"},
        {"/tmp/../etc", "path traversal attempt blocked"},
        {"\\\\server\\share", "UNC path rejected"},
        {"//server/share", "UNC path rejected"},
        {"C:", "drive-relative path rejected"},
        {"C:name", "drive-relative path rejected"},
        {"/tmp/a|b", "illegal character '|' in path '/tmp/a|b'"},
        {"C:\\dir\\a?b", "illegal character '?'"},
        {"/tmp/x" + QString(QChar(0)) + "y", "illegal character '\\x00' in path '/tmp/x\\x00y'"},
        {"/tmp/con.txt", "NTFS reserved device name rejected"},
        {"/tmp/LPT9 .", "NTFS reserved device name rejected"},
        {"/tmp/Com1.tar.gz", "NTFS reserved device name rejected"},
        {"tmp/file", "relative path rejected"},
        {"C:\\Users\\file", "relative path rejected"},
        {r + "/link/file", "reparse point (symlink/junction) rejected"},
        {r + "/link", "reparse point (symlink/junction) rejected"},
    };
    for (const Case& c : cases) {
        // A fresh capture on each pass keeps one case's warnings from satisfying the next case's
        // check.
        test::LogCapture logs;
        EXPECT_TRUE(validateTransferPath(c.path).isEmpty()) << c.path.toStdString();
        // On failure the first captured line is printed, to show which warning came instead.
        EXPECT_TRUE(logs.contains(c.warning)) << c.path.toStdString() << ": " << (logs.lines().empty() ? "" : logs.lines()[0]);
    }
}

TEST(TransferPath, AcceptedPathsComeBackCleanAndThePasteFolderMapsToThisInstance) {
    test::TempInstanceRoot root;
    // The staging folder of the account acting (here the test's own).
    const QString paste = QString::fromStdString(platform::paths::pasteStagingDir(::geteuid()).string());
    EXPECT_EQ(validateTransferPath("/tmp//./new-file"), "/tmp/new-file");
    EXPECT_EQ(validateTransferPath("/"), "/");
    EXPECT_EQ(validateTransferPath("/tmp/console.txt"), "/tmp/console.txt") << "only the exact device names are reserved";
    EXPECT_EQ(validateTransferPath("/home/Public/Veltrix/Paste/batch/a.txt"), paste + "/batch/a.txt");
    EXPECT_EQ(validateTransferPath("/home/Public/Veltrix/Paste"), paste);
    // Only the exact folder name is mapped; a sibling that merely shares the prefix passes through
    // unchanged.
    EXPECT_EQ(validateTransferPath("/home/Public/Veltrix/Pasted"), "/home/Public/Veltrix/Pasted");
}

TEST(TransferPath, ReservedNamesAreTheTwentyTwoDeviceNamesWithAnyExtension) {
    for (const char* name : {"CON", "prn", "aux.x", "NUL", "COM1", "com9.txt", "LPT1", "lpt9 .", "dir/Con", "dir\\AUX. "})
        EXPECT_TRUE(isReservedDeviceName(name)) << name;
    // Only the last path component is checked, so a reserved name used as a middle directory is
    // accepted, as are an empty name and numbers outside 1 to 9.
    for (const char* name : {"COM0", "LPT10", "CONX", "xCON", "", "dir/CON/file"}) EXPECT_FALSE(isReservedDeviceName(name)) << name;
}

}  // namespace
}  // namespace veltrix::transferpath
