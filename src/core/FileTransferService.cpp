/*
 * Carries the file-transfer part of a session, for both the serving and the requesting side.
 * handleFileTransferMessage reads the first byte of each message as its sub-type and passes the
 * body to one handler per type. On the serving side, file access runs as the interactive user.
 * Local requests run as the account that asked, and logging and answering happen afterwards as the
 * service. An incoming upload and a requested download are each buffered whole in memory, bounded
 * by the announced size and kMaxTransferSize, and written in one replacing write at their end.
 * Outgoing files are streamed chunk by chunk, paced against the transport's buffered amount;
 * because the event loop runs during a send, the instance may be deleted mid-send, which QPointer
 * checks catch. sending_ allows one outgoing stream at a time, and sessionEnded_ stops every later
 * send.
 */
#include "core/FileTransferService.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <spdlog/spdlog.h>

#include "core/FileTransferWire.h"
#include "core/ImpersonationScope.h"
#include "core/TransferPath.h"
#include "platform/files/NoFollowFiles.h"
#include "platform/files/StagingFolder.h"
#include "shared/Logging.h"

namespace veltrix {

using namespace filetransfer;
namespace files = platform::files;

namespace {

// The longest a send keeps the thread without running the event loop while the transport keeps up
// (see waitForSendBuffer).
constexpr qint64 kYieldIntervalMs = 20;
// Bound on the listing requests remembered: when it is full the oldest is forgotten, and its
// answer is then dropped as never requested.
constexpr qsizetype kMaxRequestedListings = 64;
// A partner's error text shown to the user is cut here: it is echoed into one pipe message.
constexpr qsizetype kMaxRemoteErrorText = 4096;
// Sent to the partner when no interactive user can be acted as; each serving handler checks this
// before checking the path.
const QString kNoUserSession = QStringLiteral("Access denied: no interactive user session");
const QString kViewingSideServesNothing = QStringLiteral("Access denied: the viewing side serves no files");

// Every path or text that comes from the partner goes through logging::peerText before it reaches
// the log.
std::string shown(const QString& value) { return logging::peerText(value); }

// The serving side's answers to a listing, a folder or an upload request: such an error says
// nothing about a download in progress. Any other error may be the download's and ends it.
bool belongsToAnotherRequest(const QString& error) {
    // Matched by prefix, because most serving errors end with the path; e.g. "Cannot list
    // directory: /tmp" matches. A new serving-side error that is not about a download needs its
    // prefix here, or it would end a download requested meanwhile.
    static const QStringList prefixes{
        QStringLiteral("Directory does not exist: "), QStringLiteral("Cannot list directory: "),
        QStringLiteral("Failed to create directory: "), QStringLiteral("Access denied: invalid directory path"),
        QStringLiteral("Access denied: invalid upload path"), QStringLiteral("Upload too large"),
        QStringLiteral("Upload exceeded size cap"), QStringLiteral("Upload aborted: "),
        QStringLiteral("Upload incomplete: "), QStringLiteral("Cannot write file: "),
    };
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const QString& p) { return error.startsWith(p); });
}

// A non-null name is how handleFileTransferMessage tells a request from an answer. A new request
// type must be listed here, or the viewing side would serve it.
const char* requestName(SubType type) {
    switch (type) {
    case SubType::List: return "LIST";
    case SubType::DownloadRequest: return "DOWNLOAD_REQUEST";
    case SubType::UploadStart: return "UPLOAD_START";
    case SubType::UploadChunk: return "UPLOAD_CHUNK";
    case SubType::UploadDone: return "UPLOAD_DONE";
    case SubType::MakeDirectory: return "MKDIR";
    default: return nullptr;  // not a request: the requesting side's own messages
    }
}

// An empty path, "/" and "\" all name the top of the tree, which serveListing lists without acting
// as the user.
bool isRootListing(const QString& path) { return path.isEmpty() || path == u"/" || path == u"\\"; }

// Sorted into directories first, then names compared without case: a folder "b" comes before
// "A.txt", and "a.txt" before "B.txt".
QList<FileEntry> sortedEntries(const std::vector<files::DirectoryEntry>& found) {
    QList<FileEntry> entries;
    entries.reserve(static_cast<qsizetype>(found.size()));
    for (const files::DirectoryEntry& entry : found)
        entries.append({QString::fromStdString(entry.name), entry.isDirectory, static_cast<std::int64_t>(entry.size)});
    std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
        if (a.isDir != b.isDir) return a.isDir;
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    return entries;
}

// Runs `access` as the interactive user and gives its result; nothing when there is no user to act
// as. The thread has the user's identity only while `access` runs, and `access` writes no log line:
// the log folder is the service's, and a rotation of the log as the user would fail. Whatever is to
// be logged or sent is done with the result, as the service.
template <typename Access>
auto asInteractiveUser(Access&& access) -> std::optional<std::invoke_result_t<Access&>> {
    ImpersonationScope user;
    // The outer optional is empty only when there is no user. Callers test it first for the
    // no-session error, then the inner value for the access's own failure.
    if (!user.isImpersonating()) return std::nullopt;
    return access();
}

