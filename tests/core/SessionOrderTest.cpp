// The order of a session's messages as the partner sees it, between two session managers through
// the local backend: a paste of files from the viewer, as its client runs it (make the staging
// folder, upload the files one after the other, each once the previous one is complete, then
// announce them), peer to peer and over the relay; and the picture during a download.
#include <gtest/gtest.h>

#include <QTimer>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#include "FileTransferTestSupport.h"
#include "core/FileTransferService.h"
#include "core/SessionTestDevice.h"
#include "shared/SharedFrameBuffer.h"
#include "support/ImpairedP2PPair.h"
#include "support/RawAomStream.h"
#include "support/LogCapture.h"
#include "support/TcpProxy.h"
#include "support/TempInstanceRoot.h"
#include "transport/P2PTransport.h"
#include "transport/RelayTransport.h"
#include "transport/TransportFactory.h"

using namespace std::chrono_literals;

namespace veltrix {
namespace {

using test::waitUntil;
namespace fs = std::filesystem;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// A peer-to-peer transport whose datagrams all cross an impaired path: the partner's candidates
// are taken as the path's port facing this end.
class PeerToPeerThroughPath : public IP2PTransport {
public:
    explicit PeerToPeerThroughPath(std::uint16_t pathPort) : pathPort_(pathPort) {
        QObject::connect(&inner_, &ITransport::connected, this, &ITransport::connected);
        QObject::connect(&inner_, &ITransport::disconnected, this, &ITransport::disconnected);
        QObject::connect(&inner_, &ITransport::dataReceived, this, &ITransport::dataReceived);
        QObject::connect(&inner_, &ITransport::transportError, this, &ITransport::transportError);
        QObject::connect(&inner_, &IP2PTransport::localDescriptionReady, this, &IP2PTransport::localDescriptionReady);
        QObject::connect(&inner_, &IP2PTransport::localCandidateReady, this, &IP2PTransport::localCandidateReady);
    }
    bool connect(const QByteArray& host, std::uint16_t port) override { return inner_.connect(host, port); }
    void disconnect() override { inner_.disconnect(); }
    bool isConnected() const override { return inner_.isConnected(); }
    bool send(ChannelType channel, const std::uint8_t* data, std::uint64_t size) override {
        return inner_.send(channel, data, size);
    }
    bool sendBulk(ChannelType channel, const std::uint8_t* data, std::uint64_t size) override {
        return inner_.sendBulk(channel, data, size);
    }
    std::uint64_t bufferedAmount(ChannelType channel) const override { return inner_.bufferedAmount(channel); }
    void setTurnServerConfig(const TurnServerConfig& config) override { inner_.setTurnServerConfig(config); }
    void startAsOfferer() override { inner_.startAsOfferer(); }
    void startAsAnswerer() override { inner_.startAsAnswerer(); }
    void setRemoteDescription(const QString& sdp, const QString& type) override { inner_.setRemoteDescription(sdp, type); }
    void addRemoteCandidate(const QString& candidate, const QString& mid) override {
        inner_.addRemoteCandidate(test::throughRelay(candidate, pathPort_), mid);
    }

private:
    P2PTransport inner_;
    std::uint16_t pathPort_;
};

// A relay transport whose connection to the node goes through `proxyPort` instead.
class RelayThroughProxy : public RelayTransport {
public:
    explicit RelayThroughProxy(std::uint16_t proxyPort) : proxyPort_(proxyPort) {}
    bool connect(const QByteArray& host, std::uint16_t) override { return RelayTransport::connect(host, proxyPort_); }

private:
    std::uint16_t proxyPort_;
};

TransportFactory throughPath(std::uint16_t pathPort) {
    TransportFactory factory;
    factory.createP2P = [pathPort]() -> IP2PTransport* { return new PeerToPeerThroughPath(pathPort); };
    factory.createRelay = []() -> IRelayTransport* { return new RelayTransport; };
    return factory;
}

class SessionOrderTest : public ::testing::TestWithParam<bool> {
protected:
    test::TempInstanceRoot root;
    test::LogCapture log;
    test::RunningBackend backend{{"--no-turn"}};
    std::unique_ptr<test::SessionTestDevice> master;
    std::unique_ptr<test::SessionTestDevice> target;
    // Peer to peer, the Master's link: 40 Mbit/s with a queue of a few milliseconds, so the file's
    // chunks wait in the Master's queue while it sends.
    std::unique_ptr<test::ImpairedUdpRelay> path;
    // Runs once both devices are online, before the session starts.
    std::function<void()> onlineHook;

