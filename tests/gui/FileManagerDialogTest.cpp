// The file manager against a test server on the real pipe: what it lists and how it moves between
// the partner's folders, the one-at-a-time download and upload batches with their questions and
// statuses, copy and paste between the panes, the remote folder walk with its caps, errors that skip
// a file or stay in the status, and the transfer token it shares with the paste flow.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QLabel>
#include <QLocale>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include <algorithm>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "RecordingPipeServer.h"
#include "gui/FileManagerDialog.h"
#include "gui/FileTransferOwnership.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"
#include "support/WaitUntil.h"

namespace veltrix {
namespace {

// One row of a partner listing as the tests build it: isDir and size default, so `{"a.txt"}` is a
// zero-byte file; the name pointer only has to live until listed() has copied it into the JSON.
struct Entry {
    const char* name;
    bool isDir = false;
    qint64 size = 0;
};

// Compared exactly against the status label whenever another owner holds the shared transfer
// token, so it is built with fromUtf8 to keep the dash byte for byte.
const QString kBusy = QString::fromUtf8("Another file transfer is in progress — please wait until it finishes.");

// Each test gets a fresh recording server, transfer token, temporary folder, message-box catcher
// and dialog, so no sent message, selection or question carries over between tests.
class FileManagerDialogTest : public ::testing::Test {
protected:
    // The server has to run before the dialog is built, because the dialog asks for the partner's
    // top view while it is being constructed; that first request is drained into opening, so later
    // checks see only what each test causes.
    void SetUp() override {
        std::string failure;
        ASSERT_TRUE(pipe.start(failure)) << failure;
        ASSERT_TRUE(local.isValid());
        dialog = std::make_unique<FileManagerDialog>(&pipe.client(), &ownership);
        opening = pipe.sent();
    }

    // Plays the partner's answer to a FILE_LIST_DIR; an ASSERT inside a void helper only returns
    // from the helper, so the calling test goes on after a failed delivery.
    void listed(const QString& path, const std::vector<Entry>& entries) {
        nlohmann::json list = nlohmann::json::array();
        for (const Entry& e : entries) list.push_back({{"name", e.name}, {"is_dir", e.isDir}, {"size", e.size}});
        ASSERT_TRUE(pipe.deliver({{"type", "FILE_DIR_LISTED"}, {"path", path.toStdString()}, {"entries", list}}));
    }
    // A FILE_ERROR carries only its text and no path, so the dialog has to work out from its own
    // state whether it answers a listing, a download, an upload or a folder creation; several
    // tests below pin that choice.
    void fileError(const std::string& text) { ASSERT_TRUE(pipe.deliver({{"type", "FILE_ERROR"}, {"error", text}})); }
    // Marks the running download as finished; delivering it creates no file in the local folder.
    void downloadComplete(const QString& localPath) {
        ASSERT_TRUE(pipe.deliver({{"type", "FILE_DOWNLOAD_COMPLETE"}, {"local_path", localPath.toStdString()}}));
    }
    // Carries no path at all, so it can only finish whichever upload the dialog is running.
    void uploadComplete() { ASSERT_TRUE(pipe.deliver({{"type", "FILE_UPLOAD_COMPLETE"}})); }

    // The messages of one type sent since the last call (the others are dropped).
    std::vector<IpcMessage> sentOfType(const std::string& type) {
        // The drain takes every pending message, so after one call the other types are gone for
        // good and a test cannot ask for them afterwards.
        std::vector<IpcMessage> matching;
        for (auto& message : pipe.sent())
            if (message.value("type", "") == type) matching.push_back(message);
        return matching;
    }
    // The "?" default tells a request without a path apart from the top view, whose path is the
    // empty string.
    std::vector<std::string> listedPaths() {
        std::vector<std::string> paths;
        for (const auto& message : sentOfType("FILE_LIST_DIR")) paths.push_back(message.value("path", "?"));
        return paths;
    }

