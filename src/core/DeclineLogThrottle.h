#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace veltrix {

// What session requests of other devices write to the log is bounded: any registered device can
// send requests at will, from as many devices as it likes, and one line each would rotate the
// whole log history away. A requesting device gets at most one line a minute, with the number of
// its requests since its line before; and all devices together get at most kLinesPerMinute lines
// a minute, the next line written telling how many were left out.
class DeclineLogThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::minutes kInterval{1};
    static constexpr int kLinesPerMinute = 30;
    // Devices remembered at most; the one logged longest ago goes first.
    static constexpr std::size_t kMaxDevices = 1024;

    // A line that may be written: the requests of its device since its line before (this one
    // included), and the lines about requests left out in all since the last line written.
    struct Line {
        int requests = 0;
        int leftOut = 0;
    };

    explicit DeclineLogThrottle(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

    void setClock(Clock clock) { clock_ = std::move(clock); }

    // A request of `requester` now: the line to write, or nothing while its device's line is less
    // than kInterval old or the minute's lines are spent.
    std::optional<Line> declined(const QString& requester);

private:
    struct Entry {
        std::chrono::steady_clock::time_point logged{};
        int since = 0;
        bool everLogged = false;
    };
    bool spendLine(std::chrono::steady_clock::time_point now);

    Clock clock_;
    QHash<QString, Entry> entries_;
    std::chrono::steady_clock::time_point minuteStart_{};
    bool minuteStarted_ = false;
    int linesThisMinute_ = 0;
    int leftOut_ = 0;
};

}  // namespace veltrix
