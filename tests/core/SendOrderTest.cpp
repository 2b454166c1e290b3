// What may overtake what: every send path of the session queues where the send order's table puts
// it, and the partner receives each pair of classes in the table's order over both transports on a
// path that holds file data back.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "FileTransferTestSupport.h"
#include "core/ApiClient.h"
#include "core/ChatService.h"
#include "core/FileTransferService.h"
#include "core/FileTransferWire.h"
#include "core/SendOrder.h"
#include "shared/SharedFrameBuffer.h"
#include "support/HostilePartner.h"
#include "support/ImpairedP2PPair.h"
#include "support/LogCapture.h"
#include "support/RunningBackend.h"
#include "support/TcpProxy.h"
#include "support/SilentBackend.h"
#include "support/TempInstanceRoot.h"
#include "support/WaitUntil.h"
#include "transport/P2PTestSupport.h"
#include "transport/P2PTransport.h"
#include "transport/RelayTransport.h"

using namespace std::chrono_literals;

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using filetransfer::SubType;
using filetransfer::WireWriter;
using test::HostilePartner;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// ---- Every send path asks the table ---------------------------------------------------------------

// The test's own copy of the table, as the partner sees it: what a message is (its type byte, its
// file-transfer sub-type, its command text) and whether it queues behind file data. The first row
// that matches counts.
struct ExpectedPlace {
    const char* what;
    std::uint8_t type;
    int subType;       // -1: any
    const char* text;  // nullptr: any
    bool behind;
};
constexpr int kAny = -1;
const ExpectedPlace kExpectedPlaces[] = {
    {"input event", MSG_INPUT_EVENT, kAny, nullptr, false},
    {"key-frame request", MSG_KEY_FRAME_REQUEST, kAny, nullptr, false},
    {"disconnect", MSG_SESSION_COMMAND, kAny, "disconnect", true},
    {"session command", MSG_SESSION_COMMAND, kAny, nullptr, false},
    {"chat", MSG_CHAT, kAny, nullptr, false},
    {"clipboard files", MSG_CLIPBOARD_FILES, kAny, nullptr, true},
    {"upload chunk", MSG_FILE_TRANSFER, int(SubType::UploadChunk), nullptr, true},
    {"download chunk", MSG_FILE_TRANSFER, int(SubType::DownloadChunk), nullptr, true},
    {"upload done", MSG_FILE_TRANSFER, int(SubType::UploadDone), nullptr, true},
    {"download done", MSG_FILE_TRANSFER, int(SubType::DownloadDone), nullptr, true},
    {"other file transfer", MSG_FILE_TRANSFER, kAny, nullptr, true},
};

const ExpectedPlace* expectedPlaceOf(const QByteArray& plaintext) {
    for (const ExpectedPlace& row : kExpectedPlaces) {
        if (plaintext.isEmpty() || std::uint8_t(plaintext[0]) != row.type) continue;
        if (row.subType != kAny && (plaintext.size() < 2 || std::uint8_t(plaintext[1]) != row.subType)) continue;
        if (row.text && plaintext.mid(1) != row.text) continue;
        return &row;
    }
    return nullptr;
}

class SendPathsTest : public ::testing::Test {
protected:
    test::TempInstanceRoot root;
    test::LogCapture log;
    test::SilentBackend backend;
    ApiClient api{backend.url()};
    SessionManager victim{&api, nullptr};
    HostilePartner partner{victim};
    QStringList seen;  // every table row met, once each

    // Checks the place of everything the victim queued since the last call.
    void expectQueuedAsTheTableSays() {
        test::ScriptedTransport* transport = partner.transport();
        ASSERT_NE(transport, nullptr);
        std::vector<bool> controlBehind;
        for (std::size_t i = 0; i < transport->sent.size(); ++i) {
            const bool behind = std::find(transport->sentBulk.begin(), transport->sentBulk.end(), i) !=
                                transport->sentBulk.end();
            if (transport->sent[i].first == ChannelType::Video) {
                EXPECT_FALSE(behind) << "a video frame waits behind nothing on its own channel";
                if (!seen.contains("video frame")) seen << "video frame";
            } else {
                controlBehind.push_back(behind);
            }
        }
        transport->sentBulk.clear();
        const std::vector<QByteArray> opened = partner.takeControl();
        ASSERT_EQ(opened.size(), controlBehind.size());
        for (std::size_t i = 0; i < opened.size(); ++i) {
            const ExpectedPlace* row = expectedPlaceOf(opened[i]);
            ASSERT_NE(row, nullptr) << "type " << int(std::uint8_t(opened[i][0]));
            EXPECT_EQ(controlBehind[i], row->behind)
                << row->what << (row->behind ? " must queue behind file data" : " must go ahead of file data");
            if (!seen.contains(row->what)) seen << row->what;
        }
    }
};

