// A paste of files from the viewer, as its client runs it (make the staging folder, upload the
// files one after the other, each once the previous one is complete, then announce them), between
// two session managers through the local backend, peer to peer and over the relay.
#include <gtest/gtest.h>

#include <QTimer>

#include <filesystem>
#include <iostream>
#include <memory>

#include "FileTransferTestSupport.h"
#include "core/FileTransferService.h"
#include "core/SessionTestDevice.h"
#include "support/ImpairedP2PPair.h"
#include "support/LogCapture.h"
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

TransportFactory throughPath(std::uint16_t pathPort) {
    TransportFactory factory;
    factory.createP2P = [pathPort]() -> IP2PTransport* { return new PeerToPeerThroughPath(pathPort); };
    factory.createRelay = []() -> IRelayTransport* { return new RelayTransport; };
    return factory;
}

class PasteOrderTest : public ::testing::TestWithParam<bool> {
protected:
    test::TempInstanceRoot root;
    test::LogCapture log;
    test::RunningBackend backend{{"--no-turn"}};
    std::unique_ptr<test::SessionTestDevice> master;
    std::unique_ptr<test::SessionTestDevice> target;
    // Peer to peer, the Master's link: 40 Mbit/s with a queue of a few milliseconds, so the file's
    // chunks wait in the Master's queue while it sends.
    std::unique_ptr<test::ImpairedUdpRelay> path;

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
TEST_P(PasteOrderTest, ThePartnerLearnsOfAPastedFileOnlyOnceAllItsBytesAreThere) {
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

INSTANTIATE_TEST_SUITE_P(BothTransports, PasteOrderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OverTheRelay" : "PeerToPeerOnASlowPath");
                         });

}  // namespace
}  // namespace veltrix