// The same as `requester`, the account a local request acts for.
template <typename Access>
auto asRequester(const FileTransferService::Requester& requester, Access&& access)
    -> std::optional<std::invoke_result_t<Access&>> {
    ImpersonationScope user(requester);
    if (!user.isImpersonating()) return std::nullopt;
    return access();
}

// Marks the instance as sending for the life of the object, unless the instance is deleted first.
class SendingFlag {
public:
    // Sets the flag at once. The destructor clears it only while the owner still exists, since a
    // processEvents call during the stream may delete the instance, and the flag then lies in
    // freed memory.
    SendingFlag(FileTransferService* owner, bool& flag) : owner_(owner), flag_(flag) { flag_ = true; }
    ~SendingFlag() {
        if (owner_) flag_ = false;
    }

private:
    QPointer<FileTransferService> owner_;
    bool& flag_;
};

}  // namespace

// With an empty send_, sendMessage fails every message. With an empty bufferedAmount_,
// waitUntilSent returns at once.
FileTransferService::FileTransferService(SendFunction send, BufferedAmountFunction bufferedAmount, Side side,
                                         QObject* parent)
    : QObject(parent), send_(std::move(send)), bufferedAmount_(std::move(bufferedAmount)), side_(side) {}

// Logs the count of a stray-chunk run that no later start or done closed.
FileTransferService::~FileTransferService() { reportStrayDownloadChunks(); }

// A message is one sub-type byte followed by its body; an empty message is dropped without a log
// line.
void FileTransferService::handleFileTransferMessage(const std::uint8_t* data, std::size_t length) {
    if (length == 0) return;
    WireReader body(data + 1, length - 1);
    const auto type = static_cast<SubType>(data[0]);
    // On the viewing side every request is refused here, before the switch, so no serving handler
    // runs there; answers still reach the requesting handlers.
    if (side_ == Side::Viewing && requestName(type)) return refuseToServe(type, body);
    switch (type) {
    case SubType::List: return serveListing(body);
    case SubType::Listing: return receiveListing(data + 1, length - 1);
    case SubType::DownloadRequest: return serveDownload(body);
    case SubType::DownloadStart: return receiveDownloadStart(body);
    case SubType::UploadStart: return receiveUploadStart(body);
    case SubType::UploadChunk: return receiveUploadChunk(body);
    case SubType::UploadDone: return finishUpload();
    case SubType::TransferError: return receiveTransferError(body);
    case SubType::DownloadChunk: return receiveDownloadChunk(body);
    case SubType::DownloadDone: return finishDownload();
    case SubType::MakeDirectory: return makeDirectory(body);
    }
    // Only reached for bytes outside the listed sub-types, because each case returns.
    spdlog::warn("FileTransfer: unknown sub-type 0x{:02x}", data[0]);
}

// ---- Serving side ----

void FileTransferService::refuseToServe(SubType type, WireReader& body) {
    // Chunks belong to an upload that was refused at its start: dropped without an answer each.
    if (type == SubType::UploadChunk) {
        spdlog::debug("FileTransfer: dropped an upload chunk from the partner: this side serves no files");
        return;
    }
    // Every other refused request begins with a path. An UploadDone's path is not read, so it is
    // logged empty.
    const QString path = type == SubType::UploadDone ? QString() : body.string();
    spdlog::warn("FileTransfer: refused the partner's {} '{}': the viewing side serves no files", requestName(type),
                 shown(path));
    // One error per refused request; only upload chunks go unanswered.
    sendTransferError(kViewingSideServesNothing);
}

void FileTransferService::serveListing(WireReader& body) {
    const QString path = body.string();
    spdlog::info("FileTransfer: listing directory '{}'", shown(path));
    platform::SystemError error;
    std::optional<std::vector<files::DirectoryEntry>> found;
    if (isRootListing(path)) {
        // The top of the tree is listed as the service: it tells nothing a user could not see.
        found = files::listDirectory("/", error);
    } else {
        transferpath::CheckedTransferPath local;
        // local is filled inside the call, so the refusal is logged after it, once the thread acts
        // as the service again.
        auto listed = asInteractiveUser([&] {
            local = transferpath::checkTransferPath(path);
            return local.accepted() ? files::listDirectory(local.path.toStdString(), error) : std::nullopt;
        });
        if (!listed) return sendTransferError(kNoUserSession);
        if (!local.accepted()) return refusePath(local, QStringLiteral("Access denied: invalid path"));
        found = std::move(*listed);
    }
    // Error codes ENOENT and ENOTDIR become "does not exist", every other failure "Cannot list
    // directory". Both texts are in belongsToAnotherRequest, so neither ends a download the
    // partner is waiting for.
    if (!found) {
        if (error.code == ENOENT || error.code == ENOTDIR)
            return sendTransferError(QStringLiteral("Directory does not exist: ") + path);
        return sendTransferError(QStringLiteral("Cannot list directory: ") + path);
    }
    sendMessage(listingMessage(path, sortedEntries(*found)));
}

