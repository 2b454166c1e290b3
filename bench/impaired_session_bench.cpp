// A whole session on a real network path, measured as a person at A would feel it: device A
// (viewer) and device B (target) each run in a network namespace of the bench's own, joined only
// through a path of our own that behaves like the internet (ImpairedTunPath: delay, jitter with and
// without reordering, seeded loss, outages, and on every link a bottleneck whose queue is finite,
// so slow start meets tail drops as it does on a real path). The real programs run: both services
// in console mode at debug log level, the real client as B's agent (without a window) on a private
// X display, and A driven through its pipe by the pipe stand-in. The private local backend stays
// on this machine's loopback and each namespace reaches it through a bridge (LoopbackBridge); no
// TURN: the path carries the session.
//
// Links (each way alike): plain (1 Gbit/s), 50 ms and 80 ms, 50 +-10 ms in order and reordering,
// 50 ms + 1 % loss, 80 ms + 5 % loss, a 10 s outage at 20 ms and a 10 s stall of B->A alone at
// 20 ms (A->B untouched), all behind 100 Mbit/s unless said; queues of 1,000 packets; and
// 5 Mbit/s at 20 ms with a queue of 200 ms.
//
// Each link runs --runs times (3) on fresh namespaces and programs; each run:
//   TCP        plain TCP from B to A through the same path for 4 s (cubic, then Reno): the anchor
//   download   A downloads a 50 MB file from B (at most 30 s): MB/s and its ratio to TCP (the
//              better of the two streams: one unlucky start does not make the session look good)
//   key wait   a key press sent through A's pipe every 250 ms during the download, until B's X
//              server has it (median / max); presses sent into an outage count in neither
//   fps, age   frames into A's decoded-frame section per second during the download and in the
//              5 s after it, and how old the picture A shows is (B's screen draws its own time
//              into every picture), sampled every 50 ms: median / max during, median after; on
//              the outage and stall links, the age 2 s after the path came back instead
//   silence    the longest time A heard nothing from B (no frame, no file bytes) while the
//              download waited, the cut's own time left out; 5 s or more: a deaf direction
//   survived   at the end a picture at A at most 2 s old, a last key from A reached B, B's frames or
//              bytes reached A after the impairment, and the session still connected; one a
//              service ended with a reason ("The connection stalled: ...", "The partner stopped
//              sending: ...") was noticed, not survived, and the bench says who noticed and when
//   drops      packets the bottleneck's full queue dropped toward A and toward B, and datagrams
//              the kernel dropped at a full UDP receive buffer of A's and of B's service
// Per link: the median and the worst run of each figure, and the goal beside it, met or not (met:
// every run meets it).
//
//   impaired_session_bench [--link NAME] [--runs N] [--load] [--counters]
//     --load       one busy child process per processor for the whole bench, as while CI builds
//     --counters   per run, SCTP's figures from both services' stats lines (cwnd, srtt,
//                  retransmissions after a timeout and fast retransmits)
//   (needs root: it makes namespaces and TUN devices)
//
// IMPAIRED_SESSION_BENCH_LOGS=<folder> keeps both services' logs of each run there, in
// <link>/run-<n>/a.log and b.log.
#include <QCoreApplication>
#include <QProcess>
#include <QString>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iomanip>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "shared/IpcMessage.h"
#include "shared/SharedFrameHeader.h"
#include "support/BenchFigures.h"
#include "support/BusyLoad.h"
#include "support/ImpairedTunPath.h"
#include "support/KeyProbe.h"
#include "support/LinkImpairment.h"
#include "support/LoopbackBridge.h"
#include "support/NetworkNamespace.h"
#include "support/PipeDriver.h"
#include "support/ReactingWindow.h"
#include "support/RemoteSessionRig.h"
#include "support/RunningBackend.h"
#include "support/SectionReader.h"
#include "support/SessionRunReport.h"
#include "support/SilenceWatch.h"
#include "support/StampedScreen.h"
#include "support/TcpAnchor.h"
#include "support/TempInstanceRoot.h"
#include "support/TransportCounters.h"
#include "support/UdpDrops.h"
#include "support/ViewerWatch.h"
#include "support/WaitUntil.h"
#include "support/XvfbDisplay.h"

