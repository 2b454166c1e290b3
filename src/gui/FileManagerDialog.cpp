// FileManagerDialog: layout, browsing the partner's folders, and copy and paste between the panes.
// The transfers themselves (queues, folder walk, errors) are in FileManagerDialogTransfers.cpp.
#include "gui/FileManagerDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLocale>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QShortcut>
#include <QSplitter>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "agent/ServiceIpcClient.h"
#include "gui/FileTransferOwnership.h"
#include "gui/RemotePaths.h"

namespace veltrix {

namespace {

// Both an empty path and "/" mean the partner's top view (the drives list); onPasteToRemotePane
// refuses to paste there.
bool isTopView(const QString& remotePath) { return remotePath.isEmpty() || remotePath == u"/"; }

// Not auto-default, so Return pressed elsewhere in the dialog does not press these buttons.
QPushButton* iconButton(const QString& text, const char* icon, const QString& toolTip, QWidget* parent) {
    auto* button = new QPushButton(QIcon(QString::fromLatin1(icon)), text, parent);
    button->setToolTip(toolTip);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

// The order matters: setupUi creates the widgets that connectSignals and addShortcuts use, and the
// first listing request goes out only after fileDirectoryListed is connected. The empty path asks
// for the top view.
FileManagerDialog::FileManagerDialog(ServiceIpcClient* ipcClient, FileTransferOwnership* transferOwnership,
                                     QWidget* parent)
    : QDialog(parent), ipcClient_(ipcClient), transferOwnership_(transferOwnership) {
    setupUi();
    connectSignals();
    addShortcuts();
    openRemoteFolder(QString());
}

// In the words and units of the local pane's model, so one file reads the same in both panes.
QString FileManagerDialog::sizeText(qint64 bytes) { return QLocale::system().formattedDataSize(bytes); }

// --- layout -------------------------------------------------------------------------------------

void FileManagerDialog::setupUi() {
    setWindowTitle(tr("File Manager"));
    resize(1000, 600);
    auto* layout = new QVBoxLayout(this);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->addWidget(buildRemotePane());
    splitter->addWidget(buildButtonColumn());
    splitter->addWidget(buildLocalPane());
    splitter->setSizes({400, 100, 400});
    layout->addWidget(splitter, 1);

    progressBar_ = new QProgressBar(this);
    progressBar_->setRange(0, 100);
    progressBar_->setTextVisible(true);
    // Hidden at first; its 0–100 range matches the percent values of both progress signals.
    progressBar_->hide();
    layout->addWidget(progressBar_);

    statusLabel_ = new QLabel(this);
    // Statuses carry the partner's file names and error texts: never read as markup.
    statusLabel_->setTextFormat(Qt::PlainText);
    statusLabel_->setStyleSheet(QStringLiteral("color: #666; font-size: 11px;"));
    layout->addWidget(statusLabel_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(buttons);
}

QWidget* FileManagerDialog::buildRemotePane() {
    auto* pane = new QWidget(this);
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* row = new QHBoxLayout;
    backButton_ = iconButton(QString(), ":/icons/arrow_back", tr("Go up one directory"), pane);
    row->addWidget(backButton_);
    remotePathLabel_ = new QLabel(tr("<b>Remote Computer</b>"), pane);
    // Rich text for the bold heading; openRemoteFolder replaces it, escaping the path.
    remotePathLabel_->setTextFormat(Qt::RichText);
    row->addWidget(remotePathLabel_, 1);
    layout->addLayout(row);

    remoteView_ = new QTreeWidget(pane);
    remoteView_->setHeaderLabels({tr("Name"), tr("Size"), tr("Type")});
    remoteView_->setColumnWidth(0, 250);
    remoteView_->setColumnWidth(1, 80);
    remoteView_->setSortingEnabled(true);
    remoteView_->sortByColumn(0, Qt::AscendingOrder);
    remoteView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // A flat list without expand arrows: folders open by double-click or Return, each time through
    // a new listing.
    remoteView_->setRootIsDecorated(false);
    layout->addWidget(remoteView_, 1);
    return pane;
}

QWidget* FileManagerDialog::buildButtonColumn() {
    auto* column = new QWidget(this);
    auto* layout = new QVBoxLayout(column);
    layout->addStretch();
    downloadButton_ = iconButton(tr("Download"), ":/icons/download", tr("Download selected remote file to local"), column);
    layout->addWidget(downloadButton_);
    uploadButton_ = iconButton(tr("Upload"), ":/icons/upload", tr("Upload selected local file to remote"), column);
    layout->addWidget(uploadButton_);
    layout->addStretch();
    return column;
}

QWidget* FileManagerDialog::buildLocalPane() {
    auto* pane = new QWidget(this);
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* heading = new QLabel(tr("<b>Local Computer</b>"), pane);
    heading->setTextFormat(Qt::RichText);
    layout->addWidget(heading);

    localModel_ = new QFileSystemModel(this);
    // No QDir::Hidden and no QDir::System: hidden and system entries are not shown.
    localModel_->setFilter(QDir::AllDirs | QDir::Files | QDir::Drives | QDir::NoDotAndDotDot);
    // An empty root path lets the model list from the drives down.
    localModel_->setRootPath(QString());
    localView_ = new QTreeView(pane);
    localView_->setModel(localModel_);
    localView_->setColumnWidth(0, 250);
    localView_->header()->setStretchLastSection(true);
    localView_->setSortingEnabled(true);
    localView_->sortByColumn(0, Qt::AscendingOrder);
    localView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    layout->addWidget(localView_, 1);
    return pane;
}

void FileManagerDialog::connectSignals() {
    // Every listing the client reports arrives here; onRemoteDirectoryListed decides whether it
    // belongs to a folder walk, to the current view or to neither.
    connect(ipcClient_, &ServiceIpcClient::fileDirectoryListed, this, &FileManagerDialog::onRemoteDirectoryListed);
    connect(ipcClient_, &ServiceIpcClient::fileRequestFailed, this, &FileManagerDialog::onRequestFailed);
    connect(ipcClient_, &ServiceIpcClient::fileDownloadComplete, this, &FileManagerDialog::onDownloadComplete);
    // Only a sent upload that matches the one running counts as completed; any other request is
    // ignored.
    connect(ipcClient_, &ServiceIpcClient::fileUploadSent, this, [this](const FileRequest& request) {
        if (isRunningUpload(request)) onUploadComplete();
    });
    // Download and upload progress drive the same bar; the path argument is not used.
    connect(ipcClient_, &ServiceIpcClient::fileDownloadProgress, this,
            [this](const QString&, int percent) { onTransferProgress(percent); });
    connect(ipcClient_, &ServiceIpcClient::fileUploadProgress, this,
            [this](const QString&, int percent) { onTransferProgress(percent); });

    connect(remoteView_, &QTreeWidget::itemDoubleClicked, this, &FileManagerDialog::onRemoteItemDoubleClicked);
    connect(backButton_, &QPushButton::clicked, this, &FileManagerDialog::onRemoteBackClicked);
    connect(downloadButton_, &QPushButton::clicked, this, &FileManagerDialog::onDownloadClicked);
    connect(uploadButton_, &QPushButton::clicked, this, &FileManagerDialog::onUploadClicked);
}

void FileManagerDialog::addShortcuts() {
    // Each shortcut is scoped to one view and its children, so Copy and Paste act on the pane that
    // has focus and never on the other.
    const auto shortcut = [this](QWidget* view, QKeySequence::StandardKey key, void (FileManagerDialog::*slot)()) {
        auto* s = new QShortcut(QKeySequence(key), view);
        s->setContext(Qt::WidgetWithChildrenShortcut);
        connect(s, &QShortcut::activated, this, slot);
    };
    shortcut(remoteView_, QKeySequence::Copy, &FileManagerDialog::onCopyFromRemotePane);
    shortcut(remoteView_, QKeySequence::Paste, &FileManagerDialog::onPasteToRemotePane);
    shortcut(localView_, QKeySequence::Copy, &FileManagerDialog::onCopyFromLocalPane);
    shortcut(localView_, QKeySequence::Paste, &FileManagerDialog::onPasteToLocalPane);
    // Return in the remote pane opens the current folder, as a double-click does; without this the
    // key would reach the dialog's button box and close the dialog.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* open = new QShortcut(QKeySequence(key), remoteView_);
        open->setContext(Qt::WidgetWithChildrenShortcut);
        connect(open, &QShortcut::activated, this, [this] {
            // Column 0 is passed but not used; for a file the call does nothing.
            if (QTreeWidgetItem* item = remoteView_->currentItem()) onRemoteItemDoubleClicked(item, 0);
        });
    }
}

void FileManagerDialog::setStatus(const QString& text) { statusLabel_->setText(text); }

bool FileManagerDialog::confirm(const QString& title, const QString& text, bool yesByDefault) {
    // The question runs a nested event loop, in which the window may replace (delete) this dialog
    // when a new session connects; the box is its child and goes with it.
    const QPointer<FileManagerDialog> self(this);
    const QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
    box->setTextFormat(Qt::PlainText);  // it may list the partner's file names
    box->setDefaultButton(yesByDefault ? QMessageBox::Yes : QMessageBox::No);
    const int answer = box->exec();
    // When the dialog was deleted during exec, the box went with it as a child: nothing of this
    // object may be touched, and the answer counts as No.
    if (!self) return false;
    // Otherwise the box is deleted at once rather than kept as a child for the dialog's lifetime.
    delete box.data();
    return answer == QMessageBox::Yes;
}

bool FileManagerDialog::confirmOverwrite(const QStringList& names, const QString& question) {
    // An empty list is true without asking. The question's %1 gets the names one per line, and No
    // is the default button.
    return names.isEmpty() || confirm(tr("Overwrite?"), question.arg(names.join(u'\n')), false);
}

// --- the remote pane ----------------------------------------------------------------------------

void FileManagerDialog::openRemoteFolder(const QString& path) {
    // Cleared so that plain navigation shows the item count once the listing arrives.
    listingStatus_.clear();
    currentRemotePath_ = path;
    // The empty top path is shown as "/"; any other path is escaped because the label is rich
    // text.
    remotePathLabel_->setText(tr("<b>Remote: </b>%1").arg(path.isEmpty() ? QStringLiteral("/") : path.toHtmlEscaped()));
    // Emptied at once, so the entries of the previous folder cannot be opened or copied while the
    // new listing is pending.
    remoteView_->clear();
    setStatus(tr("Loading remote directory..."));
    ipcClient_->listRemoteDirectory(path);
}

void FileManagerDialog::refreshRemoteFolder(const QString& status) {
    // openRemoteFolder clears listingStatus_ and shows "Loading…", so the status is set after it.
    // It is also kept in listingStatus_, so showListing shows it in place of the item count.
    openRemoteFolder(currentRemotePath_);
    setStatus(status);
    listingStatus_ = status;
}

void FileManagerDialog::onRemoteDirectoryListed(QString path, QList<FileEntry> entries) {
    // The walk's own folder is the walk's; any other listing may still be the view's.
    if (walking_ && path == walkFolder_.remote) return onWalkListing(entries);
    // Matched by path: a late listing of a folder the user has left is dropped.
    if (path != currentRemotePath_) return;  // the user has moved on since asking
    showListing(entries);
}

void FileManagerDialog::showListing(const QList<FileEntry>& entries) {
    remoteView_->clear();
    remoteView_->setSortingEnabled(false);  // sorted once at the end, not per item
    const QIcon folderIcon(QStringLiteral(":/icons/folder"));
    const QIcon fileIcon(QStringLiteral(":/icons/file"));
    QList<QTreeWidgetItem*> items;
    items.reserve(entries.size());
    for (const FileEntry& entry : entries) {
        auto* item = new QTreeWidgetItem(
            {entry.name, entry.isDir ? QString() : sizeText(entry.size), entry.isDir ? tr("Folder") : tr("File")});
        item->setIcon(0, entry.isDir ? folderIcon : fileIcon);
        // The folder flag and the raw name are stored on column 0, so opening and copying use the
        // partner's name and not the displayed text.
        item->setData(0, kIsFolderRole, entry.isDir);
        item->setData(0, kNameRole, entry.name);
        items.append(item);
    }
    remoteView_->addTopLevelItems(items);
    remoteView_->setSortingEnabled(true);
    // Example: 1 entry gives "1 item", 7 entries give "7 items"; an empty folder gives "0 items".
    const QString count = entries.size() == 1 ? tr("1 item") : tr("%1 items").arg(entries.size());
    setStatus(listingStatus_.isEmpty() ? count : listingStatus_);
    listingStatus_.clear();
}

void FileManagerDialog::onRemoteItemDoubleClicked(QTreeWidgetItem* item, int) {
    if (!item || !item->data(0, kIsFolderRole).toBool()) return;
    // A file has a false folder role and is not opened; a folder's path is the current path joined
    // with its raw name.
    openRemoteFolder(remote_paths::join(currentRemotePath_, item->data(0, kNameRole).toString()));
}

void FileManagerDialog::onRemoteBackClicked() {
    // The empty path is the top view, which has no parent.
    if (currentRemotePath_.isEmpty()) return;
    openRemoteFolder(remote_paths::parent(currentRemotePath_));
}

// --- the local pane -----------------------------------------------------------------------------

QString FileManagerDialog::localDestination() const {
    const QModelIndex current = localView_->currentIndex();
    // With no current item the destination is the home folder; a file as the current item stands
    // for its own folder.
    if (!current.isValid()) return QDir::homePath();
    const QFileInfo info = localModel_->fileInfo(current);
    return info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

QStringList FileManagerDialog::selectedLocalPaths() const {
    QStringList paths;
    // selectedRows(0) gives one index per selected row; the contains check drops any path already
    // taken.
    for (const QModelIndex& row : localView_->selectionModel()->selectedRows(0)) {
        const QString path = localModel_->filePath(row);
        if (!paths.contains(path)) paths << path;
    }
    return paths;
}

// --- copy and paste between the panes -----------------------------------------------------------

void FileManagerDialog::onCopyFromLocalPane() {
    const QStringList paths = selectedLocalPaths();
    if (paths.isEmpty()) return setStatus(tr("Nothing selected to copy."));
    QList<QUrl> urls;
    for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
    auto* data = new QMimeData;
    data->setUrls(urls);
    // The clipboard takes ownership of the QMimeData, so it is not deleted here. As a list of file
    // URLs, it can be pasted in other programs too.
    QGuiApplication::clipboard()->setMimeData(data);
    setStatus(tr("Copied %1 local item(s). Paste in remote pane to upload, or paste anywhere on the system.")
                  .arg(paths.size()));
}

void FileManagerDialog::onCopyFromRemotePane() {
    const QList<QTreeWidgetItem*> selected = remoteView_->selectedItems();
    if (selected.isEmpty()) return setStatus(tr("Nothing selected to copy."));
    // The remote clipboard is kept inside the dialog in two parallel lists, path and folder flag
    // at the same index, and each copy replaces them.
    remoteClipboardPaths_.clear();
    remoteClipboardIsFolder_.clear();
    for (const QTreeWidgetItem* item : selected) {
        remoteClipboardPaths_ << remote_paths::join(currentRemotePath_, item->data(0, kNameRole).toString());
        remoteClipboardIsFolder_ << item->data(0, kIsFolderRole).toBool();
    }
    setStatus(tr("Copied %1 remote item(s). Paste in local pane to download.").arg(selected.size()));
}

void FileManagerDialog::onPasteToRemotePane() {
    // Checked before the clipboard is read: the top view is never a target for an upload.
    if (isTopView(currentRemotePath_))
        return setStatus(tr("Open a remote folder first \u2014 the drives view isn't a paste destination."));
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (!data || !data->hasUrls()) return setStatus(tr("Nothing on the clipboard to paste."));
    QStringList paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    if (paths.isEmpty()) return setStatus(tr("Clipboard items are not local files."));
    // Checked before the question, so the user is not asked about a copy that cannot start.
    if (transferBlocked()) return;
    if (!confirm(tr("Copy to remote?"),
                 tr("Copy %1 item(s) to the remote folder?\n\nExisting files with the same name will be overwritten.")
                     .arg(paths.size()),
                 true))
        return;
    startUploads(paths);
}

void FileManagerDialog::onPasteToLocalPane() {
    if (remoteClipboardPaths_.isEmpty())
        return setStatus(tr("Nothing on the remote clipboard. Use Ctrl+C in the remote pane first."));
    if (transferBlocked()) return;
    // Found before the question, so the dialog names the folder the files will go to.
    const QString destination = localDestination();
    // The count is passed as a string so both values go into one multi-argument arg call, and a
    // "%" in the destination path is not read as a placeholder.
    if (!confirm(tr("Copy from remote?"),
                 tr("Copy %1 remote item(s) to '%2'?\n\nExisting files with the same name will be overwritten.")
                     .arg(QString::number(remoteClipboardPaths_.size()), destination),
                 true))
        return;
    // Only after a Yes. The downloads go to the folder named in the question, even if the local
    // selection changed while it was open.
    downloadRemoteItems(destination);
}

}  // namespace veltrix
