// Two FileTransferServices wired back to back in one process, and one service fed forged messages.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <QTimer>

#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileTransferTestSupport.h"
#include "core/FileTransferWire.h"
#include "core/ImpersonationScope.h"
#include "core/TransferPath.h"
#include "platform/processes/Impersonation.h"
#include "support/LogCapture.h"
#include "support/SessionsFile.h"
#include "support/TempInstanceRoot.h"
#include "support/UnprivilegedChild.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;

namespace veltrix {
namespace {
namespace fs = std::filesystem;
using filetransfer::SubType;
using filetransfer::WireWriter;

// 104857600 bytes is 100 × 1024 × 1024, the largest file allowed in either direction; the error
// texts call it 100 MB.
constexpr std::uint64_t kCap = 104857600;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Runs each transfer for the user nobody, so every test needs root. served and saved are the
// folders from TransferFolders. outside holds secret.txt, which no peer request may read or
// change.
class FileTransferServiceTest : public ::testing::Test {
protected:
    test::TempInstanceRoot root;
    fs::path served, saved, outside;

    void SetUp() override {
        // Without root the service cannot act as another account, so the whole fixture is skipped
        // rather than failed.
        if (geteuid() != 0) GTEST_SKIP() << "needs root (the transfers run as the user nobody)";
        const test::TransferFolders folders(root.path());
        served = folders.served;
        saved = folders.saved;
        outside = root.path() / "outside";
        fs::create_directories(outside);
        // outside is readable by everybody, so a refused path there proves the path check and not
        // a permission error.
        fs::permissions(outside, fs::perms(0755));
        test::writeFile(outside / "secret.txt", "secret");
    }

    // Everything in `outside`, to show that nothing there was written.
    std::vector<fs::path> outsideEntries() const {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::recursive_directory_iterator(outside)) entries.push_back(entry.path());
        // Sorted so that two snapshots can be compared whatever order the directory walk returned.
        std::sort(entries.begin(), entries.end());
        return entries;
    }
};

// One service whose sends are recorded, for forged conversations; on the shared side unless told.
struct Probe {
    QList<QByteArray> sent;
    // When false, the send callback records nothing and reports failure, as a dropped session
    // would.
    bool sendWorks = true;
    // What the service is told is still queued in the transport; its pacing waits on this value,
    // so a non-zero value stalls a send.
    std::uint64_t buffered = 0;
    FileTransferService service;
    // Attached in the constructor, it collects the service's errors, progress and completions for
    // the assertions.
    test::TransferRecord record;

