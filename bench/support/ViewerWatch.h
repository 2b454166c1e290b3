#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/BenchFigures.h"

namespace veltrix::bench {

class SectionReader;

// What a viewer shows, read from its decoded-frame section: frames as they come, and the age of
// the picture (StampedScreen draws its own time into every picture it shows).
class ViewerWatch {
public:
    ViewerWatch(const SectionReader& section, std::chrono::milliseconds ageInterval);

    // Counts new frames and, every age interval, samples the picture's age; true when a new frame
    // came since the last call.
    bool sample();
    std::optional<double> pictureAge() const;

    // Figures since the last call, and a fresh start.
    struct Figures {
        double fps = -1, ageMedian = -1, ageMax = -1;
    };
    Figures take();

private:
    const SectionReader& section_;
    std::chrono::milliseconds ageInterval_;
    std::uint64_t lastSequence_ = 0;
    double frames_ = 0;
    std::vector<double> ages_;
    Clock::time_point nextAge_ = Clock::now();
    Clock::time_point since_ = Clock::now();
};

}  // namespace veltrix::bench
