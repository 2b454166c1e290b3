/*
 * Turns SessionRun figures into printed text. figuresOf() builds one list per link, where each
 * figure says how to read a run, which way is better, how to print it and, for some, a goal with a
 * per-run test. summarize() reduces the runs to a median and a worst value. printLink and
 * printTable (through cell) both go through this list and find figures by exact label, so labels
 * must match character for character. printLink returns one GoalVerdict per goal, which printGoals
 * then counts. A negative value means "no figure" and prints as "-".
 */
#include "support/SessionRunReport.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "support/BenchFigures.h"

namespace veltrix::bench {

namespace {

// printRun adds the "deaf direction" line once the longest silence reaches this many seconds.
constexpr double kDeafSeconds = 5;

std::string figure(double value, const char* format = "%.2f") {
    // Any negative value, as with the -1 every SessionRun field starts at, prints as "-".
    // figure(12.345) gives "12.35".
    if (value < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// One figure of a link over its runs: how to read it from a run, which way is better, its goal.
struct Figure {
    std::string label;
    std::function<double(const SessionRun&)> value;
    bool higherIsBetter = false;
    const char* format = "%.2f";
    // meets is only called when goal is not empty, so figures without a goal leave it unset.
    std::string goal;                              // empty: none
    std::function<bool(const SessionRun&)> meets;  // per run
};

// Takes the 0.5 percentile of the values.
double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

struct Summary {
    double median = -1, worst = -1;
};

Summary summarize(const std::vector<SessionRun>& runs, const Figure& figure) {
    std::vector<double> values;
    for (const SessionRun& run : runs)
        if (run.failure.empty() && figure.value(run) >= 0) values.push_back(figure.value(run));
    // With nothing left, both stay -1 and print as "-".
    if (values.empty()) return {};
    const auto [least, most] = std::minmax_element(values.begin(), values.end());
    // The worst value is the least when higher is better, otherwise the most. Downloads of 3, 5
    // and 4 MB/s give worst 3; key waits of 100, 300 and 200 ms give worst 300.
    return {median(values), figure.higherIsBetter ? *least : *most};
}

// Position matters. figures[3] must be "download / TCP" and figures[9] "picture age during, median
// ms", and the link's after-age figure is inserted at 11, before "longest silence s". Adding a
// figure ahead of these shifts the indices.
std::vector<Figure> figuresOf(const LinkGoals& link) {
    const bool cuts = link.cuts;
    std::vector<Figure> figures = {
        {"TCP cubic MB/s", [](const SessionRun& r) { return r.tcpCubic; }, true},
        {"TCP Reno MB/s", [](const SessionRun& r) { return r.tcpReno; }, true},
        {"download MB/s", [](const SessionRun& r) { return r.download; }, true},
        {"download / TCP", [](const SessionRun& r) { return r.ratio(); }, true},
        {"key wait median ms", [](const SessionRun& r) { return r.keyMedian; }, false, "%.0f", "<= 250",
         [](const SessionRun& r) { return r.keyMedian >= 0 && r.keyMedian <= 250; }},
        {"key wait max ms", [](const SessionRun& r) { return r.keyMax; }, false, "%.0f", "<= 1000, none lost",
         [](const SessionRun& r) { return r.keyMax >= 0 && r.keyMax <= 1000 && r.keysLost == 0; }},
        {"keys lost", [](const SessionRun& r) { return double(r.keysLost); }, false, "%.0f"},
        {"fps during", [](const SessionRun& r) { return r.fpsDuring; }, true, "%.1f"},
        {"fps after", [](const SessionRun& r) { return r.fpsAfter; }, true, "%.1f"},
        {"picture age during, median ms", [](const SessionRun& r) { return r.ageMedianDuring; }, false, "%.0f"},
        {"picture age during, max ms", [](const SessionRun& r) { return r.ageMaxDuring; }, false, "%.0f"},
        {"longest silence s", [](const SessionRun& r) { return r.longestSilence; }, false, "%.1f"},
        {"queue drops toward A", [](const SessionRun& r) { return double(r.queueDropsTowardA); }, false, "%.0f"},
        {"queue drops toward B", [](const SessionRun& r) { return double(r.queueDropsTowardB); }, false, "%.0f"},
        {"UDP buffer drops at A", [](const SessionRun& r) { return double(r.udpDropsA); }, false, "%.0f"},
        {"UDP buffer drops at B", [](const SessionRun& r) { return double(r.udpDropsB); }, false, "%.0f"},
        {"survived", [](const SessionRun& r) { return r.survived ? 1.0 : 0.0; }, true, "%.0f", "every run",
         [](const SessionRun& r) { return r.survived; }},
    };
    // The -1 default means no goal, so only a positive value sets one.
    if (link.ratioGoal > 0) {
        figures[3].goal = ">= " + figure(link.ratioGoal, "%.1f");
        figures[3].meets = [goal = link.ratioGoal](const SessionRun& r) { return r.ratio() >= goal; };
    }
    if (link.ageGoalMs > 0) {
        figures[9].goal = "<= " + figure(link.ageGoalMs, "%.0f");
        // The >= 0 test keeps a run with no age figure from counting as having met the goal.
        figures[9].meets = [goal = link.ageGoalMs](const SessionRun& r) { return r.ageMedianDuring >= 0 && r.ageMedianDuring <= goal; };
    }
    // cuts picks which after-age figure the link shows; printTable picks the same label by the
    // same flag.
    if (cuts)
        figures.insert(figures.begin() + 11,
                       Figure{"age 2 s after the cut ms", [](const SessionRun& r) { return r.ageAfterCut; }, false, "%.0f", "<= 1000",
                              [](const SessionRun& r) { return r.ageAfterCut >= 0 && r.ageAfterCut <= 1000; }});
    else
        figures.insert(figures.begin() + 11,
                       Figure{"picture age after, median ms", [](const SessionRun& r) { return r.ageMedianAfter; }, false, "%.0f"});
    return figures;
}


// "median (worst)" of one figure, for the table.
std::string cell(const LinkGoals& link, const std::vector<SessionRun>& runs, const std::string& label) {
    // Rebuilds the figure list for each cell and finds one by label; a label that is not in the
    // list gives "-".
    for (const Figure& f : figuresOf(link)) {
        if (f.label != label) continue;
        const Summary s = summarize(runs, f);
        // A negative median happens only when no run had this figure.
        if (s.median < 0) return "-";
        return figure(s.median, f.format) + " (" + figure(s.worst, f.format) + ")";
    }
    return "-";
}

}  // namespace

// One run as it ends, so a long bench shows its figures as they come.
void printRun(const LinkGoals& link, int number, const SessionRun& run, bool counters) {
    if (!run.failure.empty()) {
        // The first line on stdout; the whole text (logs included) on stderr.
        std::fprintf(stderr, "%s\n", run.failure.c_str());
        // Only the failure's first line goes to stdout; without a newline, find gives npos and the
        // whole text is printed.
        std::printf("  %s, run %d: %s\n", link.name.c_str(), number, run.failure.substr(0, run.failure.find('\n')).c_str());
        std::fflush(stdout);
        return;
    }
    // A download that did not finish gets a "*" after its figure, and lost keys are added after
    // the key waits as " +N lost". The after-age column shows the age 2 s after the cut on links
    // with cuts, and the median age after otherwise.
    std::printf("  %s, run %d: TCP %s/%s MB/s, download %s%s MB/s (%s), keys %s/%s ms%s, fps %s/%s, age %s/%s ms, "
                "after %s ms, silence %s s, %s; queue drops to A/B %ld/%ld, UDP buffer drops A/B %ld/%ld\n",
                link.name.c_str(), number, figure(run.tcpCubic).c_str(), figure(run.tcpReno).c_str(), figure(run.download).c_str(),
                run.finished ? "" : "*", figure(run.ratio()).c_str(), figure(run.keyMedian, "%.0f").c_str(),
                figure(run.keyMax, "%.0f").c_str(), run.keysLost ? (" +" + std::to_string(run.keysLost) + " lost").c_str() : "",
                figure(run.fpsDuring, "%.1f").c_str(), figure(run.fpsAfter, "%.1f").c_str(),
                figure(run.ageMedianDuring, "%.0f").c_str(), figure(run.ageMaxDuring, "%.0f").c_str(),
                figure(link.cuts ? run.ageAfterCut : run.ageMedianAfter, "%.0f").c_str(),
                figure(run.longestSilence, "%.1f").c_str(), run.survived ? "survived" : "NOT survived",
                run.queueDropsTowardA, run.queueDropsTowardB, run.udpDropsA, run.udpDropsB);
    if (!run.survived) std::printf("      not survived: %s\n", run.notSurvived.c_str());
    if (!run.noticed.empty()) std::printf("      noticed (ended): %s\n", run.noticed.c_str());
    if (!run.warned.empty()) std::printf("      watchdog warned: %s\n", run.warned.c_str());
    if (run.longestSilence >= kDeafSeconds) std::printf("      deaf direction: A heard nothing from B for %.1f s while the download waited\n", run.longestSilence);
    // The per-side SCTP counters are printed only when the caller asks for them.
    if (counters) {
        std::printf("      SCTP at A: %s\n", run.countersA.summary().c_str());
        std::printf("      SCTP at B: %s\n", run.countersB.summary().c_str());
    }
    std::fflush(stdout);
}

// A link's block: each figure's median and worst run, its goal and whether every run met it.
std::vector<GoalVerdict> printLink(const LinkGoals& link, const std::vector<SessionRun>& runs) {
    std::vector<GoalVerdict> verdicts;
    // The column header; its widths match the per-figure rows below.
    std::printf("\n%s (%zu runs)\n  %-32s %10s %10s   %-20s %s\n", link.name.c_str(), runs.size(), "", "median", "worst", "goal", "");
    for (const Figure& f : figuresOf(link)) {
        const Summary s = summarize(runs, f);
        std::string verdict;
        if (!f.goal.empty()) {
            // `of` counts every run, failed ones included, and a failed run never counts as met,
            // so any failure makes the goal NOT MET.
            GoalVerdict v{link.name, f.label, f.goal, 0, static_cast<int>(runs.size())};
            // meets is only called for runs without a failure.
            for (const SessionRun& run : runs) v.met += run.failure.empty() && f.meets(run) ? 1 : 0;
            verdict = (v.met == v.of ? "met (" : "NOT MET (") + std::to_string(v.met) + "/" + std::to_string(v.of) + ")";
            verdicts.push_back(v);
        }
        // "survived" is shown as a count of runs rather than a median and worst of 0/1 values;
        // failed runs count as not survived, since survived starts false.
        if (f.label == "survived") {
            int survived = 0;
            for (const SessionRun& run : runs) survived += run.survived ? 1 : 0;
            const std::string count = std::to_string(survived) + "/" + std::to_string(runs.size());
            std::printf("  %-32s %10s %10s   %-20s %s\n", "survived", count.c_str(), "", f.goal.c_str(), verdict.c_str());
            continue;
        }
        std::printf("  %-32s %10s %10s   %-20s %s\n", f.label.c_str(), figure(s.median, f.format).c_str(),
                    figure(s.worst, f.format).c_str(), f.goal.c_str(), verdict.c_str());
    }
    std::fflush(stdout);
    return verdicts;
}

// All links in one table, ready for the README.
void printTable(const std::vector<std::pair<LinkGoals, std::vector<SessionRun>>>& results) {
    std::printf("\nmedian (worst) of each link's runs:\n\n");
    std::printf("| link | TCP cubic / Reno MB/s | download MB/s | ratio | key wait median / max ms | fps during | "
                "picture age during, median / max ms | age after (2 s after the cut) ms | longest silence s | "
                "queue drops to A | survived |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    // Each link's runs are counted the same way as in printLink's survived row.
    for (const auto& [link, runs] : results) {
        int survived = 0;
        for (const SessionRun& run : runs) survived += run.survived ? 1 : 0;
        const bool cuts = link.cuts;
        // Eleven columns to match the header. Each cell is "median (worst)" from cell(), and only
        // the drops toward A are shown.
        std::printf("| %s | %s / %s | %s | %s | %s / %s | %s | %s / %s | %s | %s | %s | %d/%zu |\n", link.name.c_str(),
                    cell(link, runs, "TCP cubic MB/s").c_str(), cell(link, runs, "TCP Reno MB/s").c_str(),
                    cell(link, runs, "download MB/s").c_str(), cell(link, runs, "download / TCP").c_str(),
                    cell(link, runs, "key wait median ms").c_str(), cell(link, runs, "key wait max ms").c_str(),
                    cell(link, runs, "fps during").c_str(), cell(link, runs, "picture age during, median ms").c_str(),
                    cell(link, runs, "picture age during, max ms").c_str(),
                    cell(link, runs, cuts ? "age 2 s after the cut ms" : "picture age after, median ms").c_str(),
                    cell(link, runs, "longest silence s").c_str(), cell(link, runs, "queue drops toward A").c_str(),
                    survived, runs.size());
    }
}

// A verdict counts as met only when every one of its runs met it.
void printGoals(const std::vector<GoalVerdict>& verdicts) {
    int met = 0;
    for (const GoalVerdict& v : verdicts) met += v.met == v.of ? 1 : 0;
    // Then each goal that some run missed, with its count of runs that met it.
    std::printf("\ngoals: %d of %zu met in every run; not met:\n", met, verdicts.size());
    for (const GoalVerdict& v : verdicts)
        if (v.met != v.of)
            std::printf("  %-24s %-32s %-20s %d/%d runs\n", v.link.c_str(), v.figure.c_str(), v.goal.c_str(), v.met, v.of);
}

}  // namespace veltrix::bench
