#pragma once

#include <QProcess>

#include <filesystem>
#include <optional>
#include <string>

#include "shared/IpcMessage.h"
#include "support/BenchFigures.h"

namespace veltrix::test {
struct ServiceDevice;
}

namespace veltrix::bench {

// A device's pipe, held by the pipe stand-in client for a whole measurement: messages go in as
// lines, what the service says comes back as lines and is kept here as it arrives.
class PipeDriver {
public:
    PipeDriver() = default;
    ~PipeDriver();
    PipeDriver(const PipeDriver&) = delete;
    PipeDriver& operator=(const PipeDriver&) = delete;

    // Starts `client` (the pipe stand-in) on `device`'s pipe; false when it does not connect.
    bool start(const std::filesystem::path& client, const test::ServiceDevice& device);
    void send(const IpcMessage& message);
    // Reads what arrived, waiting at most `waitMs` for something.
    void poll(int waitMs = 0);

    std::string sessionState;
    double percent = 0;  // of the download, as the service last reported it
    bool complete = false;
    std::string fileError;
    // The first error the service reported (a session it ended says why) and when it came.
    std::string error;
    std::optional<Clock::time_point> errorAt;

private:
    void take(const std::string& line);

    QProcess process_;
    std::string buffer_;
    bool connected_ = false;
};

}  // namespace veltrix::bench