void FileTransferService::serveDownload(WireReader& body) {
    const QString path = body.string();
    spdlog::info("FileTransfer: serving download request for '{}'", shown(path));
    // sending_ also covers an upload this side is streaming. This text is not in
    // belongsToAnotherRequest, so the requesting side ends the download it asked for.
    if (sending_) return sendTransferError(QStringLiteral("Another file transfer is in progress"));
    transferpath::CheckedTransferPath local;
    platform::SystemError error;
    auto opened = asInteractiveUser([&] {
        local = transferpath::checkTransferPath(path);
        return local.accepted() ? files::openRegularFileForReading(local.path.toStdString(), error) : std::nullopt;
    });
    if (!opened) return sendTransferError(kNoUserSession);
    if (!local.accepted()) return refusePath(local, QStringLiteral("Access denied: invalid path"));
    auto& file = *opened;
    if (!file) return sendTransferError(QStringLiteral("Cannot open file: ") + path);
    // The size is checked before anything is sent, so an oversized file gets an error instead of a
    // DownloadStart.
    if (file->size > kMaxTransferSize) return sendTransferError(QStringLiteral("File too large (max 100 MB): ") + path);

    // Status byte 0 means accepted (receiveDownloadStart fails the download on any other value),
    // followed by the size. No file bytes ride in this start, though the receiver would accept
    // some.
    if (!sendMessage(WireWriter(SubType::DownloadStart).u8(0).u64(file->size).take())) return;
    // sending_ stays set from here until the return, across every event-loop turn inside
    // streamFile.
    SendingFlag flag(this, sending_);
    const StreamResult result = streamFile(*file, SubType::DownloadChunk, [](std::uint64_t, std::size_t) {});
    // Destroyed means nothing of the instance may be touched. After SendFailed, an error message
    // could not be carried either.
    if (result == StreamResult::Destroyed || result == StreamResult::SendFailed) return;
    // This text matches no prefix in belongsToAnotherRequest, so it ends the partner's download.
    if (result == StreamResult::ReadFailed) return sendTransferError(QStringLiteral("Cannot read file: ") + path);
    sendMessage(WireWriter(SubType::DownloadDone).take());
    spdlog::info("FileTransfer: download served '{}' ({} bytes in chunks)", shown(path), file->size);
}

void FileTransferService::receiveUploadStart(WireReader& body) {
    // A new start discards any upload still buffered.
    clearUpload();
    const QString path = body.string();
    // preparePasteStaging sends its own error when it returns false.
    if (!preparePasteStaging(path)) return;
    const auto checked = asInteractiveUser([&] { return transferpath::checkTransferPath(path); });
    if (!checked) return sendTransferError(kNoUserSession);
    if (!checked->accepted()) return refusePath(*checked, QStringLiteral("Access denied: invalid upload path"));
    const QString local = checked->path;
    const auto size = body.u64();
    // A start without a size is dropped silently. No upload is in progress, so its chunks are
    // ignored and its UploadDone gets "no valid upload".
    if (!size) return;
    if (*size > kMaxTransferSize) {
        spdlog::warn("FileTransfer: rejected oversize upload ({} bytes > {} cap)", *size, kMaxTransferSize);
        return sendTransferError(QStringLiteral("Upload too large (max 100 MB)"));
    }
    uploadPath_ = local;
    uploadExpectedSize_ = *size;
    // The reserve is capped at kMaxReserve, so an announced size alone does not allocate that
    // much.
    uploadBuffer_.reserve(static_cast<qsizetype>(std::min(*size, kMaxReserve)));
    spdlog::info("FileTransfer: receiving upload '{}' ({} bytes)", shown(local), *size);
}

void FileTransferService::receiveUploadChunk(WireReader& body) {
    // A chunk must carry its 32-bit field, which is not used here. Chunks with no upload in
    // progress, including those after an overflow, are dropped silently.
    if (!body.u32() || uploadPath_.isEmpty()) return;
    const std::size_t size = body.remaining();
    // The announced size is the limit: a peer that sends more is cut off at once.
    if (std::uint64_t(uploadBuffer_.size()) + size <= std::min(uploadExpectedSize_, kMaxTransferSize)) {
        uploadBuffer_.append(reinterpret_cast<const char*>(body.current()), static_cast<qsizetype>(size));
        return;
    }
    spdlog::warn("FileTransfer: upload exceeded {}-byte cap, discarding chunk", std::min(uploadExpectedSize_, kMaxTransferSize));
    sendTransferError(QStringLiteral("Upload exceeded size cap"));
    clearUpload();
}

