// A whole session on a real network path: device A (viewer) and device B (target) each run in a
// network namespace of the bench's own, joined only through a path of our own that behaves like
// the internet (ImpairedTunPath: delay, jitter with and without reordering, seeded loss, a rate
// with a bounded queue, outages). The real programs run: both services in console mode, the real
// client as B's agent (without a window) on a private X display, and A driven through its pipe by
// the pipe stand-in. The private local backend stays on this machine's loopback and each
// namespace reaches it through a bridge (LoopbackBridge); no TURN: the path carries the session.
//
// Per link, in one run on fresh namespaces and programs:
//   TCP        plain TCP from B to A through the same path for 4 s (cubic, then Reno): the anchor
//   download   A downloads a 50 MB file from B (at most 30 s): MB/s and its ratio to TCP (the
//              better of the two streams: one unlucky start does not make the session look good)
//   key wait   a key press sent through A's pipe every 250 ms during the download, until B's X
//              server has it (median / max; one that never arrived counts as lost)
//   fps, age   frames into A's decoded-frame section per second during the download and in the
//              5 s after it, and how old the picture A shows is (B's screen draws its own time
//              into every picture), sampled every 50 ms: median / max during, median after
//   survived   A's session still connected at the end, and a last key press got through
// The outage link cuts the path for 10 s, 1 s into the download, and gives the picture's age 2 s
// after the path came back in place of the age after.
//
//   impaired_session_bench [--link NAME]    (needs root: it makes namespaces and TUN devices)
#include <QCoreApplication>
#include <QProcess>
#include <QString>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "shared/IpcMessage.h"
#include "shared/SharedFrameHeader.h"
#include "support/BenchFigures.h"
#include "support/ImpairedTunPath.h"
#include "support/LinkImpairment.h"
#include "support/LoopbackBridge.h"
#include "support/NetworkNamespace.h"
#include "support/ReactingWindow.h"
#include "support/RemoteSessionRig.h"
#include "support/RunningBackend.h"
#include "support/SectionReader.h"
#include "support/StampedScreen.h"
#include "support/TcpAnchor.h"
#include "support/TempInstanceRoot.h"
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
constexpr auto kOutageStart = 1s;
constexpr auto kAgeAfterOutage = 2s;
constexpr int kKeyCode = 0x41;  // the A key, by Windows virtual-key code

struct Link {
    const char* name;
    LinkImpairment each;  // both directions alike
    std::chrono::milliseconds outage{0};
};

LinkImpairment delay(int ms, int jitterMs = 0, bool reorder = false, double loss = 0) {
    LinkImpairment link;
    link.delay = std::chrono::milliseconds(ms);
    link.jitter = std::chrono::milliseconds(jitterMs);
    link.reorder = reorder;
    link.loss = loss;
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
        {"plain", {}},
        {"50 ms each way", delay(50)},
        {"80 ms each way", delay(80)},
        {"50 +-10 ms in order", delay(50, 10)},
        {"50 +-10 ms reordering", delay(50, 10, true)},
        {"5 Mbit/s, 20 ms", rate(5'000'000, 20)},
        {"50 ms + 1 % loss", delay(50, 0, false, 0.01)},
        {"80 ms + 5 % loss", delay(80, 0, false, 0.05)},
        {"10 s outage, 20 ms", delay(20), 10s},
    };
    return all;
}

struct Row {
    std::string name;
    std::string failure;  // why the row has no figures
    double tcpCubic = -1, tcpReno = -1;
    double download = -1;
    bool finished = false;
    double keyMedian = -1, keyMax = -1;
    int keysLost = 0;
    double fpsDuring = -1, fpsAfter = -1;
    double ageMedianDuring = -1, ageMaxDuring = -1, ageMedianAfter = -1;
    double ageAfterOutage = -1;
    bool survived = false;
    bool outage = false;
    double tcp() const { return std::max(tcpCubic, tcpReno); }
    double ratio() const { return download >= 0 && tcp() > 0 ? download / tcp() : -1; }
};