// Last: Xlib's macros clash with Qt headers.
#include <X11/Xlib.h>

using namespace veltrix;
using namespace veltrix::bench;
using namespace std::chrono_literals;
using test::LinkImpairment;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Addresses of the benchmarking range, inside the namespaces only.
constexpr char kAddressA[] = "198.18.0.1";
constexpr char kAddressB[] = "198.18.0.2";
constexpr std::uint64_t kSeed = 42;
constexpr qint64 kFileBytes = 50'000'000;
constexpr auto kTcpWindow = 4s;
constexpr auto kDownloadWindow = 30s;
constexpr auto kAfterWindow = 5s;
constexpr auto kKeyInterval = 250ms;
constexpr auto kAgeInterval = 50ms;
constexpr auto kCutStart = 1s;
constexpr auto kAgeAfterCut = 2s;
constexpr auto kFreshPicture = 2000.0;  // ms: the oldest picture at the end of a run that survived
constexpr int kKeyCode = 0x41;  // the A key, by Windows virtual-key code
constexpr std::uint64_t kGigabit = 1'000'000'000;
constexpr std::uint64_t k100Megabit = 100'000'000;
constexpr std::size_t kQueuePackets = 1000;
// What the services' logs say when their watchdog ends a stalled session, and when it warns first.
const std::vector<std::string> kEndedMarkers = {"The connection stalled", "The partner stopped sending",
                                                "sending has stopped"};
const std::vector<std::string> kWarnedMarkers = {"Nothing from the partner for", "Nothing sent to the partner has left"};

struct Link {
    const char* name;
    LinkImpairment each;  // both directions alike
    std::chrono::milliseconds cut{0};  // 1 s into the download, for this long, nothing crosses:
    bool towardAOnly = false;         // ... from B to A only (A's packets still reach B)
    double ratioGoal = -1;             // download against TCP, at least
    double ageGoalMs = -1;             // the picture's median age during the download, at most

    LinkGoals goals() const { return {name, cut.count() > 0, ratioGoal, ageGoalMs}; }
};

LinkImpairment delay(int ms, int jitterMs = 0, bool reorder = false, double loss = 0) {
    LinkImpairment link;
    link.delay = std::chrono::milliseconds(ms);
    link.jitter = std::chrono::milliseconds(jitterMs);
    link.reorder = reorder;
    link.loss = loss;
    return link;
}

// A bottleneck as routers have one: a rate, and a queue of so many packets.
LinkImpairment behind(std::uint64_t bitsPerSecond, LinkImpairment link) {
    link.bitsPerSecond = bitsPerSecond;
    link.queuePackets = kQueuePackets;
    link.queueBytes = std::numeric_limits<std::size_t>::max();
    return link;
}

LinkImpairment rate(std::uint64_t bitsPerSecond, int ms) {
    LinkImpairment link = delay(ms);
    link.bitsPerSecond = bitsPerSecond;
    link.queueBytes = static_cast<std::size_t>(bitsPerSecond / 8 / 5);  // 200 ms of queue
    return link;
}

const std::vector<Link>& links() {
    static const std::vector<Link> all = {
        {"plain", behind(kGigabit, {}), 0ms, false, 0.5, 500},
        {"50 ms each way", behind(k100Megabit, delay(50)), 0ms, false, 0.5, 500},
        {"80 ms each way", behind(k100Megabit, delay(80)), 0ms, false, 0.5, 500},
        {"50 +-10 ms in order", behind(k100Megabit, delay(50, 10)), 0ms, false, 0.5},
        {"50 +-10 ms reordering", behind(k100Megabit, delay(50, 10, true)), 0ms, false, -1, 1500},
        {"5 Mbit/s, 20 ms", rate(5'000'000, 20), 0ms, false, -1, 500},
        {"50 ms + 1 % loss", behind(k100Megabit, delay(50, 0, false, 0.01)), 0ms, false, -1, 1500},
        {"80 ms + 5 % loss", behind(k100Megabit, delay(80, 0, false, 0.05)), 0ms, false, -1, 3000},
        {"10 s outage, 20 ms", behind(k100Megabit, delay(20)), 10s},
        {"10 s B->A stall, 20 ms", behind(k100Megabit, delay(20)), 10s, true},
    };
    return all;
}