void FileTransferService::finishUpload() {
    if (uploadPath_.isEmpty()) {
        spdlog::warn("FileTransfer: UPLOAD_DONE without a prior valid UPLOAD_START — dropping {} buffered bytes",
                     uploadBuffer_.size());
        sendTransferError(QStringLiteral("Upload aborted: no valid upload in progress"));
        return clearUpload();
    }
    // The byte count must match exactly; an upload that stops short is reported, not written.
    if (std::uint64_t(uploadBuffer_.size()) != uploadExpectedSize_) {
        spdlog::warn("FileTransfer: upload '{}' ended after {} of {} bytes", shown(uploadPath_), uploadBuffer_.size(),
                     uploadExpectedSize_);
        sendTransferError(QStringLiteral("Upload incomplete: received %1 of %2 bytes")
                              .arg(uploadBuffer_.size())
                              .arg(uploadExpectedSize_));
        return clearUpload();
    }
    platform::SystemError error;
    // The whole buffer replaces the file, written as the interactive user.
    const auto written = asInteractiveUser([&] {
        return files::writeFileReplacing(uploadPath_.toStdString(), uploadBuffer_.constData(),
                                         static_cast<std::size_t>(uploadBuffer_.size()), error);
    });
    if (!written) {
        sendTransferError(kNoUserSession);
    } else if (!*written) {
        spdlog::warn("FileTransfer: writing '{}' failed: {}", shown(uploadPath_), error.text());
        sendTransferError(QStringLiteral("Cannot write file: ") + uploadPath_);
    } else {
        spdlog::info("FileTransfer: received upload -> '{}' ({} bytes)", shown(uploadPath_), uploadBuffer_.size());
    }
    // The buffer is freed on each of the three outcomes.
    clearUpload();
}

void FileTransferService::makeDirectory(WireReader& body) {
    const QString path = body.string();
    if (!preparePasteStaging(path)) return;
    transferpath::CheckedTransferPath local;
    platform::SystemError error;
    const auto made = asInteractiveUser([&] {
        local = transferpath::checkTransferPath(path);
        // makeDirectories runs only for an accepted path, so a false result for a refused path is
        // answered by the refusal below.
        return local.accepted() && files::makeDirectories(local.path.toStdString(), error);
    });
    if (!made) return sendTransferError(kNoUserSession);
    if (!local.accepted()) return refusePath(local, QStringLiteral("Access denied: invalid directory path"));
    if (!*made) {
        spdlog::warn("FileTransfer: mkpath failed for '{}'", shown(local.path));
        return sendTransferError(QStringLiteral("Failed to create directory: ") + path);
    }
    // Kept as the partner named it: the staging folder it maps to is the receiving account's.
    createdDirectories_.insert(QDir::cleanPath(path));
    spdlog::info("FileTransfer: created directory '{}'", shown(local.path));
}

// ---- Requesting side ----

void FileTransferService::requestListing(const QString& remotePath) {
    if (requestedListings_.size() == kMaxRequestedListings) requestedListings_.removeFirst();
    // Duplicates are kept: two requests for one path each take one answer, because removeOne takes
    // only the first match.
    requestedListings_.append(remotePath);
    sendMessage(WireWriter(SubType::List).string(remotePath).take());
    spdlog::info("FileTransfer: requested listing for '{}'", shown(remotePath));
}

void FileTransferService::requestCreateDirectory(const QString& remotePath) {
    sendMessage(WireWriter(SubType::MakeDirectory).string(remotePath).take());
    spdlog::info("FileTransfer: requested create directory '{}'", shown(remotePath));
}

void FileTransferService::requestDownload(const QString& remotePath, const QString& localPath) {
    requestDownload(remotePath, localPath, interactiveUserToken());
}

void FileTransferService::requestDownload(const QString& remotePath, const QString& localPath,
                                          const std::optional<Requester>& requester) {
    // Fails before any state changes, so a download already in progress is untouched.
    if (!requester) return emit fileError(QStringLiteral("Cannot write to local file: no interactive user session"));
    // Checked as the requester: the service's own view of the path (through folders the requester
    // may not enter) is none of its business.
    const auto checked = asRequester(*requester, [&] { return transferpath::checkTransferPath(localPath); });
    if (!checked) return emit fileError(QStringLiteral("Cannot write to local file: no interactive user session"));
    if (!checked->accepted()) {
        checked->logRefusal();
        return emit fileError(QStringLiteral("Invalid local save path: %1").arg(localPath));
    }
    // A new request drops any download in progress; chunks still arriving for it then count as
    // stray.
    clearDownload();
    downloadRequested_ = true;
    downloadLocalPath_ = checked->path;
    downloadRemotePath_ = remotePath;
    downloadRequester_ = requester;
    if (!sendMessage(WireWriter(SubType::DownloadRequest).string(remotePath).take())) {
        // Cleared again, so no request is left marked as waiting for an answer that will never
        // come.
        clearDownload();
        return emit fileError(QStringLiteral("Cannot request the download: the session is not connected"));
    }
    spdlog::info("FileTransfer: requested download of '{}'", shown(remotePath));
}

void FileTransferService::cancelLocalTransfers() {
    // The download is dropped without fileError, since no client is left to hear it.
    if (downloadRequested_) {
        spdlog::warn("FileTransfer: the client that requested the download of '{}' has gone — dropping it",
                     shown(downloadRemotePath_));
        clearDownload();
    }
    if (!uploadSending_.isEmpty()) {
        spdlog::warn("FileTransfer: the client that requested the upload of '{}' has gone — stopping it",
                     shown(uploadSending_));
        // Only a flag: streamFile stops before its next chunk, and after the final wait sendFile
        // finishes without reporting completion.
        uploadCancelled_ = true;
    }
}