// Each send path of a session, as viewer and as the viewed side, queues its message where the table
// says: ahead of file data or behind it. Every row of the table is met (clipboard text needs a
// desktop clipboard and is left out here).
TEST_F(SendPathsTest, EverySendPathOfTheSessionQueuesWhereTheTableSays) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (the transfers run as the user nobody)";
    const test::TransferFolders folders(root.path());
    test::writeFile(folders.saved / "upload.bin", test::patternBytes(3 * 65536 + 5));
    test::writeFile(folders.served / "download.bin", test::patternBytes(2 * 65536 + 9));

    // Viewing.
    ASSERT_TRUE(partner.connectVictimAsMaster()) << int(victim.state());
    InputEvent key;
    key.type = InputEvent::KeyDown;
    key.vk_code = 0x41;
    victim.sendInputEvent(key);
    victim.requestKeyFrame();
    victim.requestMonitorSwitch(1);
    ASSERT_NE(victim.chatService(), nullptr);
    victim.chatService()->sendMessage("hello");
    FileTransferService* files = victim.fileTransferService();
    ASSERT_NE(files, nullptr);
    files->requestListing(q(folders.served));
    files->sendFile(q(folders.saved / "upload.bin"), q(folders.served / "uploaded.bin"));
    victim.sendClipboardFiles({q(folders.served / "uploaded.bin")}, q(folders.served));
    ASSERT_NO_FATAL_FAILURE(expectQueuedAsTheTableSays());
    victim.endSession("user_disconnect");
    ASSERT_NO_FATAL_FAILURE(expectQueuedAsTheTableSays());

    // Viewed: the partner downloads a file, and a captured frame goes out.
    ASSERT_TRUE(partner.connectVictimAsTarget("send-order-target")) << int(victim.state());
    partner.sendFileTransfer(WireWriter(SubType::DownloadRequest).string(q(folders.served / "download.bin")).take());
    SharedFrameBuffer* section = victim.captureSection();
    ASSERT_NE(section, nullptr);
    const QByteArray frame(300, 'v');
    ASSERT_TRUE(section->writeEncodedFrame(64, 64, 0, true, reinterpret_cast<const std::uint8_t*>(frame.constData()),
                                           std::size_t(frame.size())));
    ASSERT_TRUE(HostilePartner::runUntil([&] {
        const auto& sent = partner.transport()->sent;
        return std::any_of(sent.begin(), sent.end(), [](const auto& s) { return s.first == ChannelType::Video; });
    }));
    ASSERT_NO_FATAL_FAILURE(expectQueuedAsTheTableSays());
    victim.endSession("user_disconnect");
    ASSERT_NO_FATAL_FAILURE(expectQueuedAsTheTableSays());

    QStringList expected{"video frame"};
    for (const ExpectedPlace& row : kExpectedPlaces) expected << row.what;
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
}

// ---- The order the partner receives --------------------------------------------------------------

// One pair of messages queued one after the other while file data waits, and whether the later
// one reaches the partner first.
struct Pair {
    OutgoingMessage earlier;
    OutgoingMessage later;
    bool laterFirst;
};
using M = OutgoingMessage;
const Pair kPairs[] = {
    // Input and key-frame requests go ahead of everything queued on the control channel.
    {M::FileChunk, M::InputEvent, true},
    {M::FileChunk, M::KeyFrameRequest, true},
    {M::FileTransferRequest, M::SessionCommand, true},
    {M::ClipboardFiles, M::InputEvent, true},
    {M::FileTransferEnd, M::KeyFrameRequest, true},
    {M::LastWord, M::Chat, true},
    {M::InputEvent, M::KeyFrameRequest, false},
    // File data waits behind them, and what refers to file data leaves after it.
    {M::InputEvent, M::FileChunk, false},
    {M::FileChunk, M::FileTransferEnd, false},
    {M::FileChunk, M::ClipboardFiles, false},
    {M::FileChunk, M::LastWord, false},
    {M::FileTransferEnd, M::FileChunk, false},
    // Video is held back by its own backlog only.
    {M::FileChunk, M::VideoFrame, true},
    {M::VideoFrame, M::VideoFrame, false},
};

QByteArray pairTag(std::size_t row, bool later) {
    return QByteArray("pair ") + QByteArray::number(qulonglong(row)) + (later ? " later" : " earlier");
}

// Everything one transport received, both channels, in the order it arrived.
struct Arrivals {
    QObject context;
    std::vector<QByteArray> messages;

    void attach(ITransport& transport) {
        QObject::connect(&transport, &ITransport::dataReceived, &context,
                         [this](ChannelType, const QByteArray& data) { messages.push_back(data.left(64)); });
    }
    std::ptrdiff_t indexOf(const QByteArray& tag) const {
        const auto found = std::find(messages.begin(), messages.end(), tag);
        return found == messages.end() ? -1 : found - messages.begin();
    }
};

bool sendAs(ITransport& transport, OutgoingMessage message, const QByteArray& bytes) {
    return sendInOrder(transport, message, reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                       std::uint64_t(bytes.size()));
}

// `chunks` file chunks of 64 KiB, each starting with its own tag.
void queueFileBacklog(ITransport& sender, int chunks) {
    for (int i = 0; i < chunks; ++i) {
        QByteArray chunk = "backlog " + QByteArray::number(i);
        chunk.resize(64 << 10, 'f');
        ASSERT_TRUE(sendAs(sender, M::FileChunk, chunk)) << i;
    }
}

