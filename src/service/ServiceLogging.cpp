/*
 * Sets up the service's rotating file log in the common data folder and deletes old log files
 * there. When the folder cannot be made, setupLogging only sets the level to info and warns,
 * because no file can be opened. When the folder exists, logging::initialize sets up the file log,
 * and the level changes only if the instance file asks for debug. cleanupOldLogs is separate: it
 * scans one folder and returns how many files it removed.
 */
#include "service/ServiceLogging.h"

#include <spdlog/spdlog.h>
#include <system_error>

#include "platform/instance/InstanceConfig.h"
#include "platform/instance/InstancePaths.h"
#include "shared/Logging.h"

namespace veltrix::service {

std::filesystem::path logFolder() { return platform::paths::commonDataDir() / "Veltrix"; }

void setupLogging(std::size_t fileBytes) {
    const auto folder = logFolder();
    // Without the folder logging::initialize never runs, so the level is set here instead.
    if (!platform::paths::ensureDirectory(folder)) {
        spdlog::set_level(spdlog::level::info);
        spdlog::warn("Logging initialization failed: cannot create log folder '{}'", folder.string());
        return;
    }
    if (!logging::initialize(logging::RotatingFile{folder / "service.log", fileBytes, kLogFilesKept})) {
        spdlog::warn("Logging initialization failed: cannot open '{}'", (folder / "service.log").string());
    }
    // "debug" in the instance file adds the transport's per-second figures, which a bench reads.
    if (platform::config::value("log/level").value_or("") == "debug") spdlog::set_level(spdlog::level::debug);
}

int cleanupOldLogs(const std::filesystem::path& folder, std::chrono::system_clock::time_point now) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The error_code overload is used, so a missing or unreadable folder gives 0 deletions instead
    // of an exception.
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    // With kOldLogAgeDays at 180 the limit is now minus 4320 hours. A file written exactly at the
    // limit is kept, because only earlier times pass the check below.
    const auto limit = now - std::chrono::hours(24) * kOldLogAgeDays;
    int deleted = 0;
    for (const auto& entry : it) {
        // The pattern "*.log*": the name holds ".log" anywhere.
        if (entry.path().filename().string().find(".log") == std::string::npos) continue;
        // Entries whose type cannot be read are skipped, and so are folders whose names contain
        // ".log".
        if (entry.is_directory(ec) || ec) continue;
        const auto written = entry.last_write_time(ec);
        if (ec) continue;
        // file_clock and system_clock need not share an epoch, so the write time is converted
        // before it is compared.
        if (std::chrono::file_clock::to_sys(written) >= limit) continue;
        if (fs::remove(entry.path(), ec)) ++deleted;
    }
    if (deleted > 0) spdlog::info("Cleaned up {} log file(s) older than {} days", deleted, kOldLogAgeDays);
    return deleted;
}

}  // namespace veltrix::service
