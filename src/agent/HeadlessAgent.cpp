/*
 * Runs the agent without a window. It binds the main thread to the desktop that receives input, or
 * to the secure desktop when that cannot be opened, before the Qt application object exists. It
 * then sets up a log file in a shared data folder, logs startup diagnostics and retries the
 * service pipe, running the Qt event loop only once an IPC connection is made. If no attempt
 * connects, it returns 1 without ever entering the event loop.
 */
#include "agent/HeadlessAgent.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <chrono>
#include <filesystem>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <thread>

#include "agent/ServiceIpcClient.h"
#include "agent/StartupDiagnostics.h"
#include "platform/basics/CurrentThread.h"
#include "platform/input/InputDesktop.h"
#include "platform/instance/InstancePaths.h"
#include "shared/Logging.h"

namespace veltrix {
namespace {

// Ten attempts with a 500 ms sleep after each failure: about 5 seconds of waiting before giving
// up.
constexpr int kConnectAttempts = 10;
constexpr auto kConnectRetryWait = std::chrono::milliseconds(500);

// The argument after the first "--log-level", in lower case: debug, info, warning or error;
// anything else (or nothing) is info.
spdlog::level::level_enum logLevelFromArguments(int argc, char* argv[]) {
    // Only the first "--log-level" decides, since the loop breaks after reading its value. For
    // example, "--log-level Warning" gives warn, "--log-level trace" gives info, and a trailing
    // "--log-level" with no value gives info.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--log-level") continue;
        if (i + 1 >= argc) break;
        const QString value = QString::fromLocal8Bit(argv[i + 1]).toLower();
        if (value == "debug") return spdlog::level::debug;
        if (value == "warning") return spdlog::level::warn;
        if (value == "error") return spdlog::level::err;
        break;
    }
    return spdlog::level::info;
}

// The fallback location from Qt is built from the application and organization names, so this has
// to run after those are set.
std::filesystem::path logFolder() {
    const std::filesystem::path common = platform::paths::commonDataDir();
    if (!common.empty()) return common / "Veltrix";
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation).toStdString();
}

}  // namespace

int runHeadless(int argc, char* argv[]) {
    // The main thread works on the desktop that receives input (the secure one when it shows).
    auto desktop = platform::desktops::openInputDesktop();
    // If neither desktop opens, the thread stays on the desktop it started on.
    if (!desktop) desktop = platform::desktops::openDesktop(platform::desktops::kSecureDesktop);
    if (desktop) platform::desktops::setThreadDesktop(*desktop);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("VeltrixClient");
    QCoreApplication::setOrganizationName("Veltrix");
    QCoreApplication::setApplicationVersion("1.301");

    const std::filesystem::path folder = logFolder();
    platform::paths::ensureDirectory(folder);
    logging::initialize(logging::TruncatedFile{folder / "headless.log"});
    // Every message at debug level or above is flushed at once, so the file is complete even if
    // the process ends abruptly.
    spdlog::default_logger()->flush_on(spdlog::level::debug);
    // The level is applied after the logger exists, so it is not lost to initialize().
    logging::setLevel(logLevelFromArguments(argc, argv));

    spdlog::info("Veltrix Client starting in HEADLESS mode (main tid={})", platform::currentThreadId());
    logStartupDiagnostics("headless");

    ServiceIpcClient client;
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        if (client.connectToService()) {
            spdlog::info("Headless: connected to VeltrixService via IPC");
            // The event loop's return value becomes the process exit code.
            return app.exec();
        }
        spdlog::info("Headless: waiting for service pipe (attempt {}/{})...", attempt, kConnectAttempts);
        std::this_thread::sleep_for(kConnectRetryWait);
    }
    spdlog::error("Headless: failed to connect to VeltrixService pipe");
    return 1;
}

}  // namespace veltrix