using Run = SessionRun;

// Progress on stderr, so a slow link shows where its time goes.
void stage(const std::string& what) {
    static const auto start = Clock::now();
    std::fprintf(stderr, "    [%6.1f s] %s\n", millisecondsSince(start) / 1000, what.c_str());
}

// The file B serves: incompressible bytes.
void writeFile(const std::filesystem::path& path) {
    std::mt19937_64 random(kSeed);
    std::vector<std::uint64_t> block(1 << 16);
    std::ofstream file(path, std::ios::binary);
    for (qint64 written = 0; written < kFileBytes;) {
        for (auto& word : block) word = random();
        const auto size = std::min<qint64>(kFileBytes - written, qint64(block.size() * sizeof(std::uint64_t)));
        file.write(reinterpret_cast<const char*>(block.data()), size);
        written += size;
    }
}

// A key whose release is late on a slow path would repeat at B and count as presses nobody sent.
void keepKeysFromRepeating(const std::string& name) {
    if (Display* display = XOpenDisplay(name.c_str())) {
        XAutoRepeatOff(display);
        XCloseDisplay(display);
    }
}

// The bytes of a download not finished yet: its hidden part file beside the target.
std::uintmax_t partialBytes(const std::filesystem::path& target) {
    std::uintmax_t largest = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("." + target.filename().string() + ".") && name.ends_with(".part"))
            largest = std::max(largest, entry.file_size(error));
    }
    return largest;
}

// Points a device's peer-to-peer candidates at its namespace's address, and has its service log
// at debug level: the transport's per-second stats lines are what --counters reads.
void configure(const test::ServiceDevice& device, const std::string& address) {
    const auto file = device.root / "instance.ini";
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "localAddresses=127.0.0.1";
    if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), "localAddresses=" + address);
    std::ofstream(file) << text << "\n[log]\nlevel=debug\n";
}

std::vector<std::uint16_t> backendPorts(const test::RunningBackend& backend) {
    std::vector<std::uint16_t> ports;
    for (const quint16 port : {backend.apiPort(), backend.failoverPort(), backend.echoPort(), backend.downloadPort(),
                               backend.helpDeskPort(), backend.relayPort()})
        if (port != 0) ports.push_back(port);
    return ports;
}

