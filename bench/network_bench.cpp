// Peer to peer across links that behave like the internet: two P2PTransports on loopback with every
// datagram between them (ICE's checks and consent, DTLS, SCTP) crossing an impaired path of this
// process (ImpairedUdpRelay): one-way delay, jitter with and without reordering, random loss, a
// bottleneck's rate, outages, in both directions. Per link it prints:
//   connect    from the start of both ends until both channels are open
//   1 MiB, 64 KiB   bulk MB/s on the video channel, paced on bufferedAmount as the benchmarks pace
//   ctl wait   median and worst wait of a 1 KiB control message sent every 250 ms while 64 KiB file
//              chunks run on the control channel, paced as a session paces file data
//   fps, age   video frames (24 KiB at 30 fps on the video channel, sent or dropped as the Target
//              does) received per second while such a file transfer runs, and the oldest frame's
//              age on arrival, beyond the one-way delay, during it and in the 3 s after it
//   survived   whether both ends were still connected at the end and a last message got through
//   drops      datagrams the kernel dropped at a full UDP receive buffer of this process (both
//              transports and the path) during the two bulk runs: losses the path did not cause
// Outage links run a transfer into the outage and say whether the connection rode it out, and how
// long after the path came back the next message arrived.
//
//   network_bench [link-name-filter]
#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

#include "support/BenchFigures.h"
#include "support/ImpairedP2PPair.h"
#include "core/FileSendPacing.h"
#include "core/VideoBacklogGate.h"
#include "support/TempInstanceRoot.h"
#include "support/UdpDrops.h"
#include "transport/P2PTransport.h"

using namespace veltrix;
using namespace std::chrono_literals;
using test::LinkImpairment;
using test::waitUntil;

namespace {

// Bulk runs until this many bytes went out or the window closed, then waits for them to arrive.
constexpr qint64 kBulkBytes = qint64{192} << 20;
constexpr auto kBulkWindow = 8s;
constexpr std::uint64_t kBulkInFlight = 8u << 20;
// File transfer's chunk.
constexpr qsizetype kFileChunk = 64 << 10;
constexpr auto kFileWindow = 6s;
constexpr qsizetype kFrameSize = 24 << 10;
constexpr auto kFrameInterval = 33ms;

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

// What one end receives, by channel, with the steady time of each arrival.
struct Receiver {
    qint64 videoBytes = 0;
    qint64 controlBytes = 0;
    std::vector<std::pair<QByteArray, double>> stamped;  // small stamped messages and arrival (ms)
    bool collectStamped = false;

