#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/TransportCounters.h"

namespace veltrix::bench {

// What the session bench (impaired_session_bench) prints: each run as it ends, each link's runs
// as median and worst beside the goals, all links in one table, and the goals not met.

// One run of a session through an impaired link: its figures, -1 where there is none.
struct SessionRun {
    std::string failure;  // why the run has no figures
    double tcpCubic = -1, tcpReno = -1;
    double download = -1;
    bool finished = false;
    double keyMedian = -1, keyMax = -1;
    int keysLost = 0;
    double fpsDuring = -1, fpsAfter = -1;
    double ageMedianDuring = -1, ageMaxDuring = -1, ageMedianAfter = -1;
    double ageAfterCut = -1;
    double ageAtEnd = -1;
    double longestSilence = -1;  // s
    bool survived = false;
    std::string notSurvived;  // what of surviving was missing
    std::string noticed;      // who ended the session, when and why
    std::string warned;       // whose watchdog warned of silence first, and when
    long queueDropsTowardA = -1, queueDropsTowardB = -1;
    long udpDropsA = -1, udpDropsB = -1;
    TransportCounters countersA, countersB;
    double tcp() const { return std::max(tcpCubic, tcpReno); }
    double ratio() const { return download >= 0 && tcp() > 0 ? download / tcp() : -1; }
};

// What a link's runs are held against.
struct LinkGoals {
    std::string name;
    bool cuts = false;       // the path is cut (both ways or one) for a while: the age after it counts
    double ratioGoal = -1;   // download against TCP, at least
    double ageGoalMs = -1;   // the picture's median age during the download, at most
};

// A goal of a link and how many of its runs met it.
struct GoalVerdict {
    std::string link, figure, goal;
    int met = 0, of = 0;
};

void printRun(const LinkGoals& link, int number, const SessionRun& run, bool counters);
// The link's block: each figure's median and worst run, its goal and whether every run met it.
std::vector<GoalVerdict> printLink(const LinkGoals& link, const std::vector<SessionRun>& runs);
// All links in one table (median, worst in brackets), ready for the README.
void printTable(const std::vector<std::pair<LinkGoals, std::vector<SessionRun>>>& results);
void printGoals(const std::vector<GoalVerdict>& verdicts);

}  // namespace veltrix::bench
