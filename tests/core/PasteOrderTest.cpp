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
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"

using namespace std::chrono_literals;

namespace veltrix {
namespace {

using test::waitUntil;
namespace fs = std::filesystem;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

class PasteOrderTest : public ::testing::TestWithParam<bool> {
protected:
    test::TempInstanceRoot root;
    test::LogCapture log;
    test::RunningBackend backend{{"--no-turn"}};
    std::unique_ptr<test::SessionTestDevice> master;
    std::unique_ptr<test::SessionTestDevice> target;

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
    EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(BothTransports, PasteOrderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OverTheRelay" : "PeerToPeer");
                         });

}  // namespace
}  // namespace veltrix