// Progress on stderr, so a slow link shows where its time goes.
void stage(const std::string& what) {
    static const auto start = Clock::now();
    std::fprintf(stderr, "    [%6.1f s] %s\n", millisecondsSince(start) / 1000, what.c_str());
}

// A's pipe, held by the stand-in client for the whole measurement: messages go in as lines, what
// the service says comes back as lines.
class PipeDriver {
public:
    bool start(const std::filesystem::path& client, const test::ServiceDevice& device) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VELTRIX_ROOT", QString::fromStdString(device.root.string()));
        process_.setProcessEnvironment(environment);
        if (device.inChild) process_.setChildProcessModifier(device.inChild);
        process_.start(QString::fromStdString(client.string()), {"--stdin"});
        return process_.waitForStarted(5000) &&
               test::waitUntil([&] { return poll(), connected_; }, 10s);
    }
    ~PipeDriver() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(1000);
    }
    void send(const IpcMessage& message) {
        process_.write(QByteArray::fromStdString(message.dump() + "\n"));
        process_.waitForBytesWritten(100);
    }
    // Reads what arrived, waiting at most `waitMs` for something.
    void poll(int waitMs = 0) {
        if (waitMs > 0) process_.waitForReadyRead(waitMs);
        buffer_ += process_.readAllStandardOutput().toStdString();
        for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
            const std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (line == "connected") connected_ = true;
            if (line.empty() || line[0] != '{') continue;
            IpcMessage message = IpcMessage::parse(line, nullptr, false);
            if (!message.is_object()) continue;
            const std::string type = message.value("type", "");
            if (type == "STATE") sessionState = message.value("session_state", "");
            if (type == "FILE_DOWNLOAD_PROGRESS") percent = std::max(percent, message.value("percent", 0.0));
            if (type == "FILE_DOWNLOAD_COMPLETE") complete = true;
            if (type == "FILE_ERROR") error = message.dump();
        }
    }

    std::string sessionState;
    double percent = 0;
    bool complete = false;
    std::string error;

private:
    QProcess process_;
    std::string buffer_;
    bool connected_ = false;
};

IpcMessage keyEvent(int type) {
    return IpcMessage{{"type", "INPUT"}, {"event", {{"type", type}, {"vk_code", kKeyCode}}}};
}

// What A shows, read from its decoded-frame section: frames as they come and the picture's age.
class ViewerWatch {
public:
    explicit ViewerWatch(const SectionReader& section) : section_(section) {}

    // Counts new frames; every kAgeInterval, the age of the picture shown.
    void sample() {
        const std::uint64_t sequence = section_.sequence();
        if (sequence != lastSequence_) {
            frames_ += lastSequence_ == 0 ? 0 : static_cast<double>(sequence - lastSequence_);
            lastSequence_ = sequence;
        }
        if (Clock::now() < nextAge_) return;
        nextAge_ = Clock::now() + kAgeInterval;
        if (const auto age = pictureAge()) ages_.push_back(*age);
    }
    std::optional<double> pictureAge() const {
        std::vector<std::uint8_t> luma;
        const auto info = section_.topRows(StampedScreen::kStripRows, luma);
        if (!info) return std::nullopt;
        const double now = steadyMilliseconds(Clock::now());
        const auto drawn = StampedScreen::drawnAt(luma, info->strideY, now);
        if (!drawn) return std::nullopt;
        return now - *drawn;
    }
    // Figures since the last call, and a fresh start.
    struct Figures {
        double fps = -1, ageMedian = -1, ageMax = -1;
    };
    Figures take() {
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

private:
    const SectionReader& section_;
    std::uint64_t lastSequence_ = 0;
    double frames_ = 0;
    std::vector<double> ages_;
    Clock::time_point nextAge_ = Clock::now();
    Clock::time_point since_ = Clock::now();
};

// Key presses sent through A's pipe and the moments B's window had them.
class KeyProbe {
public:
    KeyProbe(PipeDriver& driver, const ReactingWindow& window) : driver_(driver), window_(window) {}