void FileTransferService::receiveListing(const std::uint8_t* body, std::size_t size) {
    const Listing listing = parseListing(body, size);
    // The answer must name exactly a requested path; one never asked for, or already answered, is
    // dropped.
    if (!requestedListings_.removeOne(listing.path)) {
        spdlog::warn("FileTransfer: listing for '{}' that was never requested — dropping", shown(listing.path));
        return;
    }
    spdlog::info("FileTransfer: received listing for '{}' ({} entries)", shown(listing.path), listing.entries.size());
    emit directoryListed(listing.path, listing.entries);
    // A cut listing is still shown, then also reported with the number of entries it holds.
    if (!listing.cut) return;
    spdlog::warn("FileTransfer: listing for '{}' cut after {} entries", shown(listing.path), listing.entries.size());
    emit fileError(QStringLiteral("Cannot list directory: %1 (too large; only its first %2 entries are shown)")
                       .arg(listing.path)
                       .arg(listing.entries.size()));
}

void FileTransferService::receiveTransferError(WireReader& body) {
    // Cut to kMaxRemoteErrorText characters before it is logged or emitted.
    const QString message = body.string().left(kMaxRemoteErrorText);
    spdlog::error("FileTransfer: remote error: {}", shown(message));
    // The partner gave up the download: whatever it sends for it afterwards was not asked for.
    if (downloadRequested_ && !belongsToAnotherRequest(message)) {
        spdlog::warn("FileTransfer: the download of '{}' ends at the partner's error", shown(downloadRemotePath_));
        clearDownload();
    }
    emit fileError(message);
}

void FileTransferService::receiveDownloadStart(WireReader& body) {
    // A start closes any run of stray chunks, so that run's count is logged before the new
    // download.
    reportStrayDownloadChunks();
    const auto status = body.u8();
    // A start without its status byte is dropped, and the state is left as it was.
    if (!status) return;
    if (!downloadRequested_) {
        spdlog::warn("FileTransfer: DOWNLOAD_START with no requested download — dropping");
        return;
    }
    if (*status != 0) {
        clearDownload();
        return emit fileError(QStringLiteral("Remote file download failed"));
    }
    const auto size = body.u64();
    // Without a size the download stays requested but not started, so the chunks that follow count
    // as stray.
    if (!size) return;
    if (*size > kMaxTransferSize) {
        clearDownload();
        return emit fileError(QStringLiteral("Remote file too large: %1 bytes (max %2)").arg(*size).arg(kMaxTransferSize));
    }
    downloadStarted_ = true;
    downloadExpectedSize_ = *size;
    downloadBuffer_.clear();
    downloadBuffer_.reserve(static_cast<qsizetype>(std::min(*size, kMaxReserve)));
    // The transfer stats are shared with uploads; whichever transfer starts resets them.
    bytesTotal_ = static_cast<qint64>(*size);
    bytesTransferred_ = 0;
    transferClock_.start();
    // Accepted: the client hears at once that this download can no longer be refused, so that
    // a refusal arriving now is taken for a later request's (the partner may answer those while
    // it sends this file).
    emit fileDownloadProgress(downloadRemotePath_, 0);
    // File bytes may follow the size in the same message; more bytes than announced ends the
    // download.
    if (body.remaining() == 0) return;
    if (body.remaining() > *size) {
        spdlog::warn("FileTransfer: download exceeded cap ({} + {} > {}) — aborting", 0, body.remaining(), *size);
        clearDownload();
        return emit fileError(QStringLiteral("Remote file exceeded the allowed transfer size"));
    }
    appendDownloadBytes(body.current(), body.remaining());
    // A start that carries the whole file finishes the download here, so a DownloadDone after it
    // only logs "no active download".
    if (std::uint64_t(downloadBuffer_.size()) == downloadExpectedSize_) finishDownload();
}

void FileTransferService::receiveDownloadChunk(WireReader& body) {
    if (!body.u32()) return;
    if (!downloadStarted_) {
        // A download that ended early (a viewer gone, a session ending) leaves the rest of its file
        // in flight: one line for the run, with the count once it ends.
        if (strayDownloadChunks_++ == 0) spdlog::warn("FileTransfer: download chunk with no active download — dropping");
        return;
    }
    const std::size_t size = body.remaining();
    const std::uint64_t limit = std::min(downloadExpectedSize_, kMaxTransferSize);
    // E.g. 100 bytes expected, 90 buffered and a 20-byte chunk give 110 > 100: the download is
    // cleared and reported.
    if (std::uint64_t(downloadBuffer_.size()) + size > limit) {
        spdlog::warn("FileTransfer: download exceeded cap ({} + {} > {}) — aborting", downloadBuffer_.size(), size, limit);
        clearDownload();
        return emit fileError(QStringLiteral("Remote file exceeded the allowed transfer size"));
    }
    appendDownloadBytes(body.current(), size);
}