    explicit Probe(FileTransferService::Side side = FileTransferService::Side::Shared)
        : service(
              [this](const QByteArray& m) {
                  // A failed send is not recorded, so sent holds only what actually left.
                  if (sendWorks) sent << m;
                  return sendWorks;
              },
              [this] { return buffered; }, side) {
        record.attach(service);
    }
    void feed(const QByteArray& message) {
        service.handleFileTransferMessage(reinterpret_cast<const std::uint8_t*>(message.constData()),
                                          std::size_t(message.size()));
    }
    // The text of every TRANSFER_ERROR sent.
    QStringList transferErrors() const {
        QStringList texts;
        for (const QByteArray& m : sent) {
            if (m.isEmpty() || SubType(m[0]) != SubType::TransferError) continue;
            // The first byte is the subtype, so the reader starts one byte in and reads the error
            // text as a string.
            filetransfer::WireReader reader(reinterpret_cast<const std::uint8_t*>(m.constData()) + 1, std::size_t(m.size() - 1));
            texts << reader.string();
        }
        return texts;
    }
};

// Builds a chunk message: the subtype, a u32 that is always 0 here, then the raw bytes.
QByteArray chunk(SubType type, const QByteArray& bytes) { return WireWriter(type).u32(0).raw(bytes.constData(), bytes.size()).take(); }

TEST_F(FileTransferServiceTest, FilesOfEverySizeUpToTheCapCrossBothWaysIntact) {
    // Covers an empty file, one byte, one byte past a 65536-byte block, and exactly kCap. Each
    // size uses its own pattern seed, so a mix-up between files shows in the hash.
    for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(65537), std::size_t(kCap)}) {
        SCOPED_TRACE(size);
        test::BackToBack link;
        const QByteArray content = test::patternBytes(size, std::uint32_t(size));
        const fs::path source = served / ("file-" + std::to_string(size));
        test::writeFile(source, content);

        const fs::path downloaded = saved / ("down-" + std::to_string(size));
        link.local->requestDownload(q(source), q(downloaded));
        // The limit is a minute because the kCap case moves 100 MiB through both services.
        ASSERT_TRUE(test::waitUntil([&] { return !link.localRecord.downloadsComplete.isEmpty(); }, 60s))
            << link.localRecord.errors.join("; ").toStdString();
        EXPECT_EQ(link.localRecord.downloadsComplete, QStringList{q(downloaded)});
        EXPECT_EQ(test::sha256(test::readFile(downloaded)), test::sha256(content));
        ASSERT_FALSE(link.localRecord.downloadProgress.isEmpty());
        EXPECT_EQ(link.localRecord.downloadProgress.first(), 0) << "an accepted download is announced before its data";
        // Progress may repeat earlier values, but 100 appears exactly once.
        EXPECT_EQ(link.localRecord.downloadProgress.count(100), 1);
        EXPECT_EQ(link.localRecord.downloadProgress.last(), 100) << "100 comes only with DOWNLOAD_DONE";

        const fs::path uploaded = served / ("up-" + std::to_string(size));
        link.local->sendFile(q(downloaded), q(uploaded));
        // sendFile returns only when the upload is done, so completion is checked without waiting.
        // The wait below is for the remote side to finish handling what it was sent.
        EXPECT_EQ(link.localRecord.uploadsComplete, 1);
        ASSERT_TRUE(test::waitUntil([&] { return link.toRemote.pending == 0 && link.toRemote.messagesSent > 0; }, 60s));
        EXPECT_EQ(test::sha256(test::readFile(uploaded)), test::sha256(content));
        // The new file must not be writable by others, whatever mode the process would give it by
        // default.
        EXPECT_EQ(fs::status(uploaded).permissions() & fs::perms::others_write, fs::perms::none);
        struct stat info {};
        ASSERT_EQ(::stat(uploaded.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, test::kNobody) << "the file is written as the interactive user";
        EXPECT_TRUE(link.localRecord.errors.isEmpty()) << link.localRecord.errors.join("; ").toStdString();
        EXPECT_TRUE(link.remoteRecord.errors.isEmpty());
        // Removes all three files so the next size starts from empty folders.
        fs::remove(source), fs::remove(downloaded), fs::remove(uploaded);
    }
}

TEST_F(FileTransferServiceTest, OneByteOverTheCapIsRefusedInEachDirection) {
    const fs::path big = served / "big";
    test::writeFile(big, {});
    // resize_file makes a file one byte over the cap without writing 100 MiB of data.
    fs::resize_file(big, kCap + 1);
    test::BackToBack link;
    link.local->requestDownload(q(big), q(saved / "big"));
    ASSERT_TRUE(test::waitUntil([&] { return !link.localRecord.errors.isEmpty(); }));
    EXPECT_EQ(link.localRecord.errors.first(), "File too large (max 100 MB): " + q(big));
    link.local->sendFile(q(big), q(served / "copy"));
    // The upload is refused before any message goes out, so the error is already there when
    // sendFile returns.
    EXPECT_EQ(link.localRecord.errors.last(), "File too large (max 100 MB): " + q(big));
    EXPECT_FALSE(fs::exists(saved / "big"));

    Probe probe;
    // A forged UPLOAD_START that announces kCap + 1 bytes is refused with a TRANSFER_ERROR back to
    // the peer.
    probe.feed(WireWriter(SubType::UploadStart).string(q(served / "forged")).u64(kCap + 1).take());
    EXPECT_EQ(probe.transferErrors(), QStringList{"Upload too large (max 100 MB)"});
    probe.feed(WireWriter(SubType::DownloadRequest).string({}).take());  // keeps the probe honest: it answers
    probe.service.requestDownload(q(served / "x"), q(saved / "x"));
    // DOWNLOAD_START with status 0 and a size of kCap + 1; the error quotes both numbers.
    probe.feed(WireWriter(SubType::DownloadStart).u8(0).u64(kCap + 1).take());
    EXPECT_EQ(probe.record.errors.last(), "Remote file too large: 104857601 bytes (max 104857600)");
}

