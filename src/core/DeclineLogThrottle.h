#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace veltrix {

// Declined session requests are logged once per requesting device a minute, with the number
// declined since the line before: any registered device can send requests at will, and one line
// each would rotate the whole log history away.
class DeclineLogThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::minutes kInterval{1};
    // Devices remembered at most; the one logged longest ago goes first.
    static constexpr std::size_t kMaxDevices = 1024;

    explicit DeclineLogThrottle(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

    // A decline of `requester` now: the number of its requests declined since the last line about
    // it (this one included) when a line is due, or nothing while that line is less than
    // kInterval old.
    std::optional<int> declined(const QString& requester);

private:
    struct Entry {
        std::chrono::steady_clock::time_point logged{};
        int since = 0;
    };
    Clock clock_;
    QHash<QString, Entry> entries_;
};

}  // namespace veltrix