void FileTransferService::appendDownloadBytes(const std::uint8_t* data, std::size_t size) {
    downloadBuffer_.append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    addTransferredBytes(static_cast<qint64>(size));
    // An empty file emits no progress here.
    if (downloadExpectedSize_ > 0) {
        // E.g. 50 of 200 bytes gives 25. The cap of 99 leaves 100 to finishDownload, once the file
        // has been written.
        const auto percent = std::min<std::uint64_t>(std::uint64_t(downloadBuffer_.size()) * 100 / downloadExpectedSize_, 99);
        emit fileDownloadProgress(downloadRemotePath_, static_cast<int>(percent));
    }
}

void FileTransferService::reportStrayDownloadChunks() {
    // Only above 1, because the first stray chunk was already logged by itself.
    if (strayDownloadChunks_ > 1)
        spdlog::warn("FileTransfer: dropped {} download chunks with no active download", strayDownloadChunks_);
    strayDownloadChunks_ = 0;
}

void FileTransferService::finishDownload() {
    reportStrayDownloadChunks();
    if (!downloadStarted_) {
        spdlog::warn("FileTransfer: DOWNLOAD_DONE with no active download — ignoring");
        return;
    }
    if (std::uint64_t(downloadBuffer_.size()) != downloadExpectedSize_) {
        const QString message = QStringLiteral("Remote file transfer incomplete: %1 of %2 bytes")
                                    .arg(downloadBuffer_.size())
                                    .arg(downloadExpectedSize_);
        clearDownload();
        return emit fileError(message);
    }
    // Copied, because clearDownload runs before the signals that need these paths.
    const QString localPath = downloadLocalPath_;
    const QString remotePath = downloadRemotePath_;
    platform::SystemError error;
    // downloadRequester_ is set whenever downloadStarted_ is: requestDownload sets it, and
    // clearDownload resets both together.
    const auto written = asRequester(*downloadRequester_, [&] {
        return files::writeFileReplacing(localPath.toStdString(), downloadBuffer_.constData(),
                                         static_cast<std::size_t>(downloadBuffer_.size()), error);
    });
    // Read before clearDownload frees the buffer.
    const qsizetype size = downloadBuffer_.size();
    clearDownload();
    if (!written) return emit fileError(QStringLiteral("Cannot write to local file: no interactive user session"));
    if (!*written) {
        spdlog::warn("FileTransfer: writing '{}' failed: {}", shown(localPath), error.text());
        return emit fileError(QStringLiteral("Cannot write to local file: %1").arg(localPath));
    }
    spdlog::info("FileTransfer: download complete -> '{}' ({} bytes)", shown(localPath), size);
    emit fileDownloadProgress(remotePath, 100);
    emit fileDownloadComplete(localPath);
}

void FileTransferService::sendFile(const QString& localPath, const QString& remotePath) {
    sendFile(localPath, remotePath, interactiveUserToken());
}

void FileTransferService::sendFile(const QString& localPath, const QString& remotePath,
                                   const std::optional<Requester>& requester) {
    // One outgoing stream at a time, served downloads included.
    if (sending_) return emit fileError(QStringLiteral("Another file transfer is in progress"));
    if (!requester) return emit fileError(QStringLiteral("Cannot open local file: no interactive user session"));
    transferpath::CheckedTransferPath local;
    platform::SystemError error;
    auto opened = asRequester(*requester, [&] {
        local = transferpath::checkTransferPath(localPath);
        return local.accepted() ? files::openRegularFileForReading(local.path.toStdString(), error) : std::nullopt;
    });
    if (!opened) return emit fileError(QStringLiteral("Cannot open local file: no interactive user session"));
    if (!local.accepted()) {
        local.logRefusal();
        return emit fileError(QStringLiteral("Invalid local file path: %1").arg(localPath));
    }
    auto& file = *opened;
    if (!file) return emit fileError(QStringLiteral("Cannot open local file: %1").arg(localPath));
    if (file->size > kMaxTransferSize) return emit fileError(QStringLiteral("File too large (max 100 MB): %1").arg(localPath));

    // The stats restart before the start message is sent.
    bytesTotal_ = static_cast<qint64>(file->size);
    bytesTransferred_ = 0;
    transferClock_.start();
    const QString stopped = QStringLiteral("Upload of %1 stopped: the session is not connected").arg(localPath);
    // If the start cannot be sent, nothing has been marked as sending yet.
    if (!sendMessage(WireWriter(SubType::UploadStart).string(remotePath).u64(file->size).take()))
        return emit fileError(stopped);
    SendingFlag flag(this, sending_);
    uploadSending_ = localPath;
    uploadCancelled_ = false;
    // Progress is the share sent so far: e.g. 150 of 600 bytes gives 25.
    const StreamResult result = streamFile(*file, SubType::UploadChunk, [&](std::uint64_t sent, std::size_t chunk) {
        if (file->size > 0) emit fileUploadProgress(remotePath, static_cast<int>(sent * 100 / file->size));
        addTransferredBytes(static_cast<qint64>(chunk));
    });
    // The end of the session reported the failure already (before the instance went away).
    if (result == StreamResult::Destroyed) return;
    // No error here: a cancel follows a client that has gone, and a session end is reported by
    // endSession.
    if (sessionEnded_ || result == StreamResult::Cancelled) return uploadSending_.clear();
    // Only Done keeps uploadSending_ through the final wait, so a cancel or session end during
    // that wait is still seen.
    if (result != StreamResult::Done) uploadSending_.clear();
    if (result == StreamResult::SendFailed) return emit fileError(stopped);
    if (result == StreamResult::ReadFailed) return emit fileError(QStringLiteral("Cannot read local file: %1").arg(localPath));
    if (!sendMessage(WireWriter(SubType::UploadDone).string(remotePath).take())) {
        uploadSending_.clear();
        return emit fileError(stopped);
    }
    // Complete once the file has left this side, not when it was handed to the transport: what the
    // client does next (the paste announcement, the next file) then queues behind nothing of it.
    // A session that ends meanwhile fails the upload (reported by endSession).
    if (!waitUntilSent()) return;
    uploadSending_.clear();
    // The upload is not reported complete when the wait ended because of a session end or a
    // cancel.
    if (sessionEnded_ || uploadCancelled_) return;
    spdlog::info("FileTransfer: upload complete '{}' ({} bytes)", shown(remotePath), file->size);
    emit fileUploadComplete();
}