// The local client that asked for an upload goes while the file is sent: the send stops before its
// next chunk, and the partner, which never hears UPLOAD_DONE, writes nothing.
TEST_F(FileTransferServiceTest, AnUploadWhoseRequesterLeftStopsAndIsNeverWritten) {
    // Sixteen blocks of 65536 bytes, so a complete send would take more than 16 messages.
    test::writeFile(saved / "file", test::patternBytes(16 * 65536));
    test::BackToBack link;
    // A zero-delay timer fires only when the event loop runs, which sendFile lets it do between
    // chunks, so the cancel lands mid-send.
    QTimer::singleShot(0, [&] { link.local->cancelLocalTransfers(); });
    link.local->sendFile(q(saved / "file"), q(served / "copy"));
    // Fewer than 16 messages shows that the send stopped before the file was complete.
    EXPECT_LT(link.toRemote.messagesSent, 16u);
    // Lets any messages still in flight reach the partner before checking that it wrote nothing.
    test::runEventsFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(served / "copy"));
    EXPECT_EQ(link.localRecord.uploadsComplete, 0);
    // Stopping because the requester left is not reported as an error.
    EXPECT_TRUE(link.localRecord.errors.isEmpty());
}

TEST_F(FileTransferServiceTest, ListingShowsFoldersThenFilesWithoutCaseAndLeavesLinksOut) {
    test::writeFile(served / "b.txt", "bb");
    test::writeFile(served / "A.txt", "a");
    fs::create_directory(served / "zdir");
    fs::create_directory(served / "Cdir");
    fs::create_symlink(outside, served / "link");
    test::BackToBack link;
    link.local->requestListing(q(served));
    link.local->requestListing("/");
    link.local->requestListing(q(served / "missing"));
    // Waits for two listings and one error: the missing folder gives an error and no listing.
    ASSERT_TRUE(test::waitUntil([&] { return link.localRecord.listings.size() == 2 && !link.localRecord.errors.isEmpty(); }));

    const auto& [path, entries] = link.localRecord.listings[0];
    EXPECT_EQ(path, q(served));
    ASSERT_EQ(entries.size(), 4);
    const QStringList names{entries[0].name, entries[1].name, entries[2].name, entries[3].name};
    // Folders come before files, each group sorted without case (Cdir before zdir, A.txt before
    // b.txt). The symlink is left out, so there are four entries.
    EXPECT_EQ(names, (QStringList{"Cdir", "zdir", "A.txt", "b.txt"}));
    EXPECT_TRUE(entries[0].isDir && entries[1].isDir && !entries[2].isDir);
    // Folders report size 0; b.txt reports its 2 bytes.
    EXPECT_EQ(entries[0].size, 0);
    EXPECT_EQ(entries[3].size, 2);
    // The top of the tree stands in for a drive list.
    EXPECT_EQ(link.localRecord.listings[1].first, "/");
    const auto& top = link.localRecord.listings[1].second;
    // A listing of / shows real entries such as tmp.
    EXPECT_TRUE(std::any_of(top.begin(), top.end(), [](const FileEntry& e) { return e.name == "tmp" && e.isDir; }));
    EXPECT_EQ(link.localRecord.errors, QStringList{"Directory does not exist: " + q(served / "missing")});
}