    void TearDown() override {
        if (!HasFailure()) return;
        for (const std::string& line : log.lines()) std::cerr << "  log: " << line << "\n";
    }

    QUrl apiUrl() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(backend.apiPort())); }

    void connect(bool relayOnly) {
        ASSERT_TRUE(backend.start()) << backend.output().toStdString();
        test::writeSessionInstanceConfig(root.path(), backend, relayOnly);
        master = std::make_unique<test::SessionTestDevice>(apiUrl());
        target = std::make_unique<test::SessionTestDevice>(apiUrl());
        ASSERT_TRUE(master->bringOnline("master", apiUrl()));
        ASSERT_TRUE(target->bringOnline("target", apiUrl()));
        target->acceptAutoAccepts();
        target->manager.setSessionPasswords(QString(), "pass-1");
        const auto p2pTimeout = relayOnly ? 800ms : 15s;
        master->manager.setP2PTimeout(p2pTimeout);
        target->manager.setP2PTimeout(p2pTimeout);
        if (onlineHook) onlineHook();
        if (!relayOnly) {
            test::LinkImpairment link;
            link.bitsPerSecond = 40'000'000;
            link.queueBytes = 250'000;
            path = std::make_unique<test::ImpairedUdpRelay>(link, link);
            master->manager.setTransportFactory(throughPath(path->portFacingA()));
            target->manager.setTransportFactory(throughPath(path->portFacingB()));
        }
        master->manager.initiateSession(target->clientId(), "pass-1");
        ASSERT_TRUE(waitUntil([&] {
            return master->state() == SessionState::Connected && target->state() == SessionState::Connected;
        }, 40s)) << "master " << int(master->state()) << ", target " << int(target->state());
        ASSERT_EQ(master->manager.transportMethod(), relayOnly ? "relay" : "p2p");
    }
};

// The partner learns of a pasted file only once all of its bytes are there: the announcement
// never overtakes the files' data, and an upload is complete only once it has left.
TEST_P(SessionOrderTest, ThePartnerLearnsOfAPastedFileOnlyOnceAllItsBytesAreThere) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (the transfers run as the user nobody)";
    const test::TransferFolders folders(root.path());
    ASSERT_NO_FATAL_FAILURE(connect(GetParam()));
    const QList<QPair<QString, std::size_t>> pasted{{"big.bin", 16u << 20}, {"small.bin", 100000}};
    QStringList paths;
    for (const auto& [name, size] : pasted) {
        test::writeFile(folders.saved / name.toStdString(), test::patternBytes(size));
        paths << q(folders.saved / name.toStdString());
    }
    const fs::path staging = folders.served / "paste";

    // What the partner finds at the announcement.
    QStringList found;
    QObject::connect(&target->manager, &SessionManager::clipboardFilesReceived,
                     [&](const QString& stagingRoot, const QStringList& names) {
                         for (const QString& name : names) {
                             std::error_code error;
                             const auto size = fs::file_size(fs::path(stagingRoot.toStdString()) / name.toStdString(), error);
                             found << name + ": " + (error ? QString("missing") : QString::number(size));
                         }
                     });

    FileTransferService* files = master->manager.fileTransferService();
    ASSERT_NE(files, nullptr);
    test::TransferRecord record;
    record.attach(*files);
    files->requestCreateDirectory(q(staging));
    int next = 0;
    const auto uploadNext = [&] {
        const QString name = pasted[next].first;
        files->sendFile(paths[next++], q(staging / name.toStdString()));
    };
    // The client hears of each completed upload through the pipe, so it acts after the send returns.
    QObject::connect(files, &FileTransferService::fileUploadComplete, &record.context, [&] {
        QTimer::singleShot(0, &record.context, [&] {
            if (next < pasted.size()) return uploadNext();
            master->manager.sendClipboardFiles(paths, q(staging));
        });
    });
    uploadNext();
    ASSERT_TRUE(waitUntil([&] { return !found.isEmpty() || !record.errors.isEmpty(); }, 60s));
    EXPECT_TRUE(record.errors.isEmpty()) << record.errors.join("; ").toStdString();
    QStringList expected;
    for (const auto& [name, size] : pasted) expected << name + ": " + QString::number(size);
    EXPECT_EQ(found.join("; ").toStdString(), expected.join("; ").toStdString());
}