    void attach(P2PTransport& transport) {
        QObject::connect(&transport, &ITransport::dataReceived, [this](ChannelType channel, const QByteArray& data) {
            (channel == ChannelType::Video ? videoBytes : controlBytes) += data.size();
            if (collectStamped && data.size() <= kFrameSize && data.startsWith("STAMP"))
                stamped.emplace_back(data, bench::steadyMilliseconds(bench::Clock::now()));
        });
    }
};

QByteArray stampedMessage(qsizetype size, char channelMark) {
    QByteArray message(size, channelMark);
    const QByteArray head = "STAMP" + QByteArray(1, channelMark) + QByteArray::number(bench::steadyMilliseconds(bench::Clock::now()), 'f', 3) + ";";
    message.replace(0, head.size(), head);
    return message;
}

double stampOf(const QByteArray& message) { return message.mid(6, message.indexOf(';') - 6).toDouble(); }

// Progress on stderr, so a slow link shows where its time goes.
void stage(const char* what, double value = 0) {
    static const auto start = bench::Clock::now();
    std::fprintf(stderr, "    [%7.1f s] %s %.1f\n", std::chrono::duration<double>(bench::Clock::now() - start).count(), what, value);
}

bool send(P2PTransport& from, ChannelType channel, const QByteArray& data) {
    return from.send(channel, reinterpret_cast<const std::uint8_t*>(data.constData()), std::uint64_t(data.size()));
}

// MB/s of `size`-byte video messages from `from` that arrived within the window; -1 when the
// connection dropped. What is still under way when the window closes is not waited for.
double bulk(P2PTransport& from, const qint64& received, qsizetype size) {
    const QByteArray message(size, '\x42');
    const qint64 start = received;
    QElapsedTimer clock;
    clock.start();
    const auto window = std::chrono::milliseconds(kBulkWindow).count();
    while (clock.elapsed() < window) {
        waitUntil([&] {
            return !from.isConnected() || from.bufferedAmount(ChannelType::Video) < kBulkInFlight || clock.elapsed() >= window;
        }, kBulkWindow);
        if (!from.isConnected()) return -1;
        if (from.bufferedAmount(ChannelType::Video) < kBulkInFlight && !send(from, ChannelType::Video, message)) return -1;
    }
    return double(received - start) / (1 << 20) / (clock.nsecsElapsed() / 1e9);
}

// Runs 64 KiB file chunks on the control channel for kFileWindow, paced as a session's file
// transfer paces them (FileSendPacing, with waiting video counted as queued file data), calling
// `tick` between chunks and while it waits.
void fileTransfer(P2PTransport& from, const std::function<void()>& tick) {
    const QByteArray chunk(kFileChunk, '\x46');
    const auto queued = [&] { return from.bufferedAmount(ChannelType::Control) + from.bufferedAmount(ChannelType::Video); };
    FileSendPacing pacing;
    pacing.start(FileSendPacing::Clock::now());
    QElapsedTimer clock;
    clock.start();
    const auto window = std::chrono::milliseconds(kFileWindow).count();
    while (clock.elapsed() < window && from.isConnected()) {
        const std::uint64_t highWater = pacing.highWater(queued(), FileSendPacing::Clock::now());
        if (queued() > highWater)
            waitUntil([&] {
                tick();
                return queued() <= FileSendPacing::lowWater(highWater) || !from.isConnected() || clock.elapsed() > window;
            }, kFileWindow);
        if (from.sendBulk(ChannelType::Control, reinterpret_cast<const std::uint8_t*>(chunk.constData()), std::uint64_t(chunk.size())))
            pacing.sent(std::uint64_t(chunk.size()));
        tick();
        QCoreApplication::processEvents();
    }
}

struct ControlWait {
    double median = -1, worst = -1;
};

ControlWait controlWaitBehindFile(P2PTransport& from, Receiver& to) {
    to.stamped.clear();
    to.collectStamped = true;
    auto last = bench::Clock::now();
    int sentCount = 0;
    fileTransfer(from, [&] {
        if (bench::Clock::now() - last < 250ms) return;
        last = bench::Clock::now();
        send(from, ChannelType::Control, stampedMessage(1024, 'C'));
        ++sentCount;
    });
    waitUntil([&] { return int(to.stamped.size()) >= sentCount || !from.isConnected(); }, 30s);
    to.collectStamped = false;
    std::vector<double> waits;
    for (const auto& [message, arrival] : to.stamped) waits.push_back(arrival - stampOf(message));
    // Those still under way count with the 30 s waited for them.
    for (int i = int(waits.size()); i < sentCount; ++i) waits.push_back(30000);
    if (waits.empty()) return {};
    return {bench::percentile(waits, 0.5), bench::percentile(waits, 1.0)};
}

struct VideoFigures {
    double fps = -1;
    double worstAgeDuring = -1;
    double worstAgeAfter = -1;
};

VideoFigures videoDuringFile(P2PTransport& from, Receiver& to, double oneWayMs) {
    to.stamped.clear();
    to.collectStamped = true;
    auto nextFrame = bench::Clock::now();
    // The Target's rule (VideoBacklogGate); the agent answers a key-frame request with the next frame.
    VideoBacklogGate gate;
    bool keyFrameNext = false;
    auto sendDue = [&] {
        while (bench::Clock::now() >= nextFrame) {
            nextFrame += kFrameInterval;
            switch (gate.decide(from.bufferedAmount(ChannelType::Video), keyFrameNext, bench::Clock::now())) {
            case VideoBacklogGate::Decision::Send: {
                const bool keyFrame = keyFrameNext;
                keyFrameNext = false;
                if (send(from, ChannelType::Video, stampedMessage(kFrameSize, 'V')))
                    gate.sent(kFrameSize, keyFrame, bench::Clock::now());
                break;
            }
            case VideoBacklogGate::Decision::DropAndRequestKeyFrame:
                keyFrameNext = true;
                break;
            case VideoBacklogGate::Decision::Drop:
                break;
            }
        }
    };
    const double start = bench::steadyMilliseconds(bench::Clock::now());
    fileTransfer(from, sendDue);
    const double end = bench::steadyMilliseconds(bench::Clock::now());
    waitUntil([&] { sendDue(); return !from.isConnected(); }, 3s);
    waitUntil([] { return false; }, 500ms);
    to.collectStamped = false;
    VideoFigures figures;
    int during = 0;
    figures.worstAgeDuring = figures.worstAgeAfter = 0;
    for (const auto& [message, arrival] : to.stamped) {
        const double age = arrival - stampOf(message) - oneWayMs;
        if (arrival <= end) {
            ++during;
            figures.worstAgeDuring = std::max(figures.worstAgeDuring, age);
        } else {
            figures.worstAgeAfter = std::max(figures.worstAgeAfter, age);
        }
    }
    figures.fps = during / ((end - start) / 1000);
    return figures;
}

// A 1 KiB control message both ways; true when both arrive within `limit`.
bool stillCarries(P2PTransport& a, Receiver& ra, P2PTransport& b, Receiver& rb, std::chrono::milliseconds limit) {
    const qint64 beforeA = ra.controlBytes, beforeB = rb.controlBytes;
    const QByteArray ping(1024, 'P');
    if (!a.isConnected() || !b.isConnected() || !send(a, ChannelType::Control, ping) || !send(b, ChannelType::Control, ping))
        return false;
    return waitUntil([&] { return rb.controlBytes > beforeB && ra.controlBytes > beforeA; }, limit);
}

// A fresh pair joined through a fresh impaired path, for one measurement.
struct Pair {
    explicit Pair(const Link& link) : relay(link.each, link.each, 42) {
        ra.attach(a);
        rb.attach(b);
        for (P2PTransport* end : {&a, &b}) QObject::connect(end, &ITransport::disconnected, [this] { lost = true; });
        QElapsedTimer clock;
        clock.start();
        up = test::connectImpairedP2PPair(a, b, relay, 30s);
        connectSeconds = clock.nsecsElapsed() / 1e9;
    }
    // Both ends still connected, and a last message each way gets through.
    bool survived() { return up && !lost && stillCarries(a, ra, b, rb, 30s); }