TEST_F(FileTransferServiceTest, ThePeerCannotReachOrWriteAnythingOutsideThroughAnyPath) {
    fs::create_directory_symlink(outside, served / "dirlink");
    fs::create_symlink(outside / "secret.txt", served / "filelink");
    // A FIFO and /dev/zero pass the path rules but are not regular files, so they fail at open or
    // write instead.
    ASSERT_EQ(::mkfifo((served / "fifo").c_str(), 0666), 0);
    const fs::path rootOnly = root.path() / "root-only";
    fs::create_directories(rootOnly);
    // Owned by root with no access for others, so the user nobody cannot open private.txt; this
    // shows that file access uses the user's rights.
    fs::permissions(rootOnly, fs::perms::owner_all);
    test::writeFile(rootOnly / "private.txt", "private");

    const QString invalid = "Access denied: invalid path";
    const QString invalidUpload = "Access denied: invalid upload path";
    struct Case {
        QString path;
        QString downloadError;  // what the requester hears for a download, and for an upload
        QString uploadError;
    };
    const QString s = q(served);
    // Windows forms (drive-relative paths, bare drives, UNC paths, reserved device names even with
    // a trailing space and dot, a '|' and an embedded NUL) are refused as invalid here too, like
    // traversal and symlinks.
    const Case cases[] = {
        {s + "/../outside/secret.txt", invalid, invalidUpload},
        {"outside/secret.txt", invalid, invalidUpload},
        {s + "/dirlink/secret.txt", invalid, invalidUpload},
        {s + "/filelink", invalid, invalidUpload},
        {s + "/fifo", "Cannot open file: " + s + "/fifo", "Cannot write file: " + s + "/fifo"},
        {"/dev/zero", "Cannot open file: /dev/zero", "Cannot write file: /dev/zero"},
        {q(rootOnly / "private.txt"), "Cannot open file: " + q(rootOnly / "private.txt"),
         "Cannot write file: " + q(rootOnly / "private.txt")},
        {"C:secret.txt", invalid, invalidUpload},
        {"C:", invalid, invalidUpload},
        {"\\\\server\\share\\secret.txt", invalid, invalidUpload},
        {"//server/share/secret.txt", invalid, invalidUpload},
        {s + "/con.txt", invalid, invalidUpload},
        {s + "/LPT9 .", invalid, invalidUpload},
        {s + "/a|b", invalid, invalidUpload},
        {s + "/a" + QChar(0) + "b", invalid, invalidUpload},
    };
    // Snapshot of outside, compared after every case to show nothing was created there.
    const auto before = outsideEntries();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // A fresh link for each case, so errors[0] is this case's download error and errors[1] its
        // upload error.
        test::BackToBack link;
        link.local->requestDownload(c.path, q(saved / "got"));
        ASSERT_TRUE(test::waitUntil([&] { return !link.localRecord.errors.isEmpty(); }, 5s));
        EXPECT_EQ(link.localRecord.errors.first(), c.downloadError);
        EXPECT_FALSE(fs::exists(saved / "got"));
        EXPECT_TRUE(link.localRecord.downloadProgress.isEmpty()) << "no byte was served";

        test::writeFile(saved / "payload", "payload");
        link.local->sendFile(q(saved / "payload"), c.path);
        ASSERT_TRUE(test::waitUntil([&] { return link.localRecord.errors.size() >= 2; }, 5s));
        EXPECT_EQ(link.localRecord.errors[1], c.uploadError);
        EXPECT_EQ(outsideEntries(), before);
        EXPECT_EQ(test::readFile(outside / "secret.txt"), "secret");
        EXPECT_EQ(test::readFile(rootOnly / "private.txt"), "private");
        // An upload aimed at the symlink's name leaves the link itself in place.
        EXPECT_TRUE(fs::is_symlink(served / "filelink"));
    }
}