struct Pictures {
    int written = 0;
    std::size_t delivered = 0;
};

// Writes a stream of frames into the Target's capture section every 10 ms, as an agent would (a
// key frame first and whenever the Target asks for one, each frame built on the one before), up
// to `count` frames or until `stop` holds, with `start` run once the first is due: how many were
// written, and how many pictures the Master decoded meanwhile (and within a second after). The
// Target serves a download inside the event loop of its send, so the agent runs in that loop.
template <typename Start, typename Stop>
Pictures picturesDelivered(test::SessionTestDevice& master, test::SessionTestDevice& target, int count, Start start,
                           Stop stop) {
    const auto packets = test::encodeUniformStream({64, 64}, 30, 90, 128, 128);
    SharedFrameBuffer* section = target.manager.captureSection();
    Pictures pictures;
    if (packets.empty() || !section) return pictures;
    const std::size_t before = master.frames.size();
    std::size_t next = 0;
    QObject asked;
    QObject::connect(&target.manager, &SessionManager::keyFrameRequested, &asked, [&] { next = 0; });
    QTimer agent;
    QObject::connect(&agent, &QTimer::timeout, [&] {
        if (pictures.written >= count || stop()) return;
        ++pictures.written;
        if (next == packets.size()) next = 0;
        const auto& packet = packets[next];
        section->writeEncodedFrame(64, 64, 0, next == 0, packet.data(), packet.size());
        ++next;
    });
    agent.start(10);
    start();
    waitUntil([&] { return pictures.written >= count || stop(); }, 60s);
    agent.stop();
    test::runEventsFor(1s);
    pictures.delivered = master.frames.size() - before;
    return pictures;
}

// Over the relay a download shares the one stream with the picture, and the picture keeps
// coming: the file's bytes are no video backlog, and the frames take turns with its chunks
// instead of waiting behind all of them. At least half the share of pictures that arrive
// without a download arrive during one. The Target's link to the node carries 10 MB/s, so the
// file sender's bytes back up on its side as on a real path.
TEST_F(SessionOrderTest, OverTheRelayThePictureKeepsComingDuringADownload) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (the transfers run as the user nobody)";
    const test::TransferFolders folders(root.path());
    std::unique_ptr<test::TcpProxy> link;
    onlineHook = [&] {
        link = std::make_unique<test::TcpProxy>(backend.relayPort());
        link->setRate(10'000'000);
        TransportFactory factory = TransportFactory::standard();
        factory.createRelay = [port = link->port()]() -> IRelayTransport* { return new RelayThroughProxy(port); };
        target->manager.setTransportFactory(std::move(factory));
    };
    ASSERT_NO_FATAL_FAILURE(connect(true));
    constexpr int kFrames = 120;
    const Pictures alone = picturesDelivered(*master, *target, kFrames, [] {}, [] { return false; });
    ASSERT_GT(alone.delivered, std::size_t(kFrames / 2)) << "without a download";

    test::writeFile(folders.served / "large.bin", test::patternBytes(100u << 20));
    FileTransferService* files = master->manager.fileTransferService();
    ASSERT_NE(files, nullptr);
    test::TransferRecord record;
    record.attach(*files);
    const auto download = [&] { files->requestDownload(q(folders.served / "large.bin"), q(folders.saved / "large.bin")); };
    const auto downloadEnded = [&] { return !record.downloadsComplete.isEmpty() || !record.errors.isEmpty(); };
    const Pictures during = picturesDelivered(*master, *target, kFrames, download, downloadEnded);
    ASSERT_TRUE(waitUntil(downloadEnded, 60s));
    EXPECT_TRUE(record.errors.isEmpty()) << record.errors.join("; ").toStdString();
    ASSERT_GE(during.written, 20) << "the download was over too soon to tell";
    const double shareAlone = double(alone.delivered) / alone.written;
    const double shareDuring = double(during.delivered) / during.written;
    EXPECT_GE(shareDuring, shareAlone / 2) << during.delivered << " of " << during.written
                                           << " pictures during the download, " << alone.delivered << " of "
                                           << alone.written << " without";
    std::cerr << "pictures: " << alone.delivered << " of " << alone.written << " without a download, "
              << during.delivered << " of " << during.written << " during one\n";
}

INSTANTIATE_TEST_SUITE_P(BothTransports, SessionOrderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OverTheRelay" : "PeerToPeerOnASlowPath");
                         });

}  // namespace
}  // namespace veltrix
