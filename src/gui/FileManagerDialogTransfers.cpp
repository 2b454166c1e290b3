// FileManagerDialog: the transfers. One command is outstanding at a time: a batch is a queue whose
// head is the running transfer, and each completion or error sends the next one. Remote folders
// are walked listing by listing before their files are downloaded.
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProgressBar>
#include <QSet>
#include <QTreeWidget>

#include <spdlog/spdlog.h>

#include "agent/ServiceIpcClient.h"
#include "gui/FileManagerDialog.h"
#include "gui/FileTransferOwnership.h"
#include "gui/LocalUploadPlan.h"
#include "gui/RemotePaths.h"

namespace veltrix {

namespace {

// Joins a name onto a local folder with QDir::filePath, which returns an absolute name unchanged;
// that is why names from the partner go through isUsableRemoteName before they reach it.
QString localJoin(const QString& folder, const QString& name) { return QDir(folder).filePath(name); }

// The last path component, used both as the name shown in statuses and as the name an uploaded
// file keeps on the partner's side.
QString localFileName(const QString& path) { return QFileInfo(path).fileName(); }

// A name from the partner that would not stay one component of a local path is never used.
bool isUsableRemoteName(const QString& name, const QString& where) {
    // Every caller drops the entry when this returns false, so a rejected name leaves only a
    // warning in the log, never a file or folder.
    if (remote_paths::isPlainName(name)) return true;
    spdlog::warn("FileManagerDialog: skipping the partner's entry '{}' in '{}': not a plain name", name.toStdString(),
                 where.toStdString());
    return false;
}

}  // namespace

// --- the transfer token -------------------------------------------------------------------------

bool FileManagerDialog::isTransferring() const {
    // walking_ is needed besides the queues: while folders are being listed, both queues may still
    // be empty.
    return walking_ || !downloadQueue_.isEmpty() || !uploadQueue_.isEmpty();
}

bool FileManagerDialog::holdsTransfer() const { return transferOwnership_->isHeldBy(this); }

bool FileManagerDialog::transferBlocked() {
    // Not blocked only when this dialog runs nothing and the token is free or already its own; a
    // batch of another window, or one of this dialog, sets the "in progress" status and gives
    // true.
    if (!isTransferring() && (!transferOwnership_->isHeld() || holdsTransfer())) return false;
    setStatus(tr("Another file transfer is in progress \u2014 please wait until it finishes."));
    return true;
}

// True only with the token taken; every later path that ends the batch must call endBatch, or the
// token stays held and transferBlocked refuses every window.
bool FileManagerDialog::beginBatch() {
    // Checked again: the paste flow may have started while a question was open.
    if (transferBlocked() || !transferOwnership_->tryAcquire(this)) return false;
    // Clearing here is why callers set skippedFolders_ and downloadDestination_ only after
    // beginBatch succeeds; a value set earlier would be lost.
    skippedFiles_.clear();
    skippedFolders_.clear();
    downloadDestination_.clear();
    return true;
}

void FileManagerDialog::endBatch() { transferOwnership_->release(this); }

// The range is set each time because a folder walk leaves the bar at 0..0, Qt's busy indicator,
// where a value would not show.
void FileManagerDialog::showBarAt(int percent) {
    progressBar_->setRange(0, 100);
    progressBar_->setValue(percent);
    progressBar_->show();
}

void FileManagerDialog::hideBar(const QString& status) {
    // Reset even while hidden, so a batch that ends right after a walk leaves no busy bar for the
    // next one.
    progressBar_->setRange(0, 100);
    progressBar_->hide();
    setStatus(status);
}

void FileManagerDialog::onTransferProgress(int percent) {
    // Progress from the service carries no owner, so it is used only while this dialog holds the
    // token, and not during a walk, when the bar is a busy indicator.
    if (!holdsTransfer() || walking_) return;
    progressBar_->setValue(percent);
}

// --- downloads ----------------------------------------------------------------------------------

void FileManagerDialog::onDownloadClicked() {
    // Only files are queued; selected folders are kept by name just for the end status, and each
    // file's target is its name inside localDestination(), paired with remote_paths::join of the
    // current remote folder and that name.
    const QList<QTreeWidgetItem*> selected = remoteView_->selectedItems();
    if (selected.isEmpty()) return setStatus(tr("Select one or more remote files to download."));
    const QString destination = localDestination();
    QList<PathPair> pairs;
    QStringList existing;
    QStringList folders;
    for (const QTreeWidgetItem* item : selected) {
        if (item->data(0, kIsFolderRole).toBool()) {
            folders << item->data(0, kNameRole).toString();
            continue;
        }
        const QString name = item->data(0, kNameRole).toString();
        if (!isUsableRemoteName(name, currentRemotePath_)) continue;
        const QString local = localJoin(destination, name);
        pairs.append({remote_paths::join(currentRemotePath_, name), local});
        // Files already on disk are gathered so one question can list them all before anything is
        // sent.
        if (QFileInfo::exists(local)) existing << name;
    }
    if (pairs.isEmpty()) return setStatus(tr("No files selected (folders are skipped)."));
    // Checked before the question, so nobody is asked to confirm a batch that could not run.
    if (transferBlocked()) return;
    // confirmOverwrite runs a modal question during which the dialog may be destroyed; the guard
    // keeps the status call off a deleted object.
    const QPointer<FileManagerDialog> self(this);
    if (!confirmOverwrite(existing, tr("These files already exist locally and will be overwritten:\n%1\n\nContinue?"))) {
        // The status must not go on telling of an earlier batch as if this one had run.
        if (self) setStatus(tr("Download cancelled \u2014 nothing was overwritten."));
        return;
    }
    // The token may have been taken while the question was open, so it is checked again here.
    if (!beginBatch()) return;
    // Set after beginBatch, which clears these fields.
    skippedFolders_ = folders;
    downloadDestination_ = destination;
    downloadQueue_ = pairs;
    startDownloadQueue();
}

void FileManagerDialog::startDownloadQueue() {
    // The total is fixed from the full queue so the "n of total" count stays stable as the head is
    // removed; the queue must not be empty, as startNextDownload reads its first entry.
    downloadTotal_ = int(downloadQueue_.size());
    showBarAt(0);
    startNextDownload();
}

void FileManagerDialog::startNextDownload() {
    // The head stays in the queue while its command runs and is removed only by the completion or
    // error that answers it; with 5 in total and 3 left the status reads "Copying 3 of 5".
    const auto& [remote, local] = downloadQueue_.first();
    setStatus(tr("Copying %1 of %2: %3")
                  .arg(downloadTotal_ - downloadQueue_.size() + 1)
                  .arg(downloadTotal_)
                  .arg(localFileName(local)));
    ipcClient_->downloadFile(remote, local);
}

bool FileManagerDialog::isRunningDownload(const FileRequest& request) const {
    // A failed request counts as this dialog's running download only when its kind and both paths
    // match the head; during a walk the queue holds files found but not yet sent, so none of them
    // is running.
    return holdsTransfer() && !walking_ && !downloadQueue_.isEmpty() && request.kind == FileRequest::Kind::Download &&
           request.remotePath == downloadQueue_.first().first && request.localPath == downloadQueue_.first().second;
}

bool FileManagerDialog::isRunningUpload(const FileRequest& request) const {
    // No walk check here: a walk only ever fills the download queue.
    return holdsTransfer() && !uploadQueue_.isEmpty() && request.kind == FileRequest::Kind::Upload &&
           request.localPath == uploadQueue_.first().first && request.remotePath == uploadQueue_.first().second;
}

void FileManagerDialog::onDownloadComplete(QString localPath) {
    // The completion names no owner, so it is taken as this dialog's only while the token is held;
    // localPath is not compared with the head.
    if (!holdsTransfer() || downloadQueue_.isEmpty()) return;
    downloadQueue_.removeFirst();
    if (downloadQueue_.isEmpty()) {
        endBatch();
        return hideBar(batchEndStatus(tr("All downloads complete."), downloadTotal_, true));
    }
    setStatus(tr("Downloaded: %1 \u2014 %2 remaining")
                  .arg(localFileName(localPath), QString::number(downloadQueue_.size())));
    startNextDownload();
}

// --- uploads ------------------------------------------------------------------------------------

void FileManagerDialog::onUploadClicked() {
    QStringList files;
    QStringList folders;
    for (const QString& path : selectedLocalPaths()) {
        const QFileInfo info(path);
        if (info.isFile()) files << path;
        else if (info.isDir()) folders << info.fileName();
    }
    if (files.isEmpty() && !folders.isEmpty())
        return setStatus(tr("No files selected (folders are skipped: copy and paste a folder to upload it)."));
    if (files.isEmpty()) return setStatus(tr("Select one or more local files to upload."));

    // The overwrite check uses the remote listing as shown now, the open folder's top-level
    // non-folder items, and compares names exactly; no new listing is requested.
    QSet<QString> remoteFiles;
    for (int i = 0; i < remoteView_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = remoteView_->topLevelItem(i);
        if (!item->data(0, kIsFolderRole).toBool()) remoteFiles.insert(item->data(0, kNameRole).toString());
    }
    QList<PathPair> pairs;
    QStringList existing;
    for (const QString& file : files) {
        const QString name = localFileName(file);
        pairs.append({file, remote_paths::join(currentRemotePath_, name)});
        if (remoteFiles.contains(name)) existing << name;
    }
    if (transferBlocked()) return;
    const QPointer<FileManagerDialog> self(this);
    if (!confirmOverwrite(existing,
                          tr("These files already exist on the remote and will be overwritten:\n%1\n\nContinue?"))) {
        if (self) setStatus(tr("Upload cancelled \u2014 nothing was overwritten."));
        return;
    }
    if (!beginBatch()) return;
    skippedFolders_ = folders;
    uploadQueue_ = pairs;
    startUploadQueue();
}

void FileManagerDialog::startUploadQueue() {
    uploadTotal_ = int(uploadQueue_.size());
    showBarAt(0);
    startNextUpload();
}

// Used for pasted local items, which may include folders: LocalUploadPlan gives the remote folders
// to create and the (local, remote) file pairs under the current remote folder. A failed folder
// creation only sets a status in onRequestFailed and does not stop the batch.
void FileManagerDialog::startUploads(const QStringList& localPaths) {
    if (!beginBatch()) return;
    const LocalUploadPlan plan = LocalUploadPlan::build(localPaths, currentRemotePath_);
    // Every folder exists on the partner before the first file is sent into it.
    for (const QString& folder : plan.remoteFolders) ipcClient_->createRemoteDirectory(folder);
    uploadQueue_ = plan.uploads;
    // An empty plan still took the token, so it is given back before the status.
    if (uploadQueue_.isEmpty()) {
        endBatch();
        return setStatus(tr("Nothing to upload."));
    }
    startUploadQueue();
}

void FileManagerDialog::startNextUpload() {
    const auto& [local, remote] = uploadQueue_.first();
    setStatus(tr("Copying %1 of %2: %3")
                  .arg(uploadTotal_ - uploadQueue_.size() + 1)
                  .arg(uploadTotal_)
                  .arg(localFileName(local)));
    ipcClient_->uploadFile(local, remote);
}

void FileManagerDialog::onUploadComplete() {
    // After the last file the remote folder is listed again so the uploaded files appear, with the
    // batch outcome kept over that listing's item count.
    if (!holdsTransfer() || uploadQueue_.isEmpty()) return;
    uploadQueue_.removeFirst();
    if (!uploadQueue_.isEmpty()) return startNextUpload();
    endBatch();
    // Hidden directly rather than through hideBar, whose status refreshRemoteFolder would replace
    // anyway.
    progressBar_->hide();
    refreshRemoteFolder(batchEndStatus(tr("All uploads complete."), uploadTotal_, false));
}

// --- the folder walk ----------------------------------------------------------------------------

void FileManagerDialog::downloadRemoteItems(const QString& destination) {
    // Pastes the remote clipboard into destination: files go straight into the download queue,
    // folders into the walk queue at depth 0 with their local path, which is made only when the
    // walk ends.
    if (!beginBatch()) return;
    downloadDestination_ = destination;
    downloadQueue_.clear();
    walkQueue_.clear();
    foldersToCreate_.clear();
    for (int i = 0; i < remoteClipboardPaths_.size(); ++i) {
        const QString& remote = remoteClipboardPaths_.at(i);
        const QString fileName = remote_paths::fileName(remote);
        // A path whose last component is empty uses the whole path as the name, which must then
        // pass the plain-name check.
        const QString name = fileName.isEmpty() ? remote : fileName;
        if (!isUsableRemoteName(name, remote)) continue;
        const QString local = localJoin(destination, name);
        if (remoteClipboardIsFolder_.at(i)) {
            foldersToCreate_ << local;
            walkQueue_.append({remote, local, 0});
        } else {
            downloadQueue_.append({remote, local});
        }
    }
    // When folders were copied, the clipboard's own files already in downloadQueue_ wait and are
    // downloaded after the walk together with the files it finds.
    if (!walkQueue_.isEmpty()) {
        walking_ = true;
        walkTotal_ = int(walkQueue_.size());
        progressBar_->setRange(0, 0);  // busy: the number of files is not known yet
        progressBar_->show();
        setStatus(tr("Enumerating remote folder..."));
        return takeNextWalkStep();
    }
    if (downloadQueue_.isEmpty()) {
        endBatch();
        return setStatus(tr("Nothing to download."));
    }
    startDownloadQueue();
}

void FileManagerDialog::takeNextWalkStep() {
    // The walk is breadth-first: folders are appended at the back and taken from the front.
    // walkTotal_ grows as subfolders are found: one copied folder with two subfolders shows "1 of
    // 1", then "2 of 3" and "3 of 3".
    if (walkQueue_.isEmpty()) return finishWalk();
    // walkFolder_ stays the folder being listed until its listing or failure arrives;
    // onRequestFailed matches a failed listing against it.
    walkFolder_ = walkQueue_.takeFirst();
    setStatus(tr("Enumerating remote folder %1 of %2...").arg(walkTotal_ - walkQueue_.size()).arg(walkTotal_));
    ipcClient_->listRemoteDirectory(walkFolder_.remote);
}

void FileManagerDialog::onWalkListing(const QList<FileEntry>& entries) {
    // The depth is that of this listing's entries: a folder at depth 32 yields 33, over
    // kMaxWalkDepth. The entry cap counts queued folders and files before this listing is added.
    // On either cap the pending folders and this listing's entries are dropped, the files found so
    // far are still copied, and folders already recorded are still created.
    const int depth = walkFolder_.depth + 1;
    if (depth > kMaxWalkDepth || walkQueue_.size() + downloadQueue_.size() > kMaxWalkEntries) {
        walkQueue_.clear();
        spdlog::warn("FileManagerDialog: folder walk capped at '{}' (depth {}, {} files queued)",
                     walkFolder_.remote.toStdString(), depth, downloadQueue_.size());
        setStatus(tr("Enumeration capped \u2014 copying %1 files found so far. (Possible folder cycle or oversized "
                     "tree.)")
                      .arg(downloadQueue_.size()));
        return takeNextWalkStep();
    }
    for (const FileEntry& entry : entries) {
        if (!isUsableRemoteName(entry.name, walkFolder_.remote)) continue;
        const QString remote = remote_paths::join(walkFolder_.remote, entry.name);
        const QString local = localJoin(walkFolder_.local, entry.name);
        if (entry.isDir) {
            foldersToCreate_ << local;
            ++walkTotal_;
            walkQueue_.append({remote, local, depth});
        } else {
            downloadQueue_.append({remote, local});
        }
    }
    takeNextWalkStep();
}

// Local folders are made only after the whole walk and before any download, so empty folders are
// reproduced too; one that cannot be made is only logged.
void FileManagerDialog::finishWalk() {
    walking_ = false;
    walkFolder_ = {};
    // Restores the 0..100 range before the download bar starts at 0.
    progressBar_->setRange(0, 100);
    for (const QString& folder : foldersToCreate_)
        if (!QDir().mkpath(folder)) spdlog::warn("FileManagerDialog: cannot create local folder '{}'", folder.toStdString());
    foldersToCreate_.clear();
    if (!downloadQueue_.isEmpty()) return startDownloadQueue();
    endBatch();
    hideBar(tr("Folder copied (no files)."));
}

// A failed listing ends the batch: downloads start only after the walk, so no file has been copied
// yet, and all queued files, the clipboard's own included, are dropped.
void FileManagerDialog::failWalk(const QString& error) {
    walking_ = false;
    walkFolder_ = {};
    walkQueue_.clear();
    foldersToCreate_.clear();
    downloadQueue_.clear();
    endBatch();
    hideBar(tr("Error during enumeration: %1").arg(error));
}

// --- errors -------------------------------------------------------------------------------------

void FileManagerDialog::onRequestFailed(const FileRequest& request, const QString& error) {
    using Kind = FileRequest::Kind;
    // A failed walk listing is recognized by its kind and the folder being listed, and ends the
    // walk through onTransferError.
    const bool walkListing = walking_ && holdsTransfer() && request.kind == Kind::Listing &&
                             request.remotePath == walkFolder_.remote;
    if (walkListing || isRunningDownload(request) || isRunningUpload(request)) return onTransferError(error);
    // Anything else leaves a running batch alone: only the status tells of it, and only when it
    // concerns what the dialog shows (the open folder's listing, a folder of its own upload) or
    // nothing runs at all.
    const bool shown = (request.kind == Kind::Listing && request.remotePath == currentRemotePath_) ||
                       (request.kind == Kind::CreateFolder && holdsTransfer()) ||
                       (request.kind == Kind::None && !transferOwnership_->isHeld());
    if (shown) setStatus(tr("Error: %1").arg(error));
}

// walking_ is tested first because during a walk downloadQueue_ already holds found files, which
// would otherwise be taken for a running download. Outside a walk at most one queue is non-empty,
// so a non-empty download queue decides the direction.
void FileManagerDialog::onTransferError(QString error) {
    if (!holdsTransfer()) return;
    if (walking_) return failWalk(error);
    const bool downloading = !downloadQueue_.isEmpty();
    QList<PathPair>& queue = downloading ? downloadQueue_ : uploadQueue_;
    const int total = downloading ? downloadTotal_ : uploadTotal_;
    if (!queue.isEmpty()) {
        // The failed file's name comes from the local side of the pair: the second member for a
        // download, the first for an upload.
        const QString failed = localFileName(downloading ? queue.first().second : queue.first().first);
        queue.removeFirst();
        skippedFiles_.append({failed, error});
        if (!queue.isEmpty()) {
            downloading ? startNextDownload() : startNextUpload();
            // Shown over the next file's "Copying" line, so that the skip is not lost at once.
            return setStatus(tr("Skipped %1 (%2). Continuing with %3 remaining.")
                                 .arg(failed, error, QString::number(queue.size())));
        }
        // The last file of a batch failed: what the others did counts as much as this error.
        if (total > 1 || !skippedFolders_.isEmpty()) {
            endBatch();
            // No "all done" text is passed, since skippedFiles_ now holds at least this file: 3
            // files with the last failing give "Finished with 1 of 3 file(s) skipped: ...", and an
            // upload then lists the remote folder again.
            const QString status = batchEndStatus(QString(), total, downloading);
            if (downloading) return hideBar(status);
            progressBar_->hide();
            return refreshRemoteFolder(status);
        }
        // A batch of one: the reason alone does not always name the file.
        endBatch();
        return hideBar(tr("%1 was not transferred: %2").arg(failed, error));
    }
    // Reached when neither queue has a head while the token is held; the batch ends with the bare
    // error.
    endBatch();
    hideBar(tr("Error: %1").arg(error));
}

QString FileManagerDialog::batchEndStatus(const QString& allDone, int total, bool downloading) const {
    // With 4 files and one skipped the result is "Finished with 1 of 4 file(s) skipped: b.txt
    // (reason)." followed, for a download, by the saved-in folder in native separators.
    QString status = allDone;
    if (!skippedFiles_.isEmpty()) {
        QStringList skipped;
        for (const auto& [name, reason] : skippedFiles_) skipped << tr("%1 (%2)").arg(name, reason);
        status = tr("Finished with %1 of %2 file(s) skipped: %3.")
                     .arg(QString::number(skippedFiles_.size()), QString::number(total),
                          skipped.join(QStringLiteral("; ")));
    }
    // Download and Upload take files only: the folders of the selection are named, with the way to
    // move them.
    if (!skippedFolders_.isEmpty()) {
        const QString names = skippedFolders_.join(QStringLiteral(", "));
        status += QLatin1Char(' ') +
                  (downloading ? tr("Folders not downloaded: %1 (copy and paste a folder to download it).").arg(names)
                               : tr("Folders not uploaded: %1 (copy and paste a folder to upload it).").arg(names));
    }
    // The destination is named only when at least one file arrived there.
    if (downloading && skippedFiles_.size() < total)
        status += QLatin1Char(' ') + tr("Saved in %1").arg(QDir::toNativeSeparators(downloadDestination_));
    return status;
}

}  // namespace veltrix
