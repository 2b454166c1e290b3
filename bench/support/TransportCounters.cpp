/*
 * Reads a service log for the transport's stats lines, turning each line's key=value words into a
 * map. It then reduces the series: cwnd and srtt_ms go through percentile over the lines that
 * carry them. The four usrsctp counters become the difference between the first and last line.
 * summary() formats the result, dividing cwnd by 1000 to print kB.
 */
#include "support/TransportCounters.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "support/BenchFigures.h"

namespace veltrix::bench {

namespace {

// The trailing space is part of the marker; sizeof kMarker - 1 skips exactly it, leaving out the
// terminating null.
constexpr char kMarker[] = "P2PTransport: stats ";

// The key=value pairs after the marker of one stats line.
std::map<std::string, double> pairsOf(const std::string& line) {
    std::map<std::string, double> pairs;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const auto equals = word.find('=');
        if (equals == std::string::npos) continue;
        // Words without '=' are skipped, a repeated key keeps its last value, and strtod gives 0
        // for a value that is not a number; "cwnd=4380" stores 4380.
        pairs[word.substr(0, equals)] = std::strtod(word.c_str() + equals + 1, nullptr);
    }
    return pairs;
}

// How far a process-wide counter moved between the first and the last line; -1 if it is missing.
long grew(const std::vector<std::map<std::string, double>>& lines, const std::string& key) {
    // Requires lines to be non-empty, which fromLog ensures by returning first. A key missing from
    // either end gives -1 even if middle lines have it; t3_timeouts=2 first and 5 last gives 3.
    const auto first = lines.front().find(key);
    const auto last = lines.back().find(key);
    if (first == lines.front().end() || last == lines.back().end()) return -1;
    return static_cast<long>(last->second - first->second);
}

}  // namespace

TransportCounters TransportCounters::fromLog(const std::string& log) {
    std::vector<std::map<std::string, double>> lines;
    std::istringstream text(log);
    for (std::string line; std::getline(text, line);) {
        const auto at = line.find(kMarker);
        if (at != std::string::npos) lines.push_back(pairsOf(line.substr(at + sizeof kMarker - 1)));
    }
    TransportCounters counters;
    counters.lines = static_cast<int>(lines.size());
    if (lines.empty()) return counters;
    std::vector<double> cwnd, srtt;
    for (const auto& pairs : lines) {
        if (const auto it = pairs.find("cwnd"); it != pairs.end()) cwnd.push_back(it->second);
        if (const auto it = pairs.find("srtt_ms"); it != pairs.end()) srtt.push_back(it->second);
    }
    // Ranks 0, 0.5 and 1 give the minimum, median and maximum.
    counters.cwndMin = percentile(cwnd, 0);
    counters.cwndMedian = percentile(cwnd, 0.5);
    counters.cwndMax = percentile(cwnd, 1);
    counters.srttMedian = percentile(srtt, 0.5);
    counters.srttMax = percentile(srtt, 1);
    counters.timeouts = grew(lines, "t3_timeouts");
    counters.fastRetransmits = grew(lines, "fast_retransmits");
    counters.retransmittedChunks = grew(lines, "retransmitted_chunks");
    counters.burstLimited = grew(lines, "burst_limited");
    return counters;
}

std::string TransportCounters::summary() const {
    // With no lines, every other field is still -1.
    if (lines == 0) return "no stats lines";
    char text[256];
    std::snprintf(text, sizeof text,
                  "%d s: cwnd min/median/max %.0f/%.0f/%.0f kB, srtt median/max %.0f/%.0f ms, %ld timeouts, "
                  "%ld fast retransmits, %ld chunks again, burst limit %ld",
                  lines, cwndMin / 1000, cwndMedian / 1000, cwndMax / 1000, srttMedian, srttMax, timeouts,
                  fastRetransmits, retransmittedChunks, burstLimited);
    return text;
}

}  // namespace veltrix::bench