void FileTransferService::endSession() {
    // Set first, so sendMessage refuses every later message, including from a send loop that
    // resumes after this returns.
    sessionEnded_ = true;
    if (downloadRequested_) {
        spdlog::warn("FileTransfer: session ended during the download of '{}' ({} of {} bytes)", shown(downloadRemotePath_),
                     downloadBuffer_.size(), downloadExpectedSize_);
        const QString message = QStringLiteral("Download of %1 failed: the session ended").arg(downloadRemotePath_);
        clearDownload();
        emit fileError(message);
    }
    // An incoming upload is only logged and dropped, since the partner it would answer is gone.
    if (!uploadPath_.isEmpty())
        spdlog::warn("FileTransfer: session ended during the upload to '{}' — dropping {} bytes", shown(uploadPath_),
                     uploadBuffer_.size());
    clearUpload();
    if (!uploadSending_.isEmpty()) {
        spdlog::warn("FileTransfer: session ended during the upload of '{}'", shown(uploadSending_));
        const QString message = QStringLiteral("Upload of %1 failed: the session ended").arg(uploadSending_);
        uploadSending_.clear();
        emit fileError(message);
    }
}

bool FileTransferService::isCreatedDirectory(const QString& path) const {
    if (path.isEmpty()) return false;
    // Looked up cleaned, the same way makeDirectory stored it.
    return createdDirectories_.contains(QDir::cleanPath(path));
}

bool FileTransferService::preparePasteStaging(const QString& path) {
    // Returns false only after sending an error. Paths outside the paste folder, and the no-user
    // case, pass through and are answered by the access that follows.
    if (!transferpath::isInWirePasteFolder(path)) return true;
    const auto user = interactiveUserToken();
    if (!user) return true;  // nothing to stage for: the access itself answers
    platform::SystemError error;
    if (platform::staging::preparePasteFolder(user->uid, user->gid, error)) return true;
    spdlog::warn("FileTransfer: cannot make the paste staging folder of uid {}: {}", user->uid, error.text());
    sendTransferError(QStringLiteral("Failed to create directory: ") + path);
    return false;
}

// ---- Sending ----

bool FileTransferService::sendMessage(const QByteArray& message) {
    // An ended session or an empty send_ counts as a failed send, logged with the sub-type byte
    // and the size.
    if (!sessionEnded_ && send_ && send_(message)) return true;
    spdlog::warn("FileTransfer: message 0x{:02x} of {} bytes could not be sent", std::uint8_t(message[0]), message.size());
    return false;
}

void FileTransferService::sendTransferError(const QString& message) {
    sendMessage(WireWriter(SubType::TransferError).string(message).take());
}

void FileTransferService::refusePath(const transferpath::CheckedTransferPath& checked, const QString& message) {
    checked.logRefusal();
    sendTransferError(message);
}