    void pressIfDue() {
        if (Clock::now() < next_) return;
        next_ = Clock::now() + kKeyInterval;
        sent_.push_back(steadyMilliseconds(Clock::now()));
        driver_.send(keyEvent(5));
        driver_.send(keyEvent(6));
    }
    // The waits of presses sent since the last call that arrived; the rest counted in `lost`.
    std::vector<double> take(int& lost) {
        std::vector<double> waits;
        for (std::size_t i = 0; i < sent_.size(); ++i) {
            const auto press = window_.press(seen_ + i);
            if (press && press->key) waits.push_back(press->serverMs - sent_[i]);
            else ++lost;
        }
        seen_ = window_.pressCount();
        sent_.clear();
        return waits;
    }
    // Waits until every press sent has arrived or `limit` passed.
    void settle(std::chrono::milliseconds limit) {
        test::waitUntil([&] { return window_.pressCount() >= seen_ + sent_.size(); }, limit);
    }

private:
    PipeDriver& driver_;
    const ReactingWindow& window_;
    std::vector<double> sent_;
    std::size_t seen_ = 0;
    Clock::time_point next_ = Clock::now();
};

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

// Points a device's peer-to-peer candidates at its namespace's address.
void useAddress(const test::ServiceDevice& device, const std::string& address) {
    const auto file = device.root / "instance.ini";
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "localAddresses=127.0.0.1";
    if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), "localAddresses=" + address);
    std::ofstream(file) << text;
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
    std::string start(Row& row) {
        if (std::string failure = startNetwork(); !failure.empty()) return failure;
        if (!xvfb.isRunning() || !keys.ok() || !screen.ok()) return "no X display for B";
        keepKeysFromRepeating(xvfb.name());
        if (std::string failure = startDevices(); !failure.empty()) return failure;
        stage("devices online; TCP through the path");
        row.tcpCubic = tcpThroughput(b, kAddressB, a, "cubic", kTcpWindow);
        row.tcpReno = tcpThroughput(b, kAddressB, a, "reno", kTcpWindow);
        stage("TCP cubic " + std::to_string(row.tcpCubic) + " MB/s, Reno " + std::to_string(row.tcpReno) +
              " MB/s; the path forwarded " + std::to_string(path.forwarded()) + " packets, dropped " +
              std::to_string(path.dropped()));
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
        useAddress(rig.viewer, kAddressA);
        useAddress(rig.target, kAddressB);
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
        if (!test::waitUntil([&] { return ViewerWatch(viewer.section).pictureAge().has_value(); }, 30s))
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

void measure(const Link& link, Row& row) {
    Testbed bed(link);
    row.failure = bed.start(row);
    if (!row.failure.empty()) return;
    const std::filesystem::path served = bed.rig.target.root / "served.bin";
    writeFile(served);
    const std::filesystem::path received = bed.rig.viewer.root / "received.bin";
    ViewerWatch watch(bed.viewer.section);
    KeyProbe keys(bed.driver, bed.keys);
    keys.take(row.keysLost);
    watch.take();

    stage("download");
    bed.driver.send(IpcMessage{{"type", "FILE_DOWNLOAD"}, {"remote_path", served.string()}, {"local_path", received.string()}});
    const auto start = Clock::now();
    const auto outageAt = start + kOutageStart;
    const auto outageEnd = outageAt + link.outage;
    bool outageStarted = false;
    // The outage comes at its time whether the download still runs or not.
    const auto outageTick = [&] {
        if (link.outage.count() > 0 && !outageStarted && Clock::now() >= outageAt) {
            bed.path.startOutage(link.outage);
            outageStarted = true;
        }
        if (outageStarted && row.ageAfterOutage < 0 && Clock::now() >= outageEnd + kAgeAfterOutage)
            row.ageAfterOutage = watch.pictureAge().value_or(-1);
    };
    while (!bed.driver.complete && bed.driver.error.empty() && Clock::now() - start < kDownloadWindow) {
        outageTick();
        keys.pressIfDue();
        watch.sample();
        bed.driver.poll(2);
    }
    const double seconds = millisecondsSince(start) / 1000;
    row.finished = bed.driver.complete;
    const double bytes = row.finished ? double(kFileBytes)
                                      : std::max(bed.driver.percent / 100 * double(kFileBytes), double(partialBytes(received)));
    row.download = bytes / 1e6 / seconds;
    const auto during = watch.take();
    row.fpsDuring = during.fps;
    row.ageMedianDuring = during.ageMedian;
    row.ageMaxDuring = during.ageMax;
    keys.settle(5s);
    const auto waits = keys.take(row.keysLost);
    row.keyMedian = percentile(waits, 0.5);
    row.keyMax = percentile(waits, 1.0);
    stage("downloaded " + std::to_string(row.download) + " MB/s" + (bed.driver.error.empty() ? "" : " " + bed.driver.error));

    // After it: the same screen, nothing else on the path; an outage that has not ended yet is
    // waited for.
    const auto afterStart = Clock::now();
    while (Clock::now() - afterStart < kAfterWindow ||
           (link.outage.count() > 0 && Clock::now() < outageEnd + kAgeAfterOutage + 1s)) {
        outageTick();
        watch.sample();
        bed.driver.poll(2);
    }
    const auto after = watch.take();
    row.fpsAfter = row.finished ? after.fps : -1;
    row.ageMedianAfter = row.finished ? after.ageMedian : -1;

    // Still there: connected, and one more key press gets through.
    keys.pressIfDue();
    keys.settle(10s);
    int lastLost = 0;
    keys.take(lastLost);
    bed.driver.send(IpcMessage{{"type", "GET_STATE"}});
    test::waitUntil([&] { return bed.driver.poll(10), !bed.driver.sessionState.empty(); }, 3s);
    row.survived = lastLost == 0 && bed.driver.sessionState == "Connected";
    bed.driver.send(IpcMessage{{"type", "DISCONNECT"}});
    bed.driver.poll(200);
}

std::string figure(double value, const char* format = "%.2f") {
    if (value < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void printHeader() {
    std::printf("%-22s | %7s | %7s | %8s | %5s | %15s | %11s | %15s | %9s | %s\n", "link", "cubic", "Reno", "download",
                "ratio", "key wait ms", "fps", "age during ms", "age after", "survived");
    std::printf("%-22s | %7s | %7s | %8s | %5s | %15s | %11s | %15s | %9s | %s\n", "", "MB/s", "MB/s", "MB/s",
                "/TCP", "median / max", "during/aft.", "median / max", "ms", "");
}

void printRow(const Row& row) {
    if (!row.failure.empty()) {
        // The first line in the table; the whole text (logs included) on stderr.
        std::fprintf(stderr, "%s\n", row.failure.c_str());
        std::printf("%-22s | %s\n", row.name.c_str(), row.failure.substr(0, row.failure.find('\n')).c_str());
        std::fflush(stdout);
        return;
    }
    const std::string keys = figure(row.keyMedian, "%.0f") + " / " + figure(row.keyMax, "%.0f") +
                             (row.keysLost ? " +" + std::to_string(row.keysLost) + " lost" : "");
    const std::string download = figure(row.download) + (row.finished ? "" : "*");
    const double ageAfter = row.ageAfterOutage >= 0 ? row.ageAfterOutage : row.ageMedianAfter;
    std::printf("%-22s | %7s | %7s | %8s | %5s | %15s | %5s/%5s | %7s/%7s | %9s | %s\n", row.name.c_str(),
                figure(row.tcpCubic).c_str(), figure(row.tcpReno).c_str(), download.c_str(), figure(row.ratio()).c_str(),
                keys.c_str(), figure(row.fpsDuring, "%.1f").c_str(), figure(row.fpsAfter, "%.1f").c_str(),
                figure(row.ageMedianDuring, "%.0f").c_str(), figure(row.ageMaxDuring, "%.0f").c_str(),
                figure(ageAfter, "%.0f").c_str(), row.survived ? "yes" : "NO");
    std::fflush(stdout);
}

const Row* rowNamed(const std::vector<Row>& rows, const char* name) {
    for (const Row& row : rows)
        if (row.name == name && row.failure.empty()) return &row;
    return nullptr;
}

void goal(const std::string& what, bool met) { std::printf("  %-86s %s\n", what.c_str(), met ? "met" : "NOT MET"); }

void printGoals(const std::vector<Row>& rows) {
    std::printf("\ngoals (figures of this run):\n");
    if (const Row* row = rowNamed(rows, "50 ms each way")) {
        goal("50 ms each way: download >= 0.5 of TCP through the same path (ratio " + figure(row->ratio()) + ")",
             row->ratio() >= 0.5);
        goal("50 ms each way: >= 15 fps during the download (" + figure(row->fpsDuring, "%.1f") + ")",
             row->fpsDuring >= 15);
    }
    for (const Row& row : rows) {
        // Keys sent into an outage wait for the path: that row has its own goal.
        if (!row.failure.empty() || !row.survived || row.outage) continue;
        goal(row.name + ": key press median <= 250 ms, max <= 1 s (" + figure(row.keyMedian, "%.0f") + " / " +
                 figure(row.keyMax, "%.0f") + " ms" + (row.keysLost ? ", some lost" : "") + ")",
             row.keyMedian >= 0 && row.keyMedian <= 250 && row.keyMax <= 1000 && row.keysLost == 0);
    }
    for (const auto& [name, limit] : {std::pair{"5 Mbit/s, 20 ms", 500.0}, std::pair{"50 ms each way", 500.0},
                                      std::pair{"50 ms + 1 % loss", 1500.0}}) {
        if (const Row* row = rowNamed(rows, name))
            goal(std::string(name) + ": picture age during the download, median <= " + figure(limit, "%.0f") +
                     " ms (" + figure(row->ageMedianDuring, "%.0f") + ")",
                 row->ageMedianDuring >= 0 && row->ageMedianDuring <= limit);
    }
    for (const Row& row : rows) {
        if (row.failure.empty() && row.outage)
            goal(row.name + ": picture age 2 s after the path came back <= 1 s (" + figure(row.ageAfterOutage, "%.0f") +
                     " ms)",
                 row.ageAfterOutage >= 0 && row.ageAfterOutage <= 1000);
    }
    for (const char* name : {"80 ms + 5 % loss", "10 s outage, 20 ms"}) {
        if (const Row* row = rowNamed(rows, name)) goal(std::string(name) + ": survived", row->survived);
    }
    if (const Row* row = rowNamed(rows, "50 ms + 1 % loss")) {
        std::printf("  50 ms + 1 %% loss: download %s MB/s against TCP Reno %s MB/s through the same path (ratio %s)\n",
                    figure(row->download).c_str(), figure(row->tcpReno).c_str(),
                    figure(row->tcpReno > 0 && row->download >= 0 ? row->download / row->tcpReno : -1).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    XInitThreads();
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--link") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: impaired_session_bench [--link NAME]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::printf("impaired_session_bench: needs root (it makes network namespaces and TUN devices); not run\n");
        return 0;
    }
    std::vector<const Link*> chosen;
    for (const Link& link : links())
        if (only.empty() || link.name == only) chosen.push_back(&link);
    if (chosen.empty()) {
        for (const Link& link : links())
            if (std::strstr(link.name, only.c_str())) chosen.push_back(&link);
    }
    if (chosen.empty()) {
        std::fprintf(stderr, "impaired_session_bench: no link named '%s'; links:", only.c_str());
        for (const Link& link : links()) std::fprintf(stderr, " '%s'", link.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::printf("impaired_session_bench: a session between two network namespaces through an impaired path of our own "
                "(load %s); * = download not finished in %lld s\n",
                loadAverage().c_str(), static_cast<long long>(kDownloadWindow.count()));
    printHeader();
    std::vector<Row> rows;
    for (const Link* link : chosen) {
        stage(link->name);
        Row row;
        row.name = link->name;
        row.outage = link->outage.count() > 0;
        measure(*link, row);
        printRow(row);
        rows.push_back(row);
    }
    printGoals(rows);
    return 0;
}
