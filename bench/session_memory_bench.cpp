// The sharing side's client over many sessions: device B's service (service mode) launches the
// real client as its agent on a private X display, and device A's service views it peer to peer
// over loopback through the local backend, then disconnects, again and again. After each session
// the agent's resident memory is read: what a session leaves behind shows as growth from one
// session to the next.
//
//   session_memory_bench [sessions, default 30]
#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/BenchFigures.h"
#include "support/RemoteSessionRig.h"
#include "support/TempInstanceRoot.h"
#include "support/WaitUntil.h"
#include "support/XvfbDisplay.h"

using namespace veltrix;
using namespace veltrix::bench;
using namespace std::chrono_literals;

namespace {

// Resident memory of a process in MiB; -1 when it cannot be read.
double residentMiB(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "session_memory_bench: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

    test::XvfbDisplay xvfb;  // 1920x1080
    if (!xvfb.isRunning()) return fail("Xvfb did not start");
    test::TempInstanceRoot root;
    test::RemoteSessionRig rig(root.path(), {VELTRIX_SERVICE_PROGRAM, VELTRIX_PIPE_PROBE_PROGRAM, VELTRIX_CLIENT_PROGRAM});
    std::string failure;
    if (!rig.start(failure)) return fail(failure);
    rig.giveTargetItsSession(xvfb.name(), true);

    std::vector<double> memory;
    long agentPid = 0;
    for (int session = 1; session <= sessions; ++session) {
        const std::size_t starts = occurrences(rig.target.log(), "Sent START_CAPTURE to agent");
        const std::size_t stops = occurrences(rig.target.log(), "Sent STOP_CAPTURE to agent");
        rig.connect();
        if (!test::waitUntil([&] { return occurrences(rig.target.log(), "Sent START_CAPTURE to agent") > starts; }, 45s))
            return fail("session " + std::to_string(session) + " did not start\n" + rig.target.log());
        test::runEventsFor(1500ms);  // the agent captures, encodes and sends for a while
        rig.talkToViewer({R"({"type":"DISCONNECT"})"}, 200);
        if (!test::waitUntil([&] { return occurrences(rig.target.log(), "Sent STOP_CAPTURE to agent") > stops; }, 30s) ||
            !test::waitUntil([&] { return rig.viewerSessionState() == "Idle"; }, 30s))
            return fail("session " + std::to_string(session) + " did not end\n" + rig.target.log());
        test::runEventsFor(500ms);  // the agent has let go of the session
        if (agentPid == 0) agentPid = rig.targetAgentPid();
        memory.push_back(residentMiB(agentPid));
        std::printf("session %2d: B's agent %7.1f MiB\n", session, memory.back());
        std::fflush(stdout);
    }
    rig.stopServices();

    std::printf("B's agent resident memory over %d sessions: first %.1f MiB, last %.1f MiB, largest %.1f MiB; "
                "load average %s\n",
                sessions, memory.front(), memory.back(), *std::max_element(memory.begin(), memory.end()),
                loadAverage().c_str());
    return 0;
}