// Everything one link's measurement runs on, made in order and torn down in reverse.
struct Testbed {
    explicit Testbed(const Link& link)
        : path(a, kAddressA, b, kAddressB, link.each, link.each, kSeed),
          xvfb({}, std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"),
          keys(xvfb.name(), kWidth - 420, kHeight - 300, 400, 280, 0x808080),
          screen(xvfb.name(), kWidth),
          rig(root.path(), {VELTRIX_SERVICE_PROGRAM, VELTRIX_PIPE_PROBE_PROGRAM, VELTRIX_CLIENT_PROGRAM}) {}

    // Up to a running session whose pictures arrive at A; the reason when not.
    std::string start(Run& row) {
        if (std::string failure = startNetwork(); !failure.empty()) return failure;
        if (!xvfb.isRunning() || !keys.ok() || !screen.ok()) return "no X display for B";
        keepKeysFromRepeating(xvfb.name());
        if (std::string failure = startDevices(); !failure.empty()) return failure;
        stage("devices online; TCP through the path");
        row.tcpCubic = tcpThroughput(b, kAddressB, a, "cubic", kTcpWindow);
        row.tcpReno = tcpThroughput(b, kAddressB, a, "reno", kTcpWindow);
        stage("TCP cubic " + std::to_string(row.tcpCubic) + " MB/s, Reno " + std::to_string(row.tcpReno) +
              " MB/s; the path forwarded " + std::to_string(path.forwarded()) + " packets, dropped " +
              std::to_string(path.dropped()) + ", " + std::to_string(path.queueDropsTowardA()) +
              " of them at the full queue toward A");
        return startSession();
    }

    std::string startNetwork() {
        if (!a.ok() || !b.ok()) return "no namespace: " + a.error() + b.error();
        if (!path.ok()) return "no path: " + path.error();
        // TCP's buffers may grow as far as a long path needs (the defaults hold it to about 3 MB
        // in flight), so the anchor is what TCP can do, not what its defaults allow.
        for (const NetworkNamespace* space : {&a, &b}) {
            if (!space->setSetting("ipv4/tcp_rmem", "4096 131072 67108864") ||
                !space->setSetting("ipv4/tcp_wmem", "4096 16384 67108864"))
                return "the namespace's TCP buffers cannot be set";
        }
        return {};
    }

    // The backend, its bridges and both services, each device in its namespace.
    std::string startDevices() {
        configure(rig.viewer, kAddressA);
        configure(rig.target, kAddressB);
        const int spaceA = a.fd(), spaceB = b.fd();
        rig.viewer.inChild = [spaceA] { enterNetworkNamespace(spaceA); };
        rig.target.inChild = [spaceB] { enterNetworkNamespace(spaceB); };
        rig.targetAsService = false;
        std::string failure;
        if (!rig.startBackend(failure)) return failure;
        bridgeA.emplace(a, backendPorts(rig.backend()));
        bridgeB.emplace(b, backendPorts(rig.backend()));
        if (!bridgeA->ok() || !bridgeB->ok()) return "no bridge to the backend: " + bridgeA->error() + bridgeB->error();
        if (!rig.startServices(failure)) return failure;
        return {};
    }

    // B's agent, A's CONNECT, and the driver on A's pipe once B's screen arrives.
    std::string startSession() {
        rig.giveTargetItsSession(xvfb.name(), true);
        if (std::string failure = startAgent(); !failure.empty()) return failure;
        rig.connect();
        if (!test::waitUntil([&] { return rig.viewerSessionState() == "Connected"; }, 60s))
            return "no session in 60 s";
        if (!viewer.open() && !test::waitUntil([&] { return viewer.open(); }, 20s)) return "A's frame section is missing";
        if (!test::waitUntil([&] { return ViewerWatch(viewer.section, kAgeInterval).pictureAge().has_value(); }, 30s))
            return "B's screen does not arrive at A";
        if (!driver.start(rig.viewerClientProgram(), rig.viewer)) return "A's pipe does not take the driver";
        return {};
    }

    // B in console mode: its agent is the real client without a window, started as its user would
    // start it, on B's display and in B's namespace.
    std::string startAgent() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VELTRIX_ROOT", QString::fromStdString(rig.target.root.string()));
        environment.insert("DISPLAY", QString::fromStdString(xvfb.name()));
        environment.remove("VELTRIX_SERVICE_MANAGER");
        agent.setProcessEnvironment(environment);
        agent.setChildProcessModifier(rig.target.inChild);
        const std::size_t logBefore = rig.target.log().size();
        agent.start(QString::fromStdString(rig.targetClientProgram().string()), {"--headless"});
        const auto connected = [&] { return rig.target.log().find("Agent connected to pipe", logBefore) != std::string::npos; };
        if (!test::waitUntil(connected, 20s)) return "B's agent did not take B's pipe\n" + rig.target.log();
        return {};
    }

    struct ViewerSection {
        explicit ViewerSection(const std::filesystem::path& instance) : instance(instance) {}
        bool open() { return section.open(instance, kFrameSectionName); }
        std::filesystem::path instance;
        SectionReader section;
    };

    ~Testbed() {
        rig.stopServices();
        agent.terminate();
        if (!agent.waitForFinished(5000)) agent.kill();
        agent.waitForFinished(1000);
    }

    NetworkNamespace a, b;
    ImpairedTunPath path;
    test::XvfbDisplay xvfb;
    ReactingWindow keys;
    StampedScreen screen;
    test::TempInstanceRoot root;
    test::RemoteSessionRig rig;
    std::optional<LoopbackBridge> bridgeA, bridgeB;
    QProcess agent;  // B's
    ViewerSection viewer{rig.viewer.root};
    PipeDriver driver;
};

// A link's name as a folder's.
std::string folderName(const std::string& name) {
    std::string folder = name;
    for (char& c : folder)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return folder;
}