void queuePairs(ITransport& sender) {
    for (std::size_t row = 0; row < std::size(kPairs); ++row) {
        ASSERT_TRUE(sendAs(sender, kPairs[row].earlier, pairTag(row, false))) << row;
        ASSERT_TRUE(sendAs(sender, kPairs[row].later, pairTag(row, true))) << row;
    }
}

bool allArrived(const Arrivals& got, int backlog) {
    return got.messages.size() == std::size_t(backlog) + 2 * std::size(kPairs);
}

void expectTheTablesOrder(const Arrivals& got) {
    for (std::size_t row = 0; row < std::size(kPairs); ++row) {
        const Pair& pair = kPairs[row];
        const std::ptrdiff_t earlier = got.indexOf(pairTag(row, false));
        const std::ptrdiff_t later = got.indexOf(pairTag(row, true));
        ASSERT_GE(earlier, 0) << row;
        ASSERT_GE(later, 0) << row;
        EXPECT_EQ(later < earlier, pair.laterFirst)
            << sendOrderOf(pair.later).name << (pair.laterFirst ? " must overtake " : " must not overtake ")
            << sendOrderOf(pair.earlier).name;
    }
}

// Peer to peer on a 20 Mbit/s path: 4 MiB of file data wait, then the pairs are queued.
TEST(SendOrderTest, PeerToPeerOnASlowPathThePartnerReceivesEveryPairInTheTablesOrder) {
    test::TempInstanceRoot root;
    test::writeLoopbackP2PConfig(root.path());
    test::LinkImpairment slow;
    slow.bitsPerSecond = 20'000'000;
    slow.queueBytes = 250'000;
    test::ImpairedUdpRelay path(slow, slow);
    P2PTransport sender;
    P2PTransport receiver;
    Arrivals got;
    got.attach(receiver);
    ASSERT_TRUE(test::connectImpairedP2PPair(sender, receiver, path, 30s));
    constexpr int kBacklog = 64;  // 1.7 s of this path
    ASSERT_NO_FATAL_FAILURE(queueFileBacklog(sender, kBacklog));
    test::runEventsFor(200ms);
    ASSERT_NO_FATAL_FAILURE(queuePairs(sender));
    ASSERT_TRUE(test::waitUntil([&] { return allArrived(got, kBacklog); }, 60s)) << got.messages.size();
    expectTheTablesOrder(got);
}

// Over the relay, whose path to the node stalls while 32 MiB of file data are queued (more than
// the kernel's buffers hold), then the pairs; the path comes back.
TEST(SendOrderTest, OverTheRelayOnAStalledPathThePartnerReceivesEveryPairInTheTablesOrder) {
    test::TempInstanceRoot root;
    test::RunningBackend backend{{"--no-turn", "--instance", QString::fromStdString(root.path().string())}};
    ASSERT_TRUE(backend.start()) << backend.output().toStdString();
    test::HttpsClient http(backend.caFile());
    const QJsonObject master = test::registerDevice(http, backend.apiPort(), "master");
    const QJsonObject target = test::registerDevice(http, backend.apiPort(), "target");
    test::SignalingTestClient targetSignaling(backend.caFile());
    ASSERT_TRUE(targetSignaling.authenticate(backend.apiPort(), target["client_id"].toString(), target["token"].toString()));
    const test::Reply created = http.post(QStringLiteral("https://127.0.0.1:%1/sessions/create").arg(backend.apiPort()),
                                          {{"target_client_id", target["client_id"]}, {"master_spake2_element", "04ab"}},
                                          master["token"].toString());
    ASSERT_EQ(created.status, 200) << created.raw.toStdString();

    test::TcpProxy path(backend.relayPort());
    RelayTransport sender;
    RelayTransport receiver;
    for (RelayTransport* end : {&sender, &receiver}) {
        end->setSessionId(created.body["session_id"].toString());
        end->setRelayToken(created.body["relay_token"].toString());
    }
    Arrivals got;
    got.attach(receiver);
    ASSERT_TRUE(sender.connect("127.0.0.1", path.port()));
    ASSERT_TRUE(receiver.connect("127.0.0.1", backend.relayPort()));
    ASSERT_TRUE(test::waitUntil([&] { return sender.isConnected() && receiver.isConnected(); }, 20s));
    test::runEventsFor(200ms);  // both joined

    path.freezeOpenConnections();
    constexpr int kBacklog = 512;
    ASSERT_NO_FATAL_FAILURE(queueFileBacklog(sender, kBacklog));
    test::runEventsFor(300ms);
    ASSERT_NO_FATAL_FAILURE(queuePairs(sender));
    path.thawOpenConnections();
    ASSERT_TRUE(test::waitUntil([&] { return allArrived(got, kBacklog); }, 60s)) << got.messages.size();
    expectTheTablesOrder(got);
}

}  // namespace
}  // namespace veltrix
