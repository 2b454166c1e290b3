/*
 * Checks that every location from paths lies under the temporary root that TempInstanceRoot sets,
 * and that section names differ between roots. Without the root variable the fixed system
 * locations are used. The instance file in the root is what config reads, and ensureDirectory
 * creates missing parents.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/instance/InstanceConfig.h"
#include "platform/instance/InstancePaths.h"
#include "support/TempInstanceRoot.h"

namespace veltrix::platform {
namespace {

TEST(InstancePaths, EveryLocationLiesUnderTheRoot) {
    test::TempInstanceRoot root;
    const auto r = root.path().string();
    for (const auto& p : {paths::runDir(), paths::commonDataDir(), paths::machineConfigDir(), paths::userConfigDir(),
                          paths::userDataDir(), paths::pasteStagingDir(1000), paths::serviceUnitDir(),
                          paths::pipePath("\\\\.\\pipe\\VeltrixService"), paths::mutexPath("Global\\VeltrixClientMutex", 1000)}) {
        // rfind(r, 0) == 0 is a prefix test: the path must start with the root.
        EXPECT_EQ(p.string().rfind(r, 0), 0u) << p;
    }
    EXPECT_EQ(paths::pipePath("\\\\.\\pipe\\VeltrixService").filename(), "VeltrixService");
    // The part after the last backslash becomes a ".lock" file in a per-uid folder under runDir.
    // For example, "Global\\VeltrixClientMutex" with uid 1000 gives
    // users/1000/VeltrixClientMutex.lock.
    EXPECT_EQ(paths::mutexPath("Global\\VeltrixClientMutex", 1000),
              paths::runDir() / "users" / "1000" / "VeltrixClientMutex.lock");
    // A Unix socket path holds at most 107 bytes.
    EXPECT_LT(paths::pipePath("\\\\.\\pipe\\VeltrixService").string().size(), 108u);
}

TEST(InstancePaths, TwoRootsNeverShareASection) {
    std::string first, second;
    {
        test::TempInstanceRoot a;
        first = paths::sectionPath("Global\\VeltrixFrame").string();
        // b is made while a still exists, so the second path is taken under the newer root. The
        // two paths must still differ.
        test::TempInstanceRoot b;
        second = paths::sectionPath("Global\\VeltrixFrame").string();
    }
    EXPECT_NE(first, second);
    // Sections live in /dev/shm under a "veltrix." prefix, not under the root, so only the
    // per-root tag keeps two roots apart.
    EXPECT_EQ(first.rfind("/dev/shm/veltrix.", 0), 0u);
    EXPECT_EQ(paths::objectBaseName("Global\\VeltrixFrame"), "VeltrixFrame");
}

TEST(InstancePaths, WithoutARootTheSystemLocationsAreUsed) {
    // The variable is saved and put back so that later tests in this process still see their root.
    const char* old = std::getenv(paths::kRootVariable);
    const std::string saved = old ? old : "";
    unsetenv(paths::kRootVariable);
    EXPECT_EQ(paths::instanceTag(), "sys");
    EXPECT_EQ(paths::runDir(), "/run/veltrix");
    EXPECT_EQ(paths::commonDataDir(), "/var/lib");
    EXPECT_EQ(paths::sectionPath("Global\\VeltrixCapture"), "/dev/shm/veltrix.sys.VeltrixCapture");
    if (old) setenv(paths::kRootVariable, saved.c_str(), 1);
}

TEST(InstanceConfig, ReadsTheInstanceFileOfTheRoot) {
    test::TempInstanceRoot root;
    // Before instance.ini exists, the key is absent rather than empty.
    EXPECT_FALSE(config::value("backend/api_url"));
    std::ofstream(root.path() / "instance.ini") << "[backend]\napi_url=https://127.0.0.1:8443\n";
    EXPECT_EQ(config::value("backend/api_url").value_or(""), "https://127.0.0.1:8443");
    EXPECT_FALSE(config::value("backend/other"));
}

TEST(InstancePaths, EnsureDirectoryCreatesParents) {
    test::TempInstanceRoot root;
    const auto dir = root.path() / "a" / "b" / "c";
    EXPECT_TRUE(paths::ensureDirectory(dir, 0700));
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // A second call on a directory that already exists still succeeds.
    EXPECT_TRUE(paths::ensureDirectory(dir));
}

}  // namespace
}  // namespace veltrix::platform