    // Exact match on the name column; with duplicate names the first one wins, and a missing name
    // gives nullptr so callers can assert on it.
    QTreeWidgetItem* remoteItem(const QString& name) const {
        const auto found = dialog->remoteView()->findItems(name, Qt::MatchExactly, 0);
        return found.isEmpty() ? nullptr : found.first();
    }
    // Calls the slot directly, with column 0, instead of simulating a mouse double-click, so no
    // window needs to be shown.
    void openRemote(const QString& name) {
        QTreeWidgetItem* item = remoteItem(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        dialog->onRemoteItemDoubleClicked(item, 0);
    }
    // Opens `path` below the top view one double-click at a time ("/home/u": home, then u).
    void browseTo(const QString& path) {
        // The walk starts from the empty top-view path; "/home/u" delivers a listing of "" holding
        // home, then a listing of "/home" holding u.
        QString current;
        for (const QString& name : path.split('/', Qt::SkipEmptyParts)) {
            // The toUtf8 temporary lives until the end of this full expression, which covers the
            // listed() call that copies its bytes.
            listed(current, {{name.toUtf8().constData(), true}});
            openRemote(name);
            // Each step joins with '/', so paths built here always start with a slash: "" becomes
            // "/home", then "/home/u".
            current += '/' + name;
        }
        ASSERT_EQ(dialog->currentRemotePath(), path);
        // Drops the request for the final folder, leaving it unanswered so the test can deliver
        // the contents it needs.
        pipe.sent();
    }
    // Clearing first makes the selection exactly the given names, whatever an earlier call
    // selected.
    void selectRemote(const QStringList& names) {
        dialog->remoteView()->clearSelection();
        for (const QString& name : names) {
            QTreeWidgetItem* item = remoteItem(name);
            ASSERT_NE(item, nullptr) << name.toStdString();
            item->setSelected(true);
        }
    }
    // Rows selects the whole row for each path in the local model, the way a click in the view
    // would.
    void selectLocal(const QStringList& paths) {
        QItemSelectionModel* selection = dialog->localView()->selectionModel();
        selection->clearSelection();
        for (const QString& path : paths)
            selection->select(dialog->localModel()->index(path), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // The current index of the local view decides localDestination, which the assert checks before
    // any transfer uses it.
    void setLocalFolder(const QString& path) {
        dialog->localView()->setCurrentIndex(dialog->localModel()->index(path));
        ASSERT_EQ(dialog->localDestination(), path);
    }
    // Creates any missing parent folders and returns the absolute path; EXPECT rather than ASSERT
    // lets the helper still return that path when the open fails, and the file is flushed when it
    // goes out of scope.
    QString makeFile(const QString& relative, const QByteArray& content = "data") {
        const QString path = local.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }
    // Ctrl+C on the remote item `name`, then Ctrl+V into the temporary folder, answering Yes.
    void copyRemoteFolderToLocal(const QString& name) {
        selectRemote({name});
        dialog->onCopyFromRemotePane();
        // The destination is set only after the copy, so the remote clipboard is captured from the
        // remote selection alone.
        setLocalFolder(local.path());
        // The paste asks "Copy from remote?" first, so the answer has to be armed before the call.
        boxes.answerWith(QMessageBox::Yes);
        dialog->onPasteToLocalPane();
    }
    // Puts file URLs on the system clipboard the way a file browser would; the clipboard takes
    // ownership of the QMimeData.
    void putUrlsOnClipboard(const QStringList& paths) {
        QList<QUrl> urls;
        for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
        auto* data = new QMimeData;
        data->setUrls(urls);
        QGuiApplication::clipboard()->setMimeData(data);
    }

    QString status() const { return dialog->statusLabel()->text(); }
    // isHidden rather than isVisible, because most tests never show the dialog and isVisible would
    // always be false there.
    bool barShown() const { return !dialog->progressBar()->isHidden(); }

    test::TempInstanceRoot root;
    test::LogCapture logs;
    // Records what the dialog sends, and drains it on each sent() call.
    test::RecordingPipeServer pipe;
    FileTransferOwnership ownership;
    QObject pasteFlow;  // the window's other transfer owner
    QTemporaryDir local;
    // Records each message box the dialog opens and closes it with the armed answer; with nothing
    // armed it answers OK, which the dialog does not read as Yes.
    test::MessageBoxCatcher boxes;
    // Declared after the token, the pipe and the catcher, so it is destroyed before the objects it
    // was given.
    std::unique_ptr<FileManagerDialog> dialog;
    // The messages sent while the dialog was being built.
    std::vector<IpcMessage> opening;
};

TEST_F(FileManagerDialogTest, OpensOnThePartnersTopViewWithItsLayout) {
    // Exactly one request at start, for the empty path, which the label shows as "/".
    ASSERT_EQ(opening.size(), 1u);
    EXPECT_EQ(opening[0].value("type", ""), "FILE_LIST_DIR");
    EXPECT_EQ(opening[0].value("path", "?"), "");
    EXPECT_EQ(dialog->remotePathLabel()->text(), "<b>Remote: </b>/");
    EXPECT_EQ(status(), "Loading remote directory...");

    EXPECT_EQ(dialog->windowTitle(), "File Manager");
    EXPECT_EQ(dialog->size(), QSize(1000, 600));
    QTreeWidget* remote = dialog->remoteView();
    EXPECT_EQ(remote->headerItem()->text(0), "Name");
    EXPECT_EQ(remote->headerItem()->text(1), "Size");
    EXPECT_EQ(remote->headerItem()->text(2), "Type");
    EXPECT_EQ(remote->columnWidth(0), 250);
    EXPECT_EQ(remote->columnWidth(1), 80);
    EXPECT_EQ(remote->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(dialog->localView()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(dialog->backButton()->toolTip(), "Go up one directory");
    EXPECT_EQ(dialog->downloadButton()->text(), "Download");
    EXPECT_EQ(dialog->downloadButton()->toolTip(), "Download selected remote file to local");
    EXPECT_EQ(dialog->uploadButton()->text(), "Upload");
    EXPECT_EQ(dialog->uploadButton()->toolTip(), "Upload selected local file to remote");
    EXPECT_TRUE(dialog->progressBar()->isHidden());
    EXPECT_EQ(dialog->statusLabel()->styleSheet(), "color: #666; font-size: 11px;");
    EXPECT_EQ(dialog->statusLabel()->textFormat(), Qt::PlainText) << "the partner's names are not markup";

    // Delivered out of order on purpose, to show that the view sorts the entries.
    listed("", {{"home", true}, {"vmlinuz", false, 1536}, {"etc", true}});
    ASSERT_EQ(remote->topLevelItemCount(), 3);
    // Sorted by name; folders show no size.
    EXPECT_EQ(remote->topLevelItem(0)->text(0), "etc");
    EXPECT_EQ(remote->topLevelItem(0)->text(2), "Folder");
    // Sizes go through the same sizeText the next test ties to the local model.
    EXPECT_EQ(remoteItem("vmlinuz")->text(1), FileManagerDialog::sizeText(1536));
    EXPECT_EQ(remoteItem("vmlinuz")->text(2), "File");
    EXPECT_EQ(remoteItem("home")->text(1), "");
    EXPECT_EQ(status(), "3 items");

    // Shown only now, and saved as an image under "gui_tests" once the local pane points at the
    // temporary folder.
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    setLocalFolder(local.path());
    EXPECT_FALSE(test::saveArtefact(*dialog, "gui_tests", "file-manager").isEmpty());
}

// A file's size reads the same in the partner's pane as in this computer's, whose model writes it.
TEST_F(FileManagerDialogTest, SizeTextsMatchTheLocalPane) {
    // A folder of its own, separate from the fixture's, so the model only loads these files.
    QTemporaryDir local;
    // Values on both sides of the 1024 and 1048576 boundaries, where the unit in the text changes.
    const qint64 sizes[] = {0, 1, 1023, 1024, 1536, 1048575, 1048576, 59996160, 1073741824};
    for (const qint64 size : sizes) {
        QFile file(local.filePath(QString::number(size)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // resize gives each file its exact byte size without writing any data.
        ASSERT_TRUE(file.resize(size));
    }
    QFileSystemModel* model = dialog->localModel();
    // The model fills in its columns on a background thread after setRootPath, so the sizes do not
    // exist yet.
    model->setRootPath(local.path());
    for (const qint64 size : sizes) {
        const QModelIndex index = model->index(local.filePath(QString::number(size)));
        QString shown;
        // Polls until the size column is no longer empty, then keeps that text for the comparison.
        test::waitUntil([&] { return !(shown = model->data(index.siblingAtColumn(1)).toString()).isEmpty(); });
        EXPECT_EQ(FileManagerDialog::sizeText(size), shown) << size;
    }
    // Ties sizeText to the system locale's formattedDataSize, so 1048576 reads the same in both
    // panes.
    EXPECT_EQ(FileManagerDialog::sizeText(1048576), QLocale::system().formattedDataSize(1048576));
}

TEST_F(FileManagerDialogTest, DoubleClickAndBackMoveThroughThePartnersFolders) {
    // Drive-style names sit beside a Unix folder in the top view, so each step must show how a
    // name turns into a path.
    listed("", {{"home", true}, {"C:/", true}, {"D:", true}, {"notes.txt"}});
    dialog->onRemoteItemDoubleClicked(remoteItem("notes.txt"), 0);
    EXPECT_TRUE(listedPaths().empty()) << "a file is not opened";

    struct Step {
        const char* action;  // a name to double-click, or "back"
        const char* listing; // the folder the dialog asks for next ("-": asks for nothing)
        std::vector<Entry> entries;
    };
    // Traced: "C:/" opens as "C:/" and not "/C:/"; Users below it becomes "C:/Users" with one
    // slash; back from "C:/" returns to the top ""; "D:" opens as is; "home" becomes "/home"; back
    // at the top asks for nothing.
    const Step steps[] = {
        {"C:/", "C:/", {{"Users", true}}},
        {"Users", "C:/Users", {{"x", true}}},
        {"x", "C:/Users/x", {}},
        {"back", "C:/Users", {{"x", true}}},
        {"back", "C:/", {{"Users", true}}},
        {"back", "", {{"D:", true}, {"home", true}}},
        {"D:", "D:", {}},
        {"back", "", {{"home", true}}},
        {"home", "/home", {{"user", true}}},
        {"user", "/home/user", {}},
        {"back", "/home", {}},
        {"back", "", {}},
        {"back", "-", {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.action) + " -> " + step.listing);
        if (std::string(step.action) == "back")
            dialog->onRemoteBackClicked();
        else
            openRemote(step.action);
        const auto paths = listedPaths();
        if (std::string(step.listing) == "-") {
            EXPECT_TRUE(paths.empty());
            continue;
        }
        // Exactly one request per step, for exactly the expected path.
        ASSERT_EQ(paths, std::vector<std::string>{step.listing});
        EXPECT_EQ(dialog->remotePathLabel()->text(),
                  QString("<b>Remote: </b>%1").arg(*step.listing ? step.listing : "/"));
        // The old entries are gone before the new listing arrives.
        EXPECT_EQ(dialog->remoteView()->topLevelItemCount(), 0) << "cleared while loading";
        // Answering each request creates the item that the next step double-clicks.
        listed(step.listing, step.entries);
    }
}

TEST_F(FileManagerDialogTest, AListingForAFolderNoLongerShownIsDropped) {
    // The top view is answered, "/home" is requested, and then a late answer for "" arrives.
    listed("", {{"home", true}});
    openRemote("home");
    listed("", {{"etc", true}, {"home", true}});
    // The late answer is not shown, because its path is not the folder now being loaded.
    EXPECT_EQ(dialog->remoteView()->topLevelItemCount(), 0);
    EXPECT_EQ(status(), "Loading remote directory...");
    listed("/home", {{"user", true}});
    ASSERT_EQ(dialog->remoteView()->topLevelItemCount(), 1);
    // One entry gives the singular "1 item", three gave "3 items".
    EXPECT_EQ(status(), "1 item");
}

TEST_F(FileManagerDialogTest, DownloadsRunOneAtATimeAfterOneQuestion) {
    browseTo("/data");
    listed("/data", {{"a.txt", false, 10}, {"b.txt", false, 20}, {"c.txt", false, 30}, {"sub", true}});
    setLocalFolder(local.path());
    // Only b.txt exists locally, so only b.txt should be named in the question.
    makeFile("b.txt", "old");

    selectRemote({"a.txt", "b.txt", "c.txt", "sub"});
    // Preset so the test can see that the cancel message replaces an earlier outcome.
    dialog->statusLabel()->setText("All uploads complete.");  // an earlier batch's outcome
    dialog->onDownloadClicked();  // the catcher answers OK, which is not Yes
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(status(), QString::fromUtf8("Download cancelled \u2014 nothing was overwritten."));
    EXPECT_EQ(boxes.boxes()[0].title, "Overwrite?");
    // Only the clashing file is listed, and the folder sub is left out.
    EXPECT_EQ(boxes.boxes()[0].text,
              "These files already exist locally and will be overwritten:\nb.txt\n\nContinue?");
    // No is the default button, so Return in the box keeps the local file.
    EXPECT_EQ(boxes.boxes()[0].defaultButton, QMessageBox::No);
    EXPECT_TRUE(sentOfType("FILE_DOWNLOAD").empty());
    EXPECT_FALSE(dialog->isTransferring());
    EXPECT_FALSE(ownership.isHeld());
    EXPECT_FALSE(barShown());

    boxes.answerWith(QMessageBox::Yes);
    dialog->onDownloadClicked();
    // Two boxes in total: the cancelled first try and this one; the three files of the batch ask
    // nothing further.
    EXPECT_EQ(boxes.boxes().size(), 2u) << "one question per batch";
    // The token is held by the dialog for as long as the batch runs.
    EXPECT_TRUE(ownership.isHeldBy(dialog.get()));
    EXPECT_TRUE(barShown());
    const std::string base = local.path().toStdString() + "/";
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        SCOPED_TRACE(name);
        const auto downloads = sentOfType("FILE_DOWNLOAD");
        ASSERT_EQ(downloads.size(), 1u) << "the next file waits for the previous one";
        EXPECT_EQ(downloads[0].value("remote_path", ""), std::string("/data/") + name);
        EXPECT_EQ(downloads[0].value("local_path", ""), base + name);
        // The number comes from the letter: 'b' - 'a' + 1 = 2, giving "Copying 2 of 3: b.txt".
        EXPECT_EQ(status(), QString("Copying %1 of 3: %2").arg(name[0] - 'a' + 1).arg(name));
        // The progress names a path that matches no file, yet the bar is expected to move to 42.
        ASSERT_TRUE(pipe.deliver({{"type", "FILE_DOWNLOAD_PROGRESS"}, {"path", "x"}, {"percent", 42}}));
        EXPECT_EQ(dialog->progressBar()->value(), 42);
        // Each completion is what sends the next FILE_DOWNLOAD.
        downloadComplete(QString::fromStdString(base) + name);
    }
    EXPECT_TRUE(sentOfType("FILE_DOWNLOAD").empty());
    // The folder sub is named at the end, together with the destination folder.
    EXPECT_EQ(status(),
              "All downloads complete. Folders not downloaded: sub (copy and paste a folder to download it). Saved in " +
                  local.path());
    EXPECT_FALSE(barShown());
    EXPECT_FALSE(ownership.isHeld());
}

// The end of a batch names every file that was not transferred, with the partner's reason, and
// where the others went.
TEST_F(FileManagerDialogTest, AFailedFileIsSkippedAndTheBatchGoesOn) {
    browseTo("/data");
    listed("/data", {{"a.txt"}, {"b.txt"}, {"c.txt"}});
    setLocalFolder(local.path());
    selectRemote({"a.txt", "b.txt", "c.txt"});
    struct Case {
        const char* name;
        bool lastFails;
        QString end;
    };
    // The same selection runs twice; only the fate of the last file differs, and with it the count
    // and the list of reasons, joined by "; ".
    const Case cases[] = {
        {"the last one done", false,
         "Finished with 1 of 3 file(s) skipped: b.txt (File too large (max 100 MB): /data/b.txt). Saved in " +
             local.path()},
        {"the last one failed", true,
         "Finished with 2 of 3 file(s) skipped: b.txt (File too large (max 100 MB): /data/b.txt); c.txt (Remote file "
         "download failed). Saved in " +
             local.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The test expects no question in either round: the earlier completion messages left
        // nothing in the folder.
        dialog->onDownloadClicked();
        EXPECT_TRUE(boxes.boxes().empty()) << "nothing exists locally: no question";
        ASSERT_EQ(sentOfType("FILE_DOWNLOAD").size(), 1u);
        downloadComplete(local.filePath("a.txt"));
        ASSERT_EQ(sentOfType("FILE_DOWNLOAD").size(), 1u);

        // An error while a download runs and no listing is pending counts as that file's failure:
        // it is skipped and the next file starts.
        fileError("File too large (max 100 MB): /data/b.txt");
        EXPECT_EQ(status(), "Skipped b.txt (File too large (max 100 MB): /data/b.txt). Continuing with 1 remaining.");
        const auto third = sentOfType("FILE_DOWNLOAD");
        ASSERT_EQ(third.size(), 1u);
        EXPECT_EQ(third[0].value("remote_path", ""), "/data/c.txt");
        EXPECT_TRUE(barShown());

        if (c.lastFails)
            fileError("Remote file download failed");
        else
            downloadComplete(local.filePath("c.txt"));
        // "1 of 3" when c.txt arrives, "2 of 3" when it fails too.
        EXPECT_EQ(status(), c.end);
        EXPECT_FALSE(barShown());
        EXPECT_FALSE(dialog->isTransferring());
        EXPECT_FALSE(ownership.isHeld());
        // A download batch asks for no new listing when it ends, unlike an upload batch.
        EXPECT_TRUE(pipe.sent().empty());
    }
}

// A batch of which nothing arrived names every file and no folder as where its files went.
TEST_F(FileManagerDialogTest, ABatchOfWhichNothingArrivedSaysSoWithoutAPlace) {
    browseTo("/data");
    listed("/data", {{"a"}, {"b"}});
    setLocalFolder(local.path());
    selectRemote({"a", "b"});
    dialog->onDownloadClicked();
    ASSERT_EQ(sentOfType("FILE_DOWNLOAD").size(), 1u);
    fileError("Cannot open file: /data/a");
    ASSERT_EQ(sentOfType("FILE_DOWNLOAD").size(), 1u);
    // Both files fail, so the end gives no "Saved in" folder.
    fileError("File too large (max 100 MB): /data/b");
    EXPECT_EQ(status(), "Finished with 2 of 2 file(s) skipped: a (Cannot open file: /data/a); b (File too large (max "
                        "100 MB): /data/b).");
    EXPECT_FALSE(ownership.isHeld());

    // A batch of one names its file too: the reason does not always.
    selectRemote({"b"});
    dialog->onDownloadClicked();
    ASSERT_EQ(sentOfType("FILE_DOWNLOAD").size(), 1u);
    fileError("Remote file download failed");
    EXPECT_EQ(status(), "b was not transferred: Remote file download failed");
    EXPECT_FALSE(barShown());
    EXPECT_FALSE(ownership.isHeld());
}

// Download takes the files of a selection: the folders in it are named at the end, never
// passed over under "All downloads complete.".
TEST_F(FileManagerDialogTest, TheFoldersADownloadSkipsAreReported) {
    browseTo("/data");
    // The listing is sorted by name, so the skipped folders are expected as "docs, pics".
    listed("/data", {{"docs", true}, {"a.txt"}, {"pics", true}});
    selectRemote({"docs", "a.txt", "pics"});
    setLocalFolder(local.path());
    dialog->onDownloadClicked();
    const auto downloads = sentOfType("FILE_DOWNLOAD");
    ASSERT_EQ(downloads.size(), 1u);
    // Only the file is sent; folders never reach FILE_DOWNLOAD.
    EXPECT_EQ(downloads[0].value("remote_path", ""), "/data/a.txt");
    downloadComplete(local.filePath("a.txt"));
    EXPECT_EQ(status(), "All downloads complete. Folders not downloaded: docs, pics (copy and paste a folder to "
                        "download it). Saved in " +
                            local.path());
}

// Return on a remote folder opens it, as a double-click does, and leaves the dialog open.
TEST_F(FileManagerDialogTest, ReturnOnARemoteFolderOpensIt) {
    // The window must be shown and active before a key event reaches the remote view.
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    listed("", {{"home", true}, {"notes.txt"}});
    dialog->remoteView()->setFocus();
    dialog->remoteView()->setCurrentItem(remoteItem("home"));
    // Return on a folder asks for its listing, as a double-click does.
    QTest::keyClick(dialog->remoteView(), Qt::Key_Return);
    EXPECT_EQ(listedPaths(), std::vector<std::string>{"/home"});
    // Checks that Return does not close the dialog as well.
    EXPECT_TRUE(dialog->isVisible());
    listed("/home", {{"notes.txt"}});
    dialog->remoteView()->setCurrentItem(remoteItem("notes.txt"));
    QTest::keyClick(dialog->remoteView(), Qt::Key_Return);
    EXPECT_TRUE(listedPaths().empty()) << "a file is not opened";
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(FileManagerDialogTest, DownloadAndUploadRefuseWhatTheyCannotMove) {
    browseTo("/data");
    // ".." arrives as a file with a size, so only its name can make the dialog turn it down.
    listed("/data", {{"sub", true}, {"..", false, 5}, {"ok.txt"}});
    dialog->onDownloadClicked();
    EXPECT_EQ(status(), "Select one or more remote files to download.");
    // Neither a folder nor ".." is a file to download, so nothing is left to send.
    selectRemote({"sub", ".."});
    dialog->onDownloadClicked();
    EXPECT_EQ(status(), "No files selected (folders are skipped).");
    EXPECT_TRUE(logs.contains("skipping the partner's entry '..'"));

    // The local pane has nothing selected yet.
    dialog->onUploadClicked();
    EXPECT_EQ(status(), "Select one or more local files to upload.");
    QDir(local.path()).mkdir("folder");
    selectLocal({local.filePath("folder")});
    dialog->onUploadClicked();
    EXPECT_EQ(status(), "No files selected (folders are skipped: copy and paste a folder to upload it).");
    EXPECT_TRUE(sentOfType("FILE_DOWNLOAD").empty());
    EXPECT_TRUE(pipe.sent().empty());
}

TEST_F(FileManagerDialogTest, UploadsAskForExistingRemoteNamesAndRefreshAtTheEnd) {
    browseTo("/home/u");
    // two.txt is a folder on the remote, which is why only one.txt should be asked about.
    listed("/home/u", {{"one.txt", false, 3}, {"two.txt", true}});
    const QString one = makeFile("one.txt");
    const QString two = makeFile("two.txt");
    selectLocal({one, two});

    dialog->onUploadClicked();
    ASSERT_EQ(boxes.boxes().size(), 1u) << "only the remote file counts, not the folder of the same name";
    EXPECT_EQ(boxes.boxes()[0].text,
              "These files already exist on the remote and will be overwritten:\none.txt\n\nContinue?");
    EXPECT_EQ(boxes.boxes()[0].defaultButton, QMessageBox::No);
    // After No nothing is uploaded and no listing is requested.
    EXPECT_TRUE(pipe.sent().empty());
    EXPECT_EQ(status(), QString::fromUtf8("Upload cancelled \u2014 nothing was overwritten."));

    boxes.answerWith(QMessageBox::Yes);
    dialog->onUploadClicked();
    std::vector<std::string> uploaded;
    // The upload order is not fixed, so the expected status is built from the file each message
    // names, and the paths are sorted before they are compared.
    for (int i = 0; i < 2; ++i) {
        const auto uploads = sentOfType("FILE_UPLOAD");
        ASSERT_EQ(uploads.size(), 1u);
        uploaded.push_back(uploads[0].value("remote_path", ""));
        EXPECT_EQ(status(), QString("Copying %1 of 2: %2")
                                .arg(i + 1)
                                .arg(QFileInfo(QString::fromStdString(uploads[0].value("local_path", ""))).fileName()));
        uploadComplete();
    }
    std::sort(uploaded.begin(), uploaded.end());
    EXPECT_EQ(uploaded, (std::vector<std::string>{"/home/u/one.txt", "/home/u/two.txt"}));
    // After an upload batch the remote folder is listed again, so the new files show up.
    EXPECT_EQ(listedPaths(), std::vector<std::string>{"/home/u"}) << "the folder is listed again";
    EXPECT_EQ(status(), "All uploads complete.");
    listed("/home/u", {{"one.txt", false, 4}, {"two.txt", true}});
    // The outcome stays over the new listing instead of being replaced by the usual item count.
    EXPECT_EQ(status(), "All uploads complete.") << "the outcome stays over the new listing";
    // The refreshed size of one.txt is shown.
    EXPECT_EQ(remoteItem("one.txt")->text(1), FileManagerDialog::sizeText(4));
    EXPECT_FALSE(barShown());
    EXPECT_FALSE(ownership.isHeld());
}

// An upload batch whose last file fails still tells what arrived and shows it in the partner's
// pane; the folders of the selection, which Upload does not take, are named.
TEST_F(FileManagerDialogTest, AnUploadBatchWhoseLastFileFailsSaysWhatArrived) {
    browseTo("/home/u");
    listed("/home/u", {});
    const QString one = makeFile("one.txt");
    const QString two = makeFile("two.txt");
    QDir(local.path()).mkdir("album");
    // The folder album goes with the two files, but Upload does not take it.
    selectLocal({one, two, local.filePath("album")});
    dialog->onUploadClicked();
    ASSERT_EQ(sentOfType("FILE_UPLOAD").size(), 1u);
    uploadComplete();
    ASSERT_EQ(sentOfType("FILE_UPLOAD").size(), 1u);
    // The error names the local file, and is read as the running upload's failure.
    fileError(("Cannot read local file: " + two).toStdString());
    EXPECT_EQ(status(), "Finished with 1 of 2 file(s) skipped: two.txt (Cannot read local file: " + two +
                            "). Folders not uploaded: album (copy and paste a folder to upload it).");
    // One file arrived, so the folder is listed again even though the batch ended with a failure.
    EXPECT_EQ(listedPaths(), std::vector<std::string>{"/home/u"}) << "the folder is listed again";
    EXPECT_FALSE(barShown());
    EXPECT_FALSE(ownership.isHeld());

    // All done but a folder: the folder is named all the same.
    selectLocal({one, local.filePath("album")});
    dialog->onUploadClicked();
    uploadComplete();
    EXPECT_EQ(status(), "All uploads complete. Folders not uploaded: album (copy and paste a folder to upload it).");
}

TEST_F(FileManagerDialogTest, PastingALocalFolderCreatesEveryFolderThenUploadsOneByOne) {
    // The tree holds nested folders, a hidden file and an empty folder.
    makeFile("pics/a.png");
    makeFile("pics/sub/b.png");
    makeFile("pics/sub/deeper/c.png");
    makeFile("pics/.hidden");
    QDir(local.path()).mkpath("pics/empty");
    const QString loose = makeFile("loose.txt");
    QFile::link(local.filePath("pics/sub"), local.filePath("pics/loop"));  // never followed
    QFile::link(loose, local.filePath("shortcut.txt"));                   // chosen itself: read from its target
    // Four items: a folder, a file, a link to a file, and a path that does not exist.
    putUrlsOnClipboard({local.filePath("pics"), loose, local.filePath("shortcut.txt"), local.filePath("gone.txt")});
    browseTo("/home/u");

    boxes.answerWith(QMessageBox::Yes);
    // Pasting into the remote pane uploads everything on the system clipboard, folders included.
    dialog->onPasteToRemotePane();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Copy to remote?");
    // "4 item(s)" counts the clipboard entries, the missing one included.
    EXPECT_EQ(boxes.boxes()[0].text,
              "Copy 4 item(s) to the remote folder?\n\nExisting files with the same name will be overwritten.");
    // Yes is the default here, unlike the overwrite questions, whose default is No.
    EXPECT_EQ(boxes.boxes()[0].defaultButton, QMessageBox::Yes);

    const auto messages = pipe.sent();
    std::vector<std::string> folders;
    std::size_t firstUpload = messages.size();
    // Every FILE_CREATE_DIR must come before the first FILE_UPLOAD.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string type = messages[i].value("type", "");
        if (type == "FILE_CREATE_DIR") {
            EXPECT_LT(i, firstUpload) << "a folder after the first upload";
            folders.push_back(messages[i].value("remote_path", ""));
        } else if (type == "FILE_UPLOAD" && firstUpload == messages.size()) {
            firstUpload = i;
        }
    }
    // pics, sub, deeper and empty: four folders, with none made for the loop link.
    ASSERT_EQ(folders.size(), 4u);
    EXPECT_EQ(folders[0], "/home/u/pics");
    const auto position = [&](const std::string& folder) {
        return std::find(folders.begin(), folders.end(), folder) - folders.begin();
    };
    // A parent folder is created before its child.
    EXPECT_LT(position("/home/u/pics/sub"), position("/home/u/pics/sub/deeper"));
    EXPECT_LT(position("/home/u/pics/empty"), 4);
    // Only one upload is in flight at any moment.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const IpcMessage& m) { return m.value("type", "") == "FILE_UPLOAD"; }),
              1);

    // A folder that could not be made is no file's failure: the running upload stays the head.
    fileError("Failed to create directory: /home/u/pics/empty");
    // The folder error is only shown in the status; it does not skip the upload that is running.
    EXPECT_EQ(status(), "Error: Failed to create directory: /home/u/pics/empty");
    // A second error is not taken as the upload's failure either.
    fileError("Access denied: invalid directory path");
    EXPECT_TRUE(pipe.sent().empty()) << "no upload started beside the running one";

    std::vector<std::string> uploaded{messages[firstUpload].value("remote_path", "")};
    std::string shortcutSource;
    // Each completion starts the next upload, until none is left.
    for (;;) {
        uploadComplete();
        const auto next = sentOfType("FILE_UPLOAD");
        if (next.empty()) break;
        ASSERT_EQ(next.size(), 1u);
        uploaded.push_back(next[0].value("remote_path", ""));
        if (uploaded.back() == "/home/u/shortcut.txt") shortcutSource = next[0].value("local_path", "");
    }
    std::sort(uploaded.begin(), uploaded.end());
    // The expected set leaves out pics/.hidden, gone.txt and anything reached through the loop
    // link.
    EXPECT_EQ(uploaded, (std::vector<std::string>{"/home/u/loose.txt", "/home/u/pics/a.png", "/home/u/pics/sub/b.png",
                                                  "/home/u/pics/sub/deeper/c.png", "/home/u/shortcut.txt"}));
    // The link is uploaded under its own name but read from its target's canonical path.
    EXPECT_EQ(shortcutSource, QFileInfo(loose).canonicalFilePath().toStdString());
    EXPECT_FALSE(ownership.isHeld());
}

TEST_F(FileManagerDialogTest, PasteToTheRemotePaneRefusals) {
    putUrlsOnClipboard({makeFile("x.txt")});
    // At the top view the paste is refused before the clipboard is read, even with a file on it.
    dialog->onPasteToRemotePane();
    EXPECT_EQ(status(), QString::fromUtf8("Open a remote folder first — the drives view isn't a paste destination."));

    browseTo("/home");
    // Text alone carries no URLs, so there is nothing to paste.
    QGuiApplication::clipboard()->setText("just text");
    dialog->onPasteToRemotePane();
    EXPECT_EQ(status(), "Nothing on the clipboard to paste.");

    auto* remoteOnly = new QMimeData;
    // A URL that is not a local file is refused.
    remoteOnly->setUrls({QUrl("https://example.org/file")});
    QGuiApplication::clipboard()->setMimeData(remoteOnly);
    dialog->onPasteToRemotePane();
    EXPECT_EQ(status(), "Clipboard items are not local files.");

    // The question is answered Yes, but the one path does not exist, so nothing starts and the
    // token is never taken.
    putUrlsOnClipboard({local.filePath("gone")});
    boxes.answerWith(QMessageBox::Yes);
    dialog->onPasteToRemotePane();
    EXPECT_EQ(status(), "Nothing to upload.");
    EXPECT_FALSE(ownership.isHeld());

    // No ends the paste without sending anything.
    boxes.answerWith(QMessageBox::No);
    putUrlsOnClipboard({makeFile("y.txt")});
    dialog->onPasteToRemotePane();
    EXPECT_TRUE(pipe.sent().empty());
}

TEST_F(FileManagerDialogTest, CopyFromEitherPane) {
    // The local pane has nothing selected yet.
    dialog->onCopyFromLocalPane();
    EXPECT_EQ(status(), "Nothing selected to copy.");
    const QString a = makeFile("a.txt");
    QDir(local.path()).mkdir("folder");
    // Copy takes folders too, unlike Upload.
    selectLocal({a, local.filePath("folder")});
    dialog->onCopyFromLocalPane();
    EXPECT_EQ(status(), "Copied 2 local item(s). Paste in remote pane to upload, or paste anywhere on the system.");
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(data && data->hasUrls());
    QStringList copied;
    // The clipboard order is not fixed, so the paths are sorted before they are compared.
    for (const QUrl& url : data->urls()) copied << url.toLocalFile();
    copied.sort();
    EXPECT_EQ(copied, (QStringList{a, local.filePath("folder")}));

    // No remote listing has arrived yet, so there is nothing to select.
    dialog->onCopyFromRemotePane();
    EXPECT_EQ(status(), "Nothing selected to copy.");
    listed("", {{"home", true}, {"vmlinuz"}});
    selectRemote({"home", "vmlinuz"});
    // A remote copy goes to the dialog's own remote clipboard; the paste in the local pane uses
    // it.
    dialog->onCopyFromRemotePane();
    EXPECT_EQ(status(), "Copied 2 remote item(s). Paste in local pane to download.");

    // The copy reads the selection at the moment it is called, not an earlier copy.
    dialog->remoteView()->clearSelection();
    dialog->onCopyFromRemotePane();
    EXPECT_EQ(status(), "Nothing selected to copy.");
}

TEST_F(FileManagerDialogTest, TheCopyAndPasteKeysOfEachPane) {
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    dialog->localView()->setFocus();
    // Paste with focus in the local pane means downloading from the remote clipboard, which is
    // still empty.
    QTest::keySequence(dialog->localView(), QKeySequence::Paste);
    EXPECT_EQ(status(), "Nothing on the remote clipboard. Use Ctrl+C in the remote pane first.");
    QTest::keySequence(dialog->localView(), QKeySequence::Copy);
    EXPECT_EQ(status(), "Nothing selected to copy.");

    listed("", {{"home", true}});
    dialog->remoteView()->setFocus();
    // The same key in the remote pane means upload, which the top view refuses.
    QTest::keySequence(dialog->remoteView(), QKeySequence::Paste);
    EXPECT_EQ(status(), QString::fromUtf8("Open a remote folder first — the drives view isn't a paste destination."));
    selectRemote({"home"});
    QTest::keySequence(dialog->remoteView(), QKeySequence::Copy);
    EXPECT_EQ(status(), "Copied 1 remote item(s). Paste in local pane to download.");
}

TEST_F(FileManagerDialogTest, PastedRemoteFolderIsWalkedThenDownloaded) {
    browseTo("/data");
    listed("/data", {{"proj", true}, {"readme"}});
    // A folder and a file together: the file goes straight into the batch, and the folder is
    // walked first.
    selectRemote({"proj", "readme"});
    dialog->onCopyFromRemotePane();
    setLocalFolder(local.path());

    boxes.answerWith(QMessageBox::Yes);
    dialog->onPasteToLocalPane();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Copy from remote?");
    EXPECT_EQ(boxes.boxes()[0].text, QString("Copy 2 remote item(s) to '%1'?\n\nExisting files with the same name "
                                             "will be overwritten.")
                                         .arg(local.path()));
    EXPECT_EQ(boxes.boxes()[0].defaultButton, QMessageBox::Yes);
    // The walk begins by asking for the copied folder's listing.
    EXPECT_EQ(listedPaths(), std::vector<std::string>{"/data/proj"});
    // Counts the folders found so far, so the second number grows as the walk finds more.
    EXPECT_EQ(status(), "Enumerating remote folder 1 of 1...");
    // A range of 0 to 0 makes a QProgressBar show a busy indicator instead of a percentage.
    EXPECT_EQ(dialog->progressBar()->maximum(), 0) << "busy while the size is unknown";

    // The partner's names become local path components: only plain ones are taken.
    const QList<FileEntry> proj = {{"src", true, 0},  {"a.c", false, 1},          {"..", true, 0},
                                   {".", false, 1},   {"../../escape", false, 1}, {"a\\b", false, 1},
                                   {"", false, 1},    {QString("x") + QChar(u'\0') + "y", false, 1}};
    dialog->onRemoteDirectoryListed("/data/proj", proj);
    // Six skipped entries, one log line each.
    EXPECT_EQ(logs.count("skipping the partner's entry"), 6u);
    EXPECT_EQ(listedPaths(), std::vector<std::string>{"/data/proj/src"});
    EXPECT_EQ(status(), "Enumerating remote folder 2 of 2...");
    // A listing for a path the walk did not ask for is ignored, and the walk keeps waiting for its
    // own.
    listed("/data/other", {{"ignored"}});  // not the folder being walked: the walk waits
    EXPECT_TRUE(pipe.sent().empty());
    listed("/data/proj/src", {{"main.c"}});

    // The local folders exist before the first download is sent.
    EXPECT_TRUE(QFileInfo(local.filePath("proj/src")).isDir()) << "folders made before the downloads";
    std::vector<std::pair<std::string, std::string>> downloaded;
    for (;;) {
        const auto next = sentOfType("FILE_DOWNLOAD");
        if (next.empty()) break;
        ASSERT_EQ(next.size(), 1u);
        downloaded.emplace_back(next[0].value("remote_path", ""), next[0].value("local_path", ""));
        downloadComplete(QString::fromStdString(downloaded.back().second));
    }
    const std::string base = local.path().toStdString();
    std::sort(downloaded.begin(), downloaded.end());
    // Remote paths map onto the destination with the copied folder's name kept as its top.
    EXPECT_EQ(downloaded, (std::vector<std::pair<std::string, std::string>>{
                              {"/data/proj/a.c", base + "/proj/a.c"},
                              {"/data/proj/src/main.c", base + "/proj/src/main.c"},
                              {"/data/readme", base + "/readme"},
                          }));
    EXPECT_EQ(status(), "All downloads complete. Saved in " + local.path());
    EXPECT_FALSE(ownership.isHeld());
}

TEST_F(FileManagerDialogTest, WalkIsCappedAtDepth32AndDownloadsWhatItFound) {
    browseTo("/data");
    listed("/data", {{"d", true}});
    copyRemoteFolderToLocal("d");

    // A tree 40 levels deep: folders at depth 0 to 32 are listed, and the last listing is not taken.
    QString folder = "/data/d";
    // Depths 0 to 32 make 33 listings; each holds a subfolder d and a file f.
    for (int depth = 0; depth <= FileManagerDialog::kMaxWalkDepth; ++depth) {
        SCOPED_TRACE(depth);
        ASSERT_EQ(listedPaths(), std::vector<std::string>{folder.toStdString()});
        EXPECT_FALSE(logs.contains("folder walk capped"));
        listed(folder, {{"d", true}, {"f"}});
        folder += "/d";
    }
    // The cap is hit at the last listing, whose subfolder would be depth 33.
    EXPECT_TRUE(logs.contains("folder walk capped"));
    const auto afterWalk = pipe.sent();
    ASSERT_EQ(afterWalk.size(), 1u);
    EXPECT_EQ(afterWalk[0].value("type", ""), "FILE_DOWNLOAD");
    downloadComplete(QString::fromStdString(afterWalk[0].value("local_path", "")));
    // The depth-32 folder is made, though its own listing was not taken.
    QString deepest = local.filePath("d");
    for (int i = 0; i < 32; ++i) deepest += "/d";
    EXPECT_TRUE(QFileInfo(deepest).isDir());
    EXPECT_FALSE(QFileInfo(deepest + "/d").exists());
    // 32 files, one from each of depths 0 to 31, because the f at depth 32 was dropped with its
    // listing.
    EXPECT_EQ(status(), "Copying 2 of 32: f");
    int downloads = 1;
    for (;;) {
        const auto next = sentOfType("FILE_DOWNLOAD");
        if (next.empty()) break;
        ++downloads;
        downloadComplete(QString::fromStdString(next[0].value("local_path", "")));
    }
    EXPECT_EQ(downloads, 32);
}

TEST_F(FileManagerDialogTest, WalkIsCappedAt50000Entries) {
    browseTo("/data");
    listed("/data", {{"big", true}});
    copyRemoteFolderToLocal("big");
    // Drops the question's side effects and the first walk request, so only the messages that
    // follow are checked.
    pipe.sent();

    QList<FileEntry> many;
    // Exactly kMaxWalkEntries files, plus two folders at the end.
    for (int i = 0; i < FileManagerDialog::kMaxWalkEntries; ++i) many.append({QString("f%1").arg(i), false, 1});
    many.append({"more", true, 0});
    many.append({"again", true, 0});
    dialog->onRemoteDirectoryListed("/data/big", many);  // 50000 files and two folders: still taken
    // Only the first folder is listed next, one walk request at a time.
    EXPECT_EQ(listedPaths(), std::vector<std::string>{"/data/big/more"});
    // One more file would go past the cap, so the walk stops here and "again" is never listed.
    dialog->onRemoteDirectoryListed("/data/big/more", {{"late", false, 1}});
    EXPECT_TRUE(logs.contains("folder walk capped"));
    EXPECT_EQ(status(), "Copying 1 of 50000: f0") << "neither the late file nor the last folder was taken";
    EXPECT_TRUE(listedPaths().empty());
}

TEST_F(FileManagerDialogTest, ErrorsOutsideAFileStayInTheStatus) {
    // A failed listing while nothing runs.
    listed("", {{"gone", true}});
    // The listing fails while nothing else runs.
    openRemote("gone");
    fileError("Directory does not exist: /gone");
    EXPECT_EQ(status(), "Error: Directory does not exist: /gone");
    // Back to the top, leaving the failed folder.
    dialog->onRemoteBackClicked();

    // A failed listing during a download batch is not the running download's failure.
    browseTo("/data");
    listed("/data", {{"a"}, {"b"}, {"lost", true}});
    setLocalFolder(local.path());
    selectRemote({"a", "b"});
    dialog->onDownloadClicked();
    ASSERT_EQ(sentOfType("FILE_DOWNLOAD").size(), 1u);
    // A listing requested while a download runs leaves two answers pending.
    openRemote("lost");
    // A listing is pending, so the error is taken as its answer and the download goes on.
    fileError("Directory does not exist: /data/lost");
    EXPECT_EQ(status(), "Error: Directory does not exist: /data/lost");
    EXPECT_TRUE(sentOfType("FILE_DOWNLOAD").empty()) << "no second download beside the first";
    EXPECT_TRUE(dialog->isTransferring());

    // During a walk, a failed listing ends the walk.
    downloadComplete(local.filePath("a"));
    downloadComplete(local.filePath("b"));
    ASSERT_FALSE(dialog->isTransferring());
    // The dialog is still on /data/lost, so this late listing is shown and gives the walk a folder
    // to copy.
    listed("/data/lost", {{"tree", true}});
    selectRemote({"tree"});
    dialog->onCopyFromRemotePane();
    boxes.answerWith(QMessageBox::Yes);
    dialog->onPasteToLocalPane();
    // The walk's own listing fails, which ends the walk before any folder is made.
    fileError("Directory does not exist: /data/lost/tree");
    EXPECT_EQ(status(), "Error during enumeration: Directory does not exist: /data/lost/tree");
    EXPECT_FALSE(barShown());
    EXPECT_FALSE(dialog->isTransferring());
    EXPECT_FALSE(ownership.isHeld());
    // Nothing is created locally, because folders are made only once the walk has finished.
    EXPECT_FALSE(QFileInfo(local.filePath("tree")).exists());
}

// The partner refuses to list a folder while a download runs (a name it cannot take, "x:y"): the
// refusal answers the listing, whatever its words; the running download goes on alone.
TEST_F(FileManagerDialogTest, ARefusedListingLeavesARunningBatchAlone) {
    browseTo("/data");
    listed("/data", {{"a"}, {"b"}, {"x:y", true}});
    setLocalFolder(local.path());
    selectRemote({"a", "b"});
    dialog->onDownloadClicked();
    ASSERT_EQ(sentOfType("FILE_DOWNLOAD").size(), 1u);
    // The first download has reported progress, so it has begun.
    ASSERT_TRUE(pipe.deliver({{"type", "FILE_DOWNLOAD_PROGRESS"}, {"path", "/data/a"}, {"percent", 0}}));
    openRemote("x:y");
    // The error comes after that progress, so it answers the listing.
    fileError("Access denied: invalid path");
    EXPECT_EQ(status(), "Error: Access denied: invalid path");
    EXPECT_TRUE(sentOfType("FILE_DOWNLOAD").empty()) << "no second download beside the first";
    EXPECT_TRUE(dialog->isTransferring());
    downloadComplete(local.filePath("a"));
    const auto next = sentOfType("FILE_DOWNLOAD");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].value("remote_path", ""), "/data/b");
    EXPECT_EQ(status(), "Copying 2 of 2: b");

    // The same words before the download began are the download's own refusal: it is skipped,
    // and the batch's end tells what the first file did.
    dialog->onRemoteBackClicked();
    // This time the same error is taken as b's refusal, so b is skipped.
    fileError("Access denied: invalid path");
    EXPECT_EQ(status(), "Finished with 1 of 2 file(s) skipped: b (Access denied: invalid path). Saved in " +
                            local.path());
    EXPECT_FALSE(dialog->isTransferring());
    EXPECT_FALSE(ownership.isHeld());
}

TEST_F(FileManagerDialogTest, SharesOneTransferWithThePasteFlow) {
    browseTo("/data");
    listed("/data", {{"a"}, {"b"}});
    setLocalFolder(local.path());
    selectRemote({"a", "b"});

    // While the paste flow holds the token the dialog starts nothing and hears nothing.
    ASSERT_TRUE(ownership.tryAcquire(&pasteFlow));
    dialog->onDownloadClicked();
    EXPECT_EQ(status(), kBusy);
    putUrlsOnClipboard({makeFile("x")});
    dialog->onPasteToRemotePane();
    EXPECT_EQ(status(), kBusy);
    EXPECT_TRUE(boxes.boxes().empty()) << "refused before any question";
    // Completion and error messages are not the dialog's while it does not hold the token, so the
    // status stays busy.
    uploadComplete();
    fileError("Cannot write file: /home/Public/Veltrix/Paste/x");
    EXPECT_EQ(status(), kBusy);
    EXPECT_TRUE(pipe.sent().empty());
    ownership.release(&pasteFlow);

    // While the dialog runs a batch, the paste flow is refused, and so is a second batch.
    dialog->onDownloadClicked();
    ASSERT_EQ(sentOfType("FILE_DOWNLOAD").size(), 1u);
    EXPECT_FALSE(ownership.tryAcquire(&pasteFlow));
    // A second batch is refused while the first one runs.
    dialog->onDownloadClicked();
    EXPECT_EQ(status(), kBusy);
    EXPECT_TRUE(pipe.sent().empty());
    uploadComplete();  // not a download: nothing moves
    EXPECT_TRUE(pipe.sent().empty());
    downloadComplete(local.filePath("a"));
    ASSERT_EQ(sentOfType("FILE_DOWNLOAD").size(), 1u);
    downloadComplete(local.filePath("b"));
    // The token is free again once the last file has finished.
    EXPECT_TRUE(ownership.tryAcquire(&pasteFlow)) << "given back when the batch ended";
    ownership.release(&pasteFlow);

    // Once the token is taken from it (as the window does when a new session replaces it), the
    // dialog no longer counts transfer signals as its own.
    const QString upload = makeFile("up.txt");
    selectLocal({upload});
    dialog->onUploadClicked();
    ASSERT_EQ(sentOfType("FILE_UPLOAD").size(), 1u);
    // The token is taken away in the middle of an upload.
    ownership.release(dialog.get());
    ASSERT_TRUE(ownership.tryAcquire(&pasteFlow));
    const QString running = status();
    // Completion, error and progress are all ignored once the token is gone: the status, the bar
    // and the sent log stay as they were.
    uploadComplete();
    fileError("Cannot write file: /data/up.txt");
    ASSERT_TRUE(pipe.deliver({{"type", "FILE_UPLOAD_PROGRESS"}, {"path", "x"}, {"percent", 77}}));
    EXPECT_EQ(status(), running);
    EXPECT_NE(dialog->progressBar()->value(), 77);
    EXPECT_TRUE(pipe.sent().empty());
    ownership.release(&pasteFlow);
    // A fresh dialog replaces the one that lost its token, and its opening request is dropped.
    dialog = std::make_unique<FileManagerDialog>(&pipe.client(), &ownership);
    pipe.sent();
    browseTo("/data");
    listed("/data", {{"a"}, {"b"}});
    setLocalFolder(local.path());
    selectRemote({"a", "b"});

    // A question open when the paste flow starts: the answer no longer starts the batch.
    makeFile("a");
    boxes.answerWith(QMessageBox::Yes);
    // A zero-delay timer runs inside the message box's event loop, so the paste flow takes the
    // token while the question is open.
    QTimer::singleShot(0, [this] { ownership.tryAcquire(&pasteFlow); });
    // After Yes the token is checked again, and the busy status wins.
    dialog->onDownloadClicked();
    EXPECT_EQ(status(), kBusy);
    EXPECT_TRUE(pipe.sent().empty());
}

TEST_F(FileManagerDialogTest, ADialogDeletedDuringItsQuestionStopsThere) {
    browseTo("/data");
    listed("/data", {{"a"}});
    setLocalFolder(local.path());
    // The existing file makes the download open a question, inside whose loop the delete runs.
    makeFile("a");
    selectRemote({"a"});
    boxes.answerWith(QMessageBox::Yes);
    // Released from the unique_ptr, so only the timer deletes the dialog.
    FileManagerDialog* doomed = dialog.release();
    // The dialog is the timer's context object, and the lambda deletes it while the box is open.
    QTimer::singleShot(0, doomed, [doomed] { delete doomed; });
    doomed->onDownloadClicked();  // returns once the box closes with its dialog
    // No download is sent and the token is never held, so the destroyed dialog leaves nothing
    // behind.
    EXPECT_TRUE(pipe.sent().empty());
    EXPECT_FALSE(ownership.isHeld());
}

}  // namespace
}  // namespace veltrix