FileTransferService::StreamResult FileTransferService::streamFile(
    const files::ReadableFile& file, SubType type, const std::function<void(std::uint64_t, std::size_t)>& afterChunk) {
    std::uint64_t offset = 0;
    // Pacing restarts with each file, so the drain measure of the last file does not carry over.
    pacing_.start(FileSendPacing::Clock::now());
    while (offset < file.size) {
        // Waits for the transport's buffer before each chunk; the instance may be deleted during
        // that wait.
        if (!waitForSendBuffer()) return StreamResult::Destroyed;
        // Cancelling is checked only for uploads, between chunks.
        if (type == SubType::UploadChunk && uploadCancelled_) return StreamResult::Cancelled;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, file.size - offset));
        // Room for the header and want bytes. The read fills the space after the header, and
        // truncate trims it after a short read.
        QByteArray chunk = chunkMessage(type, offset, want);
        platform::SystemError error;
        const std::int64_t got = files::readSome(file.fd, chunk.data() + kChunkHeaderSize, want, error);
        // Zero bytes before file.size is reached means the file shrank while being sent, which
        // counts as a read failure.
        if (got <= 0) {
            spdlog::warn("FileTransfer: reading stopped at {} of {} bytes: {}", offset, file.size,
                         got < 0 ? error.text() : std::string("end of file"));
            return StreamResult::ReadFailed;
        }
        chunk.truncate(static_cast<qsizetype>(kChunkHeaderSize + std::size_t(got)));
        if (!sendMessage(chunk)) return StreamResult::SendFailed;
        // Pacing counts the whole message handed to send_, header included.
        pacing_.sent(std::uint64_t(chunk.size()));
        offset += std::uint64_t(got);
        afterChunk(offset, std::size_t(got));
    }
    return StreamResult::Done;
}

bool FileTransferService::waitForSendBuffer() {
    QPointer<FileTransferService> self(this);
    // With no buffered-amount function the queue counts as empty, so the wait loop below is never
    // entered.
    const std::uint64_t queuedNow = bufferedAmount_ ? bufferedAmount_() : 0;
    const std::uint64_t highWater = pacing_.highWater(queuedNow, FileSendPacing::Clock::now());
    // Above the high-water mark the send waits until at most a quarter of it remains queued: e.g.
    // a mark of 400000 bytes waits down to 100000.
    if (queuedNow <= highWater) {
        // A transport that keeps up never makes the send wait, so the thread's other work (the
        // transport's keep-alives, received messages, timers) gets a turn every few milliseconds.
        if (yieldClock_.isValid() && yieldClock_.elapsed() < kYieldIntervalMs) return true;
        QCoreApplication::processEvents();
        // processEvents may have deleted the instance.
        if (!self) return false;
        yieldClock_.start();
        return true;
    }
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const std::uint64_t queued = bufferedAmount_();
        if (queued <= FileSendPacing::lowWater(highWater)) return true;
        // After pacingTimeout_ the send goes on anyway instead of failing.
        if (waited.elapsed() > pacingTimeout_.count()) {
            spdlog::warn("FileTransfer: send buffer drain wait timed out at {} bytes queued — transport likely stalled", queued);
            return true;
        }
        if (!waitForEvents()) return false;
    }
}

bool FileTransferService::waitUntilSent() {
    QElapsedTimer waited;
    waited.start();
    // The loop also ends, returning true, when the session ends or when there is no
    // buffered-amount function.
    while (!sessionEnded_ && bufferedAmount_) {
        const std::uint64_t queued = bufferedAmount_();
        if (queued == 0) return true;
        // A timeout counts as sent: the upload still completes.
        if (waited.elapsed() > pacingTimeout_.count()) {
            spdlog::warn("FileTransfer: {} bytes still queued {} ms after the end of the upload — transport likely stalled",
                         queued, pacingTimeout_.count());
            return true;
        }
        if (!waitForEvents()) return false;
    }
    return true;
}

bool FileTransferService::waitForEvents() {
    QPointer<FileTransferService> self(this);
    // Rather than sleeping (which would also stop this thread from feeding the transport's
    // socket), wait in the event loop for the next event, at the latest a 5 ms tick.
    QTimer tick;
    tick.setSingleShot(true);
    // The timer posts an event within 5 ms, so the waiting processEvents returns even when nothing
    // else happens.
    tick.start(5);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return !self.isNull();
}

void FileTransferService::addTransferredBytes(qint64 bytes) {
    bytesTransferred_ += bytes;
    // The elapsed time is at least 1 ms to avoid dividing by zero. E.g. 2000000 of 10000000 bytes
    // after 1000 ms gives 2000000 B/s, 20 percent and an estimate of 4 s left.
    const qint64 elapsed = std::max<qint64>(transferClock_.isValid() ? transferClock_.elapsed() : 0, 1);
    const qint64 rate = bytesTransferred_ * 1000 / elapsed;
    int percent = 0, eta = 0;
    if (bytesTotal_ > 0) {
        percent = static_cast<int>(bytesTransferred_ * 100 / bytesTotal_);
        eta = rate > 0 ? static_cast<int>((bytesTotal_ - bytesTransferred_) / rate) : 0;
    }
    emit transferStats(rate, eta, percent);
}

void FileTransferService::clearDownload() {
    downloadRequested_ = downloadStarted_ = false;
    downloadRequester_.reset();
    // Assigning an empty array releases the buffer's memory along with its contents.
    downloadBuffer_ = QByteArray();
    downloadExpectedSize_ = 0;
}

void FileTransferService::clearUpload() {
    uploadPath_.clear();
    uploadBuffer_ = QByteArray();
    uploadExpectedSize_ = 0;
}

}  // namespace veltrix
