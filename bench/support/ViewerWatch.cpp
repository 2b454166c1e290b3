/*
 * Tracks a viewer's frames through the section's sequence number. At most once per age interval,
 * it reads the picture's age from the stamp strip in the picture's top rows. take() turns these
 * into frames per second and age percentiles and restarts the counts.
 */
#include "support/ViewerWatch.h"

#include "support/SectionReader.h"
#include "support/StampedScreen.h"

namespace veltrix::bench {

ViewerWatch::ViewerWatch(const SectionReader& section, std::chrono::milliseconds ageInterval)
    : section_(section), ageInterval_(ageInterval) {}

bool ViewerWatch::sample() {
    const std::uint64_t sequence = section_.sequence();
    const bool fresh = sequence != lastSequence_;
    if (fresh) {
        // The first sequence seen only sets the baseline; after that the gap counts as frames, so
        // going from 10 to 13 adds 3.
        frames_ += lastSequence_ == 0 ? 0 : static_cast<double>(sequence - lastSequence_);
        lastSequence_ = sequence;
    }
    if (Clock::now() >= nextAge_) {
        // The next sample is timed from now, so missed intervals are not made up.
        nextAge_ = Clock::now() + ageInterval_;
        if (const auto age = pictureAge()) ages_.push_back(*age);
    }
    return fresh;
}

std::optional<double> ViewerWatch::pictureAge() const {
    std::vector<std::uint8_t> luma;
    const auto info = section_.topRows(StampedScreen::kStripRows, luma);
    if (!info) return std::nullopt;
    const double now = steadyMilliseconds(Clock::now());
    const auto drawn = StampedScreen::drawnAt(luma, info->strideY, now);
    if (!drawn) return std::nullopt;
    // Both times are on the steady clock in milliseconds.
    return now - *drawn;
}

ViewerWatch::Figures ViewerWatch::take() {
    Figures figures;
    const double seconds = millisecondsSince(since_) / 1000;
    if (seconds > 0) figures.fps = frames_ / seconds;
    figures.ageMedian = percentile(ages_, 0.5);
    figures.ageMax = percentile(ages_, 1.0);
    frames_ = 0;
    ages_.clear();
    since_ = Clock::now();
    return figures;
}

}  // namespace veltrix::bench