// Both services' logs of a run, into the folder IMPAIRED_SESSION_BENCH_LOGS names (if it does).
void keepLogs(const Link& link, int run, const test::RemoteSessionRig& rig) {
    const char* folder = std::getenv("IMPAIRED_SESSION_BENCH_LOGS");
    if (!folder || !*folder) return;
    const auto runFolder = std::filesystem::path(folder) / folderName(link.name) / ("run-" + std::to_string(run));
    std::filesystem::create_directories(runFolder);
    std::ofstream(runFolder / "a.log") << rig.viewer.log();
    std::ofstream(runFolder / "b.log") << rig.target.log() << rig.target.agentLogs();
}

// The first line of `log` that holds one of `markers`, with the seconds from `since` to its time
// stamp ("[2026-01-02 03:04:05.678] [level] [thread] text") and its text; nothing when none does.
std::optional<std::pair<double, std::string>> firstLineWith(const std::string& log, const std::vector<std::string>& markers,
                                                            std::chrono::system_clock::time_point since) {
    std::istringstream text(log);
    for (std::string line; std::getline(text, line);) {
        const bool found = std::any_of(markers.begin(), markers.end(),
                                       [&](const std::string& marker) { return line.find(marker) != std::string::npos; });
        if (!found || line.size() < 26) continue;
        std::tm stamp{};
        std::istringstream head(line.substr(1, 19));
        head >> std::get_time(&stamp, "%Y-%m-%d %H:%M:%S");
        stamp.tm_isdst = -1;
        const auto at = std::chrono::system_clock::from_time_t(std::mktime(&stamp)) +
                        std::chrono::milliseconds(std::atoi(line.substr(21, 3).c_str()));
        std::size_t textAt = 0;
        for (int field = 0; field < 3 && textAt != std::string::npos; ++field) {
            textAt = line.find("] ", textAt);
            if (textAt != std::string::npos) textAt += 2;
        }
        return std::pair{std::chrono::duration<double>(at - since).count(), line.substr(std::min(textAt, line.size()))};
    }
    return std::nullopt;
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", value);
    return text;
}

// Where `log` first says `markers`, for the report: "A at 12.3 s: ...; ".
std::string firstSaid(const char* who, const std::string& log, const std::vector<std::string>& markers,
                      std::chrono::system_clock::time_point since) {
    const auto line = firstLineWith(log, markers, since);
    return line ? std::string(who) + " at " + seconds(line->first) + ": " + line->second + "; " : std::string();
}

// Who gave the session up, when (from the download's start) and why; empty when nobody did.
std::string whoEnded(const Testbed& bed, std::chrono::system_clock::time_point wallStart, Clock::time_point start) {
    std::string ended;
    if (bed.driver.errorAt)
        ended += "A's pipe at " + seconds(std::chrono::duration<double>(*bed.driver.errorAt - start).count()) + ": \"" +
                 bed.driver.error + "\"; ";
    ended += firstSaid("A", bed.rig.viewer.log(), kEndedMarkers, wallStart);
    ended += firstSaid("B", bed.rig.target.log(), kEndedMarkers, wallStart);
    return ended;
}

// The watchdog's first warnings on either side: the session saw the silence, without ending it.
std::string whoWarned(const Testbed& bed, std::chrono::system_clock::time_point wallStart) {
    return firstSaid("A", bed.rig.viewer.log(), kWarnedMarkers, wallStart) +
           firstSaid("B", bed.rig.target.log(), kWarnedMarkers, wallStart);
}