TEST_F(FileTransferServiceTest, AForgedOrShortDownloadLeavesNothingAtTheTargetName) {
    const fs::path target = saved / "target";
    const QString remote = q(served / "remote");
    struct Case {
        const char* name;
        std::function<void(Probe&)> conversation;
        QString error;
    };
    // An empty error means the conversation must produce no error at all; an unexpected DONE is
    // simply ignored.
    const Case cases[] = {
        {"done without a download", [](Probe& p) { p.feed(WireWriter(SubType::DownloadDone).take()); }, {}},
        {"done before the start",
         [&](Probe& p) {
             p.service.requestDownload(remote, q(target));
             p.feed(WireWriter(SubType::DownloadDone).take());
         },
         {}},
        {"short",
         [&](Probe& p) {
             p.service.requestDownload(remote, q(target));
             // Status byte 0 accepts the download and announces 10 bytes; only 4 follow before
             // DONE.
             p.feed(WireWriter(SubType::DownloadStart).u8(0).u64(10).take());
             p.feed(chunk(SubType::DownloadChunk, "1234"));
             p.feed(WireWriter(SubType::DownloadDone).take());
         },
         "Remote file transfer incomplete: 4 of 10 bytes"},
        {"longer than announced",
         [&](Probe& p) {
             p.service.requestDownload(remote, q(target));
             // Announces 3 bytes and then sends 4; the extra byte fails the download before DONE.
             p.feed(WireWriter(SubType::DownloadStart).u8(0).u64(3).take());
             p.feed(chunk(SubType::DownloadChunk, "1234"));
             p.feed(WireWriter(SubType::DownloadDone).take());
         },
         "Remote file exceeded the allowed transfer size"},
        {"refused by the peer",
         [&](Probe& p) {
             p.service.requestDownload(remote, q(target));
             // A non-zero status byte is the peer's refusal; the DONE that follows does not
             // complete anything.
             p.feed(WireWriter(SubType::DownloadStart).u8(1).u64(3).take());
             p.feed(WireWriter(SubType::DownloadDone).take());
         },
         "Remote file download failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        c.conversation(probe);
        // In every case nothing appears at the target name, not even a partial file.
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(probe.record.downloadsComplete.isEmpty());
        EXPECT_FALSE(probe.record.downloadProgress.contains(100));
        EXPECT_EQ(probe.record.errors, c.error.isEmpty() ? QStringList{} : QStringList{c.error});
    }
}

TEST_F(FileTransferServiceTest, AnUploadIsWrittenOnlyWhenExactlyTheAnnouncedBytesArrived) {
    const fs::path target = served / "upload";
    const QString path = q(target);
    struct Case {
        const char* name;
        QList<QByteArray> messages;
        QStringList errors;
        bool written;
    };
    // The errors listed are TRANSFER_ERROR texts sent back to the peer. More than announced aborts
    // at the chunk, so the later UPLOAD_DONE finds no upload and adds a second error.
    const Case cases[] = {
        {"exact", {WireWriter(SubType::UploadStart).string(path).u64(4).take(), chunk(SubType::UploadChunk, "12"),
                   chunk(SubType::UploadChunk, "34"), WireWriter(SubType::UploadDone).string(path).take()}, {}, true},
        {"done without a start", {WireWriter(SubType::UploadDone).string(path).take()},
         {"Upload aborted: no valid upload in progress"}, false},
        {"more than announced", {WireWriter(SubType::UploadStart).string(path).u64(3).take(), chunk(SubType::UploadChunk, "1234"),
                                 WireWriter(SubType::UploadDone).string(path).take()},
         {"Upload exceeded size cap", "Upload aborted: no valid upload in progress"}, false},
        {"short", {WireWriter(SubType::UploadStart).string(path).u64(10).take(), chunk(SubType::UploadChunk, "1234"),
                   WireWriter(SubType::UploadDone).string(path).take()},
         {"Upload incomplete: received 4 of 10 bytes"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears any file left by an earlier case, so written reflects only this case.
        fs::remove(target);
        Probe probe;
        for (const QByteArray& m : c.messages) probe.feed(m);
        EXPECT_EQ(probe.transferErrors(), c.errors);
        EXPECT_EQ(fs::exists(target), c.written);
        if (c.written) {
            EXPECT_EQ(test::readFile(target), "1234");
        }
    }
}

TEST_F(FileTransferServiceTest, AFailedSendStopsTheUploadAndIsReported) {
    test::writeFile(saved / "file", test::patternBytes(10 * 65536));
    Probe probe;
    int chunks = 0;
    // Progress is emitted per chunk; after the third, sends start failing, so the fourth chunk's
    // send is the first to fail.
    QObject::connect(&probe.service, &FileTransferService::fileUploadProgress, [&] {
        if (++chunks == 3) probe.sendWorks = false;
    });
    probe.service.sendFile(q(saved / "file"), q(served / "file"));
    EXPECT_EQ(probe.record.uploadsComplete, 0);
    EXPECT_EQ(probe.record.errors, QStringList{"Upload of " + q(saved / "file") + " stopped: the session is not connected"});
    // sent records only successful sends, so the failed fourth chunk is not in it.
    EXPECT_EQ(probe.sent.size(), 4) << "the start and three chunks, nothing after the failure";
}

TEST_F(FileTransferServiceTest, NoTransferStartsInsideAnothersPacingWaitAndAStalledTransportTimesOut) {
    test::writeFile(saved / "file", test::patternBytes(3 * 65536));
    Probe probe;
    // A short time-out keeps the test fast while the transport never drains.
    probe.service.setPacingTimeout(300ms);
    // 8u << 20 is 8388608 bytes, reported as queued for the whole test, so every pacing wait times
    // out.
    probe.buffered = 8u << 20;  // a stalled transport
    test::LogCapture logs;
    // Fires 50 ms in, during the first upload's pacing wait. A local sendFile and a peer's
    // DOWNLOAD_REQUEST are both refused, one as a local error and one as a TRANSFER_ERROR.
    QTimer::singleShot(50ms, [&] {
        probe.service.sendFile(q(saved / "file"), q(served / "second"));
        probe.feed(WireWriter(SubType::DownloadRequest).string(q(saved / "file")).take());
    });
    probe.service.sendFile(q(saved / "file"), q(served / "first"));
    EXPECT_EQ(probe.record.errors, QStringList{"Another file transfer is in progress"});
    EXPECT_EQ(probe.transferErrors(), QStringList{"Another file transfer is in progress"});
    EXPECT_EQ(probe.record.uploadsComplete, 1) << "the first upload goes on after each time-out";
    EXPECT_EQ(logs.count("send buffer drain wait timed out at 8388608 bytes queued"), 3u);
    // isSending is cleared once the first upload returns.
    EXPECT_FALSE(probe.service.isSending());
}

// A transport that drains 2 MB/s, slower than the file is read: the sender keeps no more than
// about a tenth of a second of file data queued in it (a fixed 4 MiB would be two seconds here),
// so a message sent behind the file is not held for seconds.
TEST_F(FileTransferServiceTest, ASlowTransportHoldsOnlyATenthOfASecondOfFileData) {
    // 48 blocks of 65536 bytes, about 3 MiB, which takes over a second to drain at 2 MB/s.
    test::writeFile(saved / "file", test::patternBytes(48 * 65536));
    constexpr double bytesPerMs = 2000;
    double queued = 0, most = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    // Models the transport: bytes leave at 2000 per elapsed millisecond and the queue never goes
    // below zero.
    const auto drain = [&] {
        const qint64 now = clock.elapsed();
        queued = std::max(0.0, queued - double(now - last) * bytesPerMs);
        last = now;
    };
    test::TransferRecord record;
    FileTransferService service(
        [&](const QByteArray& message) {
            drain();
            queued += double(message.size());
            // Keeps the largest backlog ever reached, checked against the bound below.
            most = std::max(most, queued);
            return true;
        },
        [&] {
            drain();
            return std::uint64_t(queued);
        },
        FileTransferService::Side::Viewing);
    record.attach(service);
    service.sendFile(q(saved / "file"), q(served / "file"));
    EXPECT_EQ(record.uploadsComplete, 1);
    EXPECT_LT(most, 400000.0) << "at most a tenth of a second (200 kB) and one chunk queued";
}

TEST_F(FileTransferServiceTest, ASendOverATransportThatKeepsUpStillLetsTheEventLoopRun) {
    test::writeFile(saved / "file", test::patternBytes(4 * 65536));
    // With buffered at 0 pacing never waits, so any event-loop turn must come from the send
    // itself.
    Probe probe;  // its transport never holds anything back
    bool ranDuringSend = false;
    // Records whether a send was under way when the zero-delay timer ran; it can only run during
    // sendFile if the loop gets a turn.
    QTimer::singleShot(0, [&] { ranDuringSend = probe.service.isSending(); });
    probe.service.sendFile(q(saved / "file"), q(served / "file"));
    EXPECT_TRUE(ranDuringSend) << "timers and received messages get a turn while a file is sent";
    EXPECT_EQ(probe.record.uploadsComplete, 1);
}

// An upload is complete once the transport holds none of it any more, not when its last message
// was handed over: what the client does next (a paste's announcement) must not find the file's
// bytes still queued. A session that ends meanwhile fails it instead.
TEST_F(FileTransferServiceTest, AnUploadIsCompleteOnlyOnceItHasLeftTheTransport) {
    test::writeFile(saved / "file", test::patternBytes(3 * 65536));
    struct Case {
        const char* name;
        bool sessionEnds;
    } const cases[] = {{"the transport drains", false}, {"the session ends first", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        // The last 1000 bytes stay queued until the timer clears them, so sendFile must wait for
        // the transport to drain before finishing.
        probe.buffered = 1000;  // the end of the file, still queued
        bool completeWhileQueued = false;
        QObject::connect(&probe.service, &FileTransferService::fileUploadComplete,
                         [&] { completeWhileQueued = probe.buffered != 0; });
        QTimer::singleShot(100ms, [&] {
            // Ending the session before the queue drains turns the pending upload into a failure.
            if (c.sessionEnds) probe.service.endSession();
            probe.buffered = 0;
        });
        QElapsedTimer took;
        took.start();
        probe.service.sendFile(q(saved / "file"), q(served / "file"));
        // At least 90 ms shows that sendFile waited for the 100 ms timer, with some slack for
        // timer precision.
        EXPECT_GE(took.elapsed(), 90);
        EXPECT_FALSE(completeWhileQueued);
        EXPECT_EQ(probe.record.uploadsComplete, c.sessionEnds ? 0 : 1);
        const QStringList failed{"Upload of " + q(saved / "file") + " failed: the session ended"};
        EXPECT_EQ(probe.record.errors, c.sessionEnds ? failed : QStringList{});
        EXPECT_FALSE(probe.service.isSending());
    }
}

TEST_F(FileTransferServiceTest, DeletingTheServiceDuringAPacingWaitEndsTheSendSafely) {
    test::writeFile(saved / "file", test::patternBytes(3 * 65536));
    QList<QByteArray> sent;
    // The comma operator appends the message and then returns true, so every send succeeds.
    auto* service = new FileTransferService([&](const QByteArray& m) { return sent << m, true; },
                                            [] { return std::uint64_t(8u << 20); }, FileTransferService::Side::Viewing);
    // Deletes the service while sendFile is still waiting inside it; sendFile must then return
    // without sending anything more.
    QTimer::singleShot(50ms, [&] { delete service; });
    service->sendFile(q(saved / "file"), q(served / "file"));
    EXPECT_EQ(sent.size(), 1) << "only UPLOAD_START went out";
}

// The rest of a file still in flight after its download ended is one warning and one count, not
// a line per chunk.
TEST_F(FileTransferServiceTest, StrayDownloadChunksAreLoggedOnceWithTheirCount) {
    test::LogCapture log;
    {
        Probe probe;
        probe.service.requestDownload(q(served / "remote"), q(saved / "target"));
        probe.feed(WireWriter(SubType::DownloadStart).u8(0).u64(1000).take());
        // Ends the session after the download started, so every chunk after this point has no
        // download to go to.
        probe.service.endSession();
        for (int i = 0; i < 300; ++i) probe.feed(chunk(SubType::DownloadChunk, "1234"));
        probe.feed(WireWriter(SubType::DownloadDone).take());
        // The first stray chunk gives one warning; the total of 300 is logged once, when DONE
        // closes the run.
        EXPECT_EQ(log.count("download chunk with no active download"), 1u);
        EXPECT_EQ(log.count("dropped 300 download chunks with no active download"), 1u);

        // A run cut short by the session's end is counted all the same.
        log.clear();
        // No DONE follows these five, so the count is logged when the probe is destroyed at the
        // closing brace; that is why it is checked after the scope.
        for (int i = 0; i < 5; ++i) probe.feed(chunk(SubType::DownloadChunk, "1234"));
    }
    EXPECT_EQ(log.count("download chunk with no active download"), 1u);
    EXPECT_EQ(log.count("dropped 5 download chunks"), 1u);
}

TEST_F(FileTransferServiceTest, TheSessionsEndFailsTheDownloadInProgressAndStopsTheUpload) {
    Probe probe;
    const fs::path target = saved / "target";
    probe.service.requestDownload(q(served / "remote"), q(target));
    probe.feed(WireWriter(SubType::DownloadStart).u8(0).u64(10).take());
    probe.feed(chunk(SubType::DownloadChunk, "1234"));
    probe.feed(WireWriter(SubType::UploadStart).string(q(served / "incoming")).u64(10).take());
    probe.feed(chunk(SubType::UploadChunk, "1234"));
    probe.service.endSession();
    // Only the download reports an error; the incoming upload is dropped without one.
    EXPECT_EQ(probe.record.errors, QStringList{"Download of " + q(served / "remote") + " failed: the session ended"});
    // Chunks and DONE messages after the session's end are ignored, so neither the download nor
    // the upload is written.
    probe.feed(chunk(SubType::DownloadChunk, "567890"));
    probe.feed(WireWriter(SubType::DownloadDone).take());
    probe.feed(chunk(SubType::UploadChunk, "567890"));
    probe.feed(WireWriter(SubType::UploadDone).take());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(served / "incoming"));
    EXPECT_TRUE(probe.record.downloadsComplete.isEmpty());

    test::writeFile(saved / "file", test::patternBytes(3 * 65536));
    const qsizetype before = probe.sent.size();
    probe.service.sendFile(q(saved / "file"), q(served / "file"));
    // Once the session has ended, sendFile sends not even UPLOAD_START and reports the session as
    // not connected.
    EXPECT_EQ(probe.sent.size(), before) << "nothing is sent after the session's end";
    EXPECT_EQ(probe.record.errors.last(), "Upload of " + q(saved / "file") + " stopped: the session is not connected");
}

TEST_F(FileTransferServiceTest, MadeDirectoriesAreRememberedAndThePasteFolderIsThisInstances) {
    const fs::path paste = platform::paths::pasteStagingDir(test::kNobody);  // made by the service
    Probe probe;
    // A paste path from the partner is mapped into the user's staging folder under pasteStagingDir
    // and is not created at the literal path.
    probe.feed(WireWriter(SubType::MakeDirectory).string("/home/Public/Veltrix/Paste/batch/inner").take());
    probe.feed(WireWriter(SubType::MakeDirectory).string(q(served / "made")).take());
    // Traversal out of served is refused; this is the only TRANSFER_ERROR expected.
    probe.feed(WireWriter(SubType::MakeDirectory).string(q(served / "../outside/made")).take());
    EXPECT_TRUE(fs::is_directory(paste / "batch" / "inner"));
    EXPECT_TRUE(fs::is_directory(served / "made"));
    EXPECT_FALSE(fs::exists(outside / "made"));
    EXPECT_EQ(probe.transferErrors(), QStringList{"Access denied: invalid directory path"});
    EXPECT_TRUE(probe.service.isCreatedDirectory("/home/Public/Veltrix/Paste/batch/inner"));
    EXPECT_FALSE(probe.service.isCreatedDirectory(q(paste / "batch" / "inner"))) << "remembered as the partner named it";
    // Lookups ignore a trailing slash, but a parent of a made folder (below) and an empty path do
    // not count.
    EXPECT_TRUE(probe.service.isCreatedDirectory(q(served / "made") + "/"));
    EXPECT_FALSE(probe.service.isCreatedDirectory("/home/Public/Veltrix/Paste/batch"));
    EXPECT_FALSE(probe.service.isCreatedDirectory({}));
}

// Pasted files land in the receiving user's own staging folder. Another local account, which may
// make folders in the machine's public folder, tries to make the staging folder first (to own what
// is staged there), then to read or replace what was pasted: it can do neither, and the paste
// itself still arrives for the user.
TEST_F(FileTransferServiceTest, AnotherAccountCannotTakeOrEnterTheStagingFolder) {
    constexpr uid_t kReceiver = 1000;
    const fs::path publicFolder = root.path() / "public";
    fs::create_directories(publicFolder);
    // Sticky and writable by everybody, as a machine's public folder is.
    fs::permissions(publicFolder, fs::perms(01777));
    test::writeSessions({kReceiver, test::kNobody});  // the console's user receives the paste
    const QString wireRun = "/home/Public/Veltrix/Paste/0f0e0d0c-0b0a-4908-8706-050403020100";
    platform::SystemError error;
    const auto receiver = platform::impersonation::userToken(kReceiver, error);
    ASSERT_TRUE(receiver) << error.text();
    fs::path run;
    {
        // The paste path is mapped while acting as the receiver, giving that user's staging
        // folder, the one the service will use.
        ImpersonationScope asReceiver(*receiver);
        run = transferpath::mapPasteFolder(wireRun).toStdString();
    }

    // Runs as an unprivileged account that tries to create the staging folder first and open it to
    // everybody.
    test::UnprivilegedChild planter([folder = run.parent_path()] {
        std::error_code failed;
        fs::create_directories(folder, failed);
        if (!failed) fs::permissions(folder, fs::perms::all, failed);
        return failed ? "refused" : "made";
    });
    // The planter's result is ignored: made or refused, the checks below must hold.
    planter.result();

    Probe probe;
    const QByteArray content = "the receiver's contract";
    const QString file = wireRun + "/contract.txt";
    probe.feed(WireWriter(SubType::MakeDirectory).string(wireRun).take());
    probe.feed(WireWriter(SubType::UploadStart).string(file).u64(std::uint64_t(content.size())).take());
    probe.feed(chunk(SubType::UploadChunk, content));
    probe.feed(WireWriter(SubType::UploadDone).string(file).take());
    EXPECT_TRUE(probe.transferErrors().isEmpty()) << probe.transferErrors().join("; ").toStdString();
    ASSERT_EQ(test::readFile(run / "contract.txt"), content);
    struct stat folder {};
    ASSERT_EQ(::stat(run.parent_path().c_str(), &folder), 0);
    // The staging folder ends up owned by the receiver with mode 0700, whoever tried to create it
    // first.
    EXPECT_EQ(folder.st_uid, kReceiver);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    test::UnprivilegedChild intruder([run] {
        std::string done;
        const int fd = ::open((run / "contract.txt").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) done += "read ", ::close(fd);
        std::error_code failed;
        fs::directory_iterator listing(run.parent_path(), failed);
        if (!failed) done += "listed ";
        if (::rename((run / "contract.txt").c_str(), (run / "swapped").c_str()) == 0) done += "swapped ";
        // Each action that works adds a word, so an empty result means reading, listing and
        // renaming all failed.
        return done;
    });
    EXPECT_EQ(intruder.result(), "");
}

}  // namespace
}  // namespace veltrix
