/*
 * Writes the sessions file that the platform code reads, with one active session per uid in
 * `users`: ids count from 1, each user is named "user" followed by its uid, and only the first is
 * the console session; an empty list writes {"sessions": []}.
 */
#include "support/SessionsFile.h"

#include <filesystem>
#include <fstream>

#include "platform/instance/InstancePaths.h"
#include "platform/processes/TerminalSessions.h"

namespace veltrix::test {

void writeSessions(const std::vector<uid_t>& users) {
    std::filesystem::create_directories(platform::paths::runDir());
    std::string list;
    for (std::size_t i = 0; i < users.size(); ++i) {
        if (i > 0) list += ",";
        list += R"({"id": )" + std::to_string(i + 1) + R"(, "user": "user)" + std::to_string(users[i]) +
                R"(", "uid": )" + std::to_string(users[i]) + R"(, "state": "active", "console": )" +
                (i == 0 ? "true" : "false") + "}";
    }
    std::ofstream(platform::sessions::sessionsFilePath()) << R"({"sessions": [)" << list << "]}";
}

}  // namespace veltrix::test