void measure(const Link& link, int runNumber, Run& run) {
    Testbed bed(link);
    run.failure = bed.start(run);
    if (!run.failure.empty()) {
        keepLogs(link, runNumber, bed.rig);
        return;
    }
    const std::filesystem::path served = bed.rig.target.root / "served.bin";
    writeFile(served);
    const std::filesystem::path received = bed.rig.viewer.root / "received.bin";
    ViewerWatch watch(bed.viewer.section, kAgeInterval);
    KeyProbe keys(bed.driver, bed.keys, kKeyInterval, kKeyCode);
    SilenceWatch silence;
    // The TCP anchor's drops are TCP's: the session's start after it.
    const auto queueDropsBefore = std::pair{bed.path.queueDropsTowardA(), bed.path.queueDropsTowardB()};
    keys.take(run.keysLost);
    watch.take();

    stage("download");
    const auto wallStart = std::chrono::system_clock::now();
    bed.driver.send(IpcMessage{{"type", "FILE_DOWNLOAD"}, {"remote_path", served.string()}, {"local_path", received.string()}});
    const auto start = Clock::now();
    const bool cuts = link.cut.count() > 0;
    const auto cutFrom = start + kCutStart;
    const auto cutTo = cutFrom + link.cut;
    if (cuts) {
        silence.cut(cutFrom, cutTo);
        if (!link.towardAOnly) keys.leaveOut(cutFrom, cutTo);
    }
    silence.heard(start);
    bool cutStarted = false;
    std::uintmax_t partSeen = 0;
    auto nextPartCheck = start;
    // The cut comes at its time whether the download still runs or not; A hears B when a frame
    // or file bytes arrive.
    const auto observe = [&] {
        if (cuts && !cutStarted && Clock::now() >= cutFrom) {
            link.towardAOnly ? bed.path.startOutageTowardA(link.cut) : bed.path.startOutage(link.cut);
            cutStarted = true;
        }
        if (cutStarted && run.ageAfterCut < 0 && Clock::now() >= cutTo + kAgeAfterCut)
            run.ageAfterCut = watch.pictureAge().value_or(-1);
        bool heard = watch.sample();
        const double percentBefore = bed.driver.percent;
        const bool completeBefore = bed.driver.complete;
        bed.driver.poll(2);
        heard = heard || bed.driver.percent > percentBefore || bed.driver.complete != completeBefore;
        if (Clock::now() >= nextPartCheck) {
            nextPartCheck = Clock::now() + 100ms;
            if (const auto part = partialBytes(received); part > partSeen) {
                partSeen = part;
                heard = true;
            }
        }
        if (heard) silence.heard(Clock::now());
        else if (!bed.driver.complete) silence.waiting(Clock::now());
    };
    while (!bed.driver.complete && bed.driver.fileError.empty() && Clock::now() - start < kDownloadWindow) {
        observe();
        keys.pressIfDue();
    }
    const double elapsed = millisecondsSince(start) / 1000;
    run.finished = bed.driver.complete;
    const double bytes = run.finished ? double(kFileBytes)
                                      : std::max(bed.driver.percent / 100 * double(kFileBytes), double(partialBytes(received)));
    run.download = bytes / 1e6 / elapsed;
    const auto during = watch.take();
    run.fpsDuring = during.fps;
    run.ageMedianDuring = during.ageMedian;
    run.ageMaxDuring = during.ageMax;
    stage("downloaded " + std::to_string(run.download) + " MB/s" + (bed.driver.fileError.empty() ? "" : " " + bed.driver.fileError));

    // After it: the same screen, nothing else on the path; a cut that has not ended yet is
    // waited for. An unfinished download still waits, so silence still counts.
    const auto afterStart = Clock::now();
    while (Clock::now() - afterStart < kAfterWindow || (cuts && Clock::now() < cutTo + kAgeAfterCut + 1s)) observe();
    const auto after = watch.take();
    run.fpsAfter = run.finished ? after.fps : -1;
    run.ageMedianAfter = run.finished ? after.ageMedian : -1;
    run.longestSilence = silence.longestSeconds();
    keys.settle(5s);
    const auto waits = keys.take(run.keysLost);
    run.keyMedian = percentile(waits, 0.5);
    run.keyMax = percentile(waits, 1.0);

    // Still there: a fresh picture, one more key press gets through, B was heard after the
    // impairment, and nobody gave the session up.
    keys.pressIfDue();
    keys.settle(10s);
    int lastLost = 0;
    keys.take(lastLost);
    bed.driver.send(IpcMessage{{"type", "GET_STATE"}});
    bed.driver.sessionState.clear();
    test::waitUntil([&] { return bed.driver.poll(10), !bed.driver.sessionState.empty(); }, 3s);
    run.ageAtEnd = watch.pictureAge().value_or(-1);
    run.noticed = whoEnded(bed, wallStart, start);
    run.warned = whoWarned(bed, wallStart);
    const bool heardAfter = silence.lastHeard() > (cuts ? cutTo : afterStart);
    if (run.ageAtEnd < 0 || run.ageAtEnd > kFreshPicture) run.notSurvived += "picture at the end " + seconds(run.ageAtEnd / 1000) + " old; ";
    if (lastLost > 0) run.notSurvived += "the last key did not reach B; ";
    if (!heardAfter) run.notSurvived += "nothing from B after the impairment; ";
    if (bed.driver.sessionState != "Connected") run.notSurvived += "session " + bed.driver.sessionState + "; ";
    if (!run.noticed.empty()) run.notSurvived += "noticed; ";
    run.survived = run.notSurvived.empty();
    run.queueDropsTowardA = static_cast<long>(bed.path.queueDropsTowardA() - queueDropsBefore.first);
    run.queueDropsTowardB = static_cast<long>(bed.path.queueDropsTowardB() - queueDropsBefore.second);
    run.udpDropsA = udpReceiveDrops(static_cast<long>(bed.rig.viewer.service.processId()));
    run.udpDropsB = udpReceiveDrops(static_cast<long>(bed.rig.target.service.processId()));
    run.countersA = TransportCounters::fromLog(bed.rig.viewer.log());
    run.countersB = TransportCounters::fromLog(bed.rig.target.log());
    bed.driver.send(IpcMessage{{"type", "DISCONNECT"}});
    bed.driver.poll(200);
    keepLogs(link, runNumber, bed.rig);
}