    test::ImpairedUdpRelay relay;
    P2PTransport a, b;
    Receiver ra, rb;
    bool up = false;
    bool lost = false;
    double connectSeconds = -1;
};

void runOutage(const Link& link) {
    Pair pair(link);
    if (!pair.up) {
        std::printf("  %-26s  no connection in 30 s\n", link.name);
        return;
    }
    const QByteArray chunk(kFileChunk, 'O');
    pair.relay.startOutage(link.outage);
    const auto back = bench::Clock::now() + link.outage;
    // The sender keeps going into the outage, as a session does.
    waitUntil([&] {
        if (pair.b.isConnected() && pair.b.bufferedAmount(ChannelType::Video) < kBulkInFlight)
            send(pair.b, ChannelType::Video, chunk);
        return pair.lost;
    }, link.outage);
    double recovery = -1;
    if (!pair.lost) {
        const qint64 before = pair.rb.controlBytes;
        send(pair.a, ChannelType::Control, QByteArray(1024, 'R'));
        if (waitUntil([&] { return pair.lost || pair.rb.controlBytes > before; }, 60s) && !pair.lost)
            recovery = std::chrono::duration<double>(bench::Clock::now() - back).count();
    } else {
        recovery = -std::chrono::duration<double>(back - bench::Clock::now()).count();
    }
    const bool survived = pair.survived();
    std::printf("  %-26s %6.2f s   %s", link.name, pair.connectSeconds, survived ? "survived" : "LOST");
    if (survived)
        std::printf(", a control message arrived %.1f s after the path came back\n", recovery);
    else
        std::printf(" %.1f s into the outage\n", link.outage.count() / 1000.0 + recovery);
}

void runLink(const Link& link) {
    if (link.outage.count() > 0) return runOutage(link);
    const double oneWay = std::chrono::duration<double, std::milli>(link.each.delay).count();
    bool survived = true;
    double connect = -1, large = -1, small = -1;
    long drops = 0;
    ControlWait wait;
    VideoFigures video;
    {
        Pair pair(link);
        connect = pair.connectSeconds;
        if (pair.up) large = bulk(pair.a, pair.rb.videoBytes, 1 << 20);
        drops += bench::udpReceiveDrops();
        survived = survived && pair.survived();
        stage("1 MiB", large);
    }
    {
        Pair pair(link);
        if (pair.up) small = bulk(pair.a, pair.rb.videoBytes, 64 << 10);
        drops += bench::udpReceiveDrops();
        survived = survived && pair.survived();
        stage("64 KiB", small);
    }
    {
        Pair pair(link);
        if (pair.up) wait = controlWaitBehindFile(pair.a, pair.rb);
        survived = survived && pair.survived();
        stage("control wait", wait.median);
    }
    {
        Pair pair(link);
        if (pair.up) video = videoDuringFile(pair.b, pair.ra, oneWay);
        survived = survived && pair.survived();
        stage("video", video.fps);
    }
    std::printf("  %-26s %6.2f s %8.2f %8.2f %7.0f /%6.0f ms %6.1f %7.0f /%6.0f ms  %-8s %6ld\n", link.name, connect,
                large, small, wait.median, wait.worst, video.fps, video.worstAgeDuring, video.worstAgeAfter,
                survived ? "yes" : "NO", drops);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Keep the figures readable; NETWORK_BENCH_LOG=warn shows why a connection ended.
    spdlog::set_level(std::getenv("NETWORK_BENCH_LOG") ? spdlog::level::from_str(std::getenv("NETWORK_BENCH_LOG"))
                                                       : spdlog::level::err);
    const char* filter = argc > 1 ? argv[1] : nullptr;
    test::TempInstanceRoot root;
    std::ofstream(root.path() / "instance.ini") << "[stun]\nhost=\n[p2p]\nlocalAddresses=127.0.0.1\n";

    LinkImpairment none;
    const std::vector<Link> links = {
        {"none", none},
        {"50 ms each way", delay(50)},
        {"80 ms each way", delay(80)},
        {"50 ms +-10 ms in order", delay(50, 10)},
        {"50 ms +-10 ms reordering", delay(50, 10, true)},
        {"2 % loss", delay(0, 0, false, 0.02)},
        {"50 ms + 1 % loss", delay(50, 0, false, 0.01)},
        {"80 ms + 5 % loss", delay(80, 0, false, 0.05)},
        {"5 Mbit/s, 20 ms", rate(5'000'000, 20)},
        {"10 s outage, 20 ms", delay(20), 10s},
        {"40 s outage, 20 ms", delay(20), 40s},
    };
    std::printf("network_bench: peer to peer through an impaired path (load %s)\n", bench::loadAverage().c_str());
    std::printf("  %-26s %8s %8s %8s %18s %6s %17s  %-8s %6s\n", "link", "connect", "1 MiB", "64 KiB", "ctl wait med/max",
                "fps", "frame age dur/aft", "survived", "drops");
    for (const Link& link : links) {
        if (filter && !std::strstr(link.name, filter)) continue;
        runLink(link);
    }
    return 0;
}