struct Options {
    std::string link;
    int runs = 3;
    bool load = false;
    bool counters = false;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--link") == 0 && i + 1 < argc) options.link = argv[++i];
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) options.runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--load") == 0) options.load = true;
        else if (std::strcmp(argv[i], "--counters") == 0) options.counters = true;
        else return std::nullopt;
    }
    return options;
}

std::vector<const Link*> chosenLinks(const std::string& only) {
    std::vector<const Link*> chosen;
    for (const Link& link : links())
        if (only.empty() || link.name == only) chosen.push_back(&link);
    if (chosen.empty()) {
        for (const Link& link : links())
            if (std::strstr(link.name, only.c_str())) chosen.push_back(&link);
    }
    return chosen;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: impaired_session_bench [--link NAME] [--runs N] [--load] [--counters]\n");
        return 2;
    }
    if (geteuid() != 0) {
        std::printf("impaired_session_bench: needs root (it makes network namespaces and TUN devices); not run\n");
        return 0;
    }
    const std::vector<const Link*> chosen = chosenLinks(options->link);
    if (chosen.empty()) {
        std::fprintf(stderr, "impaired_session_bench: no link named '%s'; links:", options->link.c_str());
        for (const Link& link : links()) std::fprintf(stderr, " '%s'", link.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    // Before any thread starts: the children only spin.
    std::optional<BusyLoad> load;
    if (options->load) load.emplace(std::max(1u, std::thread::hardware_concurrency()));
    XInitThreads();
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    std::printf("impaired_session_bench: a session between two network namespaces through an impaired path of our own, "
                "%d run(s) a link%s (load %s); * = download not finished in %lld s\n",
                options->runs, load ? ", every processor kept busy" : "", loadAverage().c_str(),
                static_cast<long long>(kDownloadWindow.count()));
    std::vector<std::pair<LinkGoals, std::vector<Run>>> results;
    std::vector<GoalVerdict> verdicts;
    for (const Link* link : chosen) {
        std::vector<Run> runs(static_cast<std::size_t>(options->runs));
        for (int i = 0; i < options->runs; ++i) {
            stage(std::string(link->name) + ", run " + std::to_string(i + 1));
            measure(*link, i + 1, runs[static_cast<std::size_t>(i)]);
            printRun(link->goals(), i + 1, runs[static_cast<std::size_t>(i)], options->counters);
        }
        const auto linkVerdicts = printLink(link->goals(), runs);
        verdicts.insert(verdicts.end(), linkVerdicts.begin(), linkVerdicts.end());
        results.emplace_back(link->goals(), std::move(runs));
    }
    printTable(results);
    printGoals(verdicts);
    std::printf("(load at the end %s)\n", loadAverage().c_str());
    return 0;
}
