// The main window during a session, against a test server on the real pipe: the remote view and
// its commands, chat, the file manager and the paste flow on the one transfer token, and the tray.
#include "MainWindowFixture.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;
using test::MainWindowTest;

// Fixture for the remote-view tests. It uses MainWindowTest's window, pipe and helpers, and adds
// shortcuts for the resolution messages, test frames and menu lookups that these tests share.
class RemoteViewTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        // With 20 ms in place of the real pause, each encodeSizesSent call waits only briefly for
        // the timer to stop. A burst of resizes still ends in a single send.
        access->resolutionTimer().setInterval(20);  // the 500 ms pause, shortened
    }

    // Emits the viewer's own resize signal directly, so the window's handling runs without any
    // real widget being resized.
    void viewerSize(int width, int height) { emit access->viewer()->displayResolutionChanged(QSize(width, height)); }
    void remoteCapture(int width, int height) {
        // The partner's capture size gives the aspect and the upper bound for the automatic encode
        // size. With 1920x1080, a 1000x1000 viewer gets 1000x562.
        deliver({{"type", "REMOTE_CAPTURE_RESOLUTION"}, {"width", width}, {"height", height}});
    }
    // The encode sizes sent once the pause has passed.
    std::vector<QSize> encodeSizesSent() {
        // Waits up to 2 s for the debounce timer to go idle, then takes whatever was sent by then.
        // The tests read sentOfType as consuming, so two calls in a row see separate sends.
        test::waitUntil([&] { return !access->resolutionTimer().isActive(); }, 2s);
        std::vector<QSize> sizes;
        for (const auto& m : sentOfType("SET_REMOTE_ENCODE_RESOLUTION"))
            sizes.emplace_back(m.value("width", -1), m.value("height", -1));
        return sizes;
    }
    // A picture of one luma and one chroma value (even sizes, tight strides).
    static std::shared_ptr<DecodedFrame> uniformFrame(int width, int height, std::uint8_t luma, std::uint8_t chroma) {
        // Builds two planes: a luma plane of width*height bytes, and a chroma plane of half the
        // rows at the same stride. For 640x360 that is 230400 and 115200 bytes. An odd height
        // would lose the last chroma row, hence the even sizes.
        auto frame = std::make_shared<DecodedFrame>();
        frame->width = width;
        frame->height = height;
        frame->strideY = width;
        frame->strideUV = width;
        frame->y.assign(static_cast<std::size_t>(width) * height, luma);
        frame->uv.assign(static_cast<std::size_t>(width) * (height / 2), chroma);
        return frame;
    }
    QAction* menuEntry(QMenu* menu, const QString& text) {
        // Compares the exact action text and returns nullptr when nothing matches.
        for (QAction* action : menu->actions())
            if (action->text() == text) return action;
        return nullptr;
    }
};

TEST_F(RemoteViewTest, TheAutomaticEncodeSizeFollowsTheViewerAtThePartnersAspect) {
    // Worked sizes against a 1920x1080 partner. 1600x900 is already 16:9 and is sent as is.
    // 1663x963 moves each side by 63, under the 64-pixel step, so nothing goes out.
    connectAsViewer();
    remoteCapture(1920, 1080);
    // Drops what the session start and the capture message sent, so only the resizes below are
    // counted.
    sent();
    viewerSize(1600, 900);
    EXPECT_EQ(encodeSizesSent(), std::vector<QSize>{QSize(1600, 900)});

    viewerSize(1663, 963);
    EXPECT_TRUE(encodeSizesSent().empty()) << "under 64 pixels: not sent";
    // Ten resizes arrive within one pause, then 1000x1000. Only that last size is sent, fitted to
    // 16:9 as 1000 wide by 1000*1080/1920 = 562.5, which becomes 562.
    for (int i = 0; i < 10; ++i) viewerSize(1200 + i * 10, 1000);  // a burst of resizes
    viewerSize(1000, 1000);
    EXPECT_EQ(encodeSizesSent(), std::vector<QSize>{QSize(1000, 562)}) << "one send per pause";

    // An unchanged capture size is not deduplicated: the current encode size goes out again.
    remoteCapture(1920, 1080);
    EXPECT_EQ(encodeSizesSent(), std::vector<QSize>{QSize(1000, 562)}) << "a new remote capture is always told";

    viewerSize(1600, 900);
    encodeSizesSent();
    // Zoom 2.0 on a 1600x900 viewer asks for 3200x1800, which is capped at the partner's
    // 1920x1080.
    access->viewer()->setZoom(2.0);
    EXPECT_EQ(encodeSizesSent(), std::vector<QSize>{QSize(1920, 1080)}) << "no larger than the partner";
    // A 100x50 viewer at zoom 1 is sent as 160x120, a floor that does not keep the partner's 16:9.
    viewerSize(100, 50);
    access->viewer()->setZoom(1.0);
    EXPECT_EQ(encodeSizesSent(), std::vector<QSize>{QSize(160, 120)});

    // Native is sent as 0x0. Triggering the already chosen entry a second time sends nothing more.
    QAction* native = menuEntry(access->toolbar()->resolutionMenu(), "Native");
    ASSERT_NE(native, nullptr);
    native->trigger();
    native->trigger();
    EXPECT_EQ(encodeSizesSent(), std::vector<QSize>{QSize(0, 0)}) << "Native twice is sent once";
}

TEST_F(RemoteViewTest, NoEncodeSizeIsSentOutsideAViewingSession) {
    // Logged in but idle: the resize is ignored, so the debounce wait returns an empty list.
    logIn();
    viewerSize(1600, 900);
    EXPECT_TRUE(encodeSizesSent().empty());
    // A shared-desktop session is not a viewing session. Neither a resize nor an explicit
    // resolution from the menu sends an encode size.
    state("Connected", "target");
    viewerSize(1280, 720);
    menuEntry(access->toolbar()->resolutionMenu(), "1280x720")->trigger();
    EXPECT_TRUE(encodeSizesSent().empty());
}

TEST_F(RemoteViewTest, KeyCombinationsAndTheSecureAttentionSequence) {
    // The keyboard item is shown for a viewing session; the Idle step of the monitor test shows it
    // hidden again.
    connectAsViewer();
    EXPECT_TRUE(access->toolbar()->isKeyboardItemVisible());
    menuEntry(access->toolbar()->keyboardMenu(), "Alt+Shift+Tab")->trigger();
    // One menu entry produces six INPUT messages. The three keys are pressed in the entry's order
    // and released in reverse. The presses share one event type and the releases another.
    const auto inputs = sentOfType("INPUT");
    ASSERT_EQ(inputs.size(), 6u);
    const std::pair<int, int> expected[] = {{5, 0x12}, {5, 0x10}, {5, 0x09}, {6, 0x09}, {6, 0x10}, {6, 0x12}};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(inputs[i]["event"].value("type", 0), expected[i].first) << i;
        EXPECT_EQ(inputs[i]["event"].value("vk_code", 0), expected[i].second) << i;
        // Every event carries the first event's timestamp. The two defaults differ (0 against 1),
        // so a missing timestamp fails instead of matching.
        EXPECT_EQ(inputs[i]["event"].value("timestamp_ms", 0LL), inputs[0]["event"].value("timestamp_ms", 1LL));
    }
    menuEntry(access->toolbar()->keyboardMenu(), "Win+L (Lock)")->trigger();
    // Win+L comes out as four events, and the first is marked extended.
    const auto winL = sentOfType("INPUT");
    ASSERT_EQ(winL.size(), 4u);
    EXPECT_TRUE(winL[0]["event"].value("extended", false));
    // Ctrl+Alt+Delete goes out as one SEND_SAS_TO_REMOTE request.
    menuEntry(access->toolbar()->keyboardMenu(), "Ctrl+Alt+Delete")->trigger();
    EXPECT_EQ(sentOfType("SEND_SAS_TO_REMOTE").size(), 1u);
}

TEST_F(RemoteViewTest, ThePartnersMonitorsAreOfferedUpToSixteen) {
    connectAsViewer();
    struct Row {
        int count;
        bool shown;
        int entries;
    };
    // Monitor count to menu: 1 hides the item but keeps one entry; 3 shows three; 1000000 is
    // capped at 16; -5 behaves like a single monitor.
    for (const Row row : {Row{1, false, 1}, Row{3, true, 3}, Row{1000000, true, 16}, Row{-5, false, 1}}) {
        deliver({{"type", "REMOTE_MONITOR_COUNT"}, {"count", row.count}});
        EXPECT_EQ(access->toolbar()->isMonitorItemVisible(), row.shown) << row.count;
        EXPECT_EQ(access->toolbar()->monitorMenu()->actions().size(), row.entries) << row.count;
    }
    // Three monitors again with the record cleared, so the switch below is the only message taken.
    deliver({{"type", "REMOTE_MONITOR_COUNT"}, {"count", 3}});
    sent();
    menuEntry(access->toolbar()->monitorMenu(), "Monitor 3")->trigger();
    const auto switches = sentOfType("SWITCH_REMOTE_MONITOR");
    ASSERT_EQ(switches.size(), 1u);
    // Entries are numbered from 1 and indices from 0, so 'Monitor 3' sends index 2.
    EXPECT_EQ(switches[0].value("monitor_index", -1), 2);

    // Ending the session hides both items and empties the monitor menu.
    state("Idle", "none");
    EXPECT_FALSE(access->toolbar()->isMonitorItemVisible());
    EXPECT_FALSE(access->toolbar()->isKeyboardItemVisible());
    EXPECT_TRUE(access->toolbar()->monitorMenu()->actions().isEmpty());
}

TEST_F(RemoteViewTest, TheScaleMenuShowsTheViewersModeHoweverItChanged) {
    connectAsViewer();
    // Mode 0 pairs with 'Fit to Window' and mode 1 with 'Original Size', as the checks below show.
    QMenu* scale = access->toolbar()->scaleMenu();
    menuEntry(scale, "Fit to Window")->trigger();
    EXPECT_EQ(access->viewer()->scaleMode(), 0);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // The window's shortcut switches the mode, and the menu's check follows although the menu was
    // not used.
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(access->viewer()->scaleMode(), 1);
    EXPECT_TRUE(menuEntry(scale, "Original Size")->isChecked());
    menuEntry(scale, "Fit to Window")->trigger();
    // A Ctrl+1 press delivered straight to the viewer widget also lands on mode 1 and moves the
    // check.
    QKeyEvent ctrl1(QEvent::KeyPress, Qt::Key_1, Qt::ControlModifier, 10, 0, 0);
    QApplication::sendEvent(access->viewer(), &ctrl1);
    EXPECT_EQ(access->viewer()->scaleMode(), 1);
    EXPECT_TRUE(menuEntry(scale, "Original Size")->isChecked());
}

TEST_F(RemoteViewTest, AViewingSessionFeedsTheViewerAndItsInputReachesThePipe) {
    connectAsViewer();
    EXPECT_TRUE(access->viewer()->isViewingMode());
    // The frame is handed to the window's slot directly and shows up in the viewer later, so the
    // frame size is polled for up to 5 s.
    window->onFrameDecoded(uniformFrame(640, 360, 150, 90));
    ASSERT_TRUE(test::waitUntil([&] { return access->viewer()->frameSize() == QSize(640, 360); }, 5s));
    access->viewer()->setScaleMode(0);
    // The zoom shows in the toolbar as a percentage: 1.25 reads '125%'. Events are processed
    // before the visibility check.
    access->viewer()->setZoom(1.25);
    EXPECT_EQ(access->toolbar()->zoomLabel()->text(), "125%");
    QApplication::processEvents();
    EXPECT_TRUE(access->toolbar()->zoomLabel()->isVisible());
    // Saves a picture of the window as an artefact; an empty path means nothing was written.
    EXPECT_FALSE(test::saveArtefact(*window, "gui_tests", "remote-view").isEmpty());

    // Clears earlier messages so that only the click's INPUTs are counted.
    sent();
    const QPoint centre = access->viewer()->rect().center();
    // A left click at the viewer's centre yields two INPUT messages, the first of type 2.
    QTest::mouseClick(access->viewer(), Qt::LeftButton, Qt::NoModifier, centre);
    const auto inputs = sentOfType("INPUT");
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0]["event"].value("type", 0), 2);

    // Going Idle leaves viewing mode and hides the zoom label.
    state("Idle", "none");
    EXPECT_FALSE(access->viewer()->isViewingMode());
    EXPECT_FALSE(access->toolbar()->zoomLabel()->isVisible());
}

// F11 and back returns the viewer to the state it had: maximised stays maximised.
TEST_F(RemoteViewTest, FullScreenAndBackRestoresTheStateBefore) {
    connectAsViewer();
    // connectAsViewer leaves the window maximised, and that is the state full screen must return
    // to.
    ASSERT_TRUE(window->isMaximized());
    access->viewer()->toggleFullScreen();
    EXPECT_TRUE(window->isFullScreen());
    access->viewer()->toggleFullScreen();
    EXPECT_FALSE(window->isFullScreen());
    EXPECT_TRUE(window->isMaximized());

    // Starting from a normal window, full screen and back must not maximise it.
    window->showNormal();
    access->viewer()->toggleFullScreen();
    access->viewer()->toggleFullScreen();
    EXPECT_FALSE(window->isMaximized());
    EXPECT_FALSE(window->isFullScreen());
}

// The last picture of a session is not shown as the next session's: a new session starts black.
TEST_F(RemoteViewTest, ANewSessionsViewerShowsNoPictureOfTheLastOne) {
    connectAsViewer();
    // A bright picture: luma 200 lifts the centre pixel's lightness above 150 once it is drawn.
    const auto frame = uniformFrame(64, 36, 200, 128);
    window->onFrameDecoded(frame);
    const auto centrePixel = [&] {
        // Reads back what the viewer actually rendered, not the frame data.
        const QImage image = access->viewer()->grabFramebuffer();
        return image.pixelColor(image.width() / 2, image.height() / 2);
    };
    ASSERT_TRUE(test::waitUntil([&] { return centrePixel().lightness() > 150; }, 5s));
    state("Closing", "master");
    state("Idle");
    // A frame of the old session that comes late, then the next session.
    window->onFrameDecoded(frame);
    // Between the late frame and the check, the window goes through a fresh Initiating and
    // Connected. Afterwards the viewer holds no frame (0x0) and draws black.
    state("Initiating", "master");
    state("Connected", "master");
    EXPECT_EQ(access->viewer()->frameSize(), QSize(0, 0));
    EXPECT_EQ(centrePixel(), QColor(Qt::black));
}

// Keys typed on this X server (XTest, as a keyboard types them) while the viewer has the focus:
// every key reaches the partner in order, Tab and Shift+Tab too, while the window's own shortcuts
// act here and send none of their keys.
TEST_F(RemoteViewTest, KeysTypedInTheViewerReachThePartnerExceptTheWindowsShortcuts) {
    connectAsViewer();
    // The keys go through the X server. The window must therefore be exposed and given input focus
    // by xdotool, and the viewer must hold Qt's focus, before any key is sent.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QProcess::execute("xdotool", {"windowfocus", "--sync", QString::number(window->winId())});
    ASSERT_TRUE(test::waitUntil([&] { return access->viewer()->hasFocus(); }, 5s));
    sent();
    // (type, virtual key) of every INPUT sent, once `count` have come.
    const auto keysSent = [&](std::size_t count) {
        // Polls for up to 5 s until `count` events have come, then runs events 100 ms more and
        // takes anything late, so extra events make the list longer. With a count of 0 the wait
        // ends at once and only the 100 ms window is checked.
        std::vector<std::pair<int, unsigned>> keys;
        test::waitUntil(
            [&] {
                // Each poll appends what sentOfType hands over at that moment; the lambda relies
                // on no message being handed over twice.
                for (const auto& m : sentOfType("INPUT")) keys.emplace_back(m["event"].value("type", 0), m["event"].value("vk_code", 0u));
                return keys.size() >= count;
            },
            5s);
        test::runEventsFor(100ms);
        for (const auto& m : sentOfType("INPUT")) keys.emplace_back(m["event"].value("type", 0), m["event"].value("vk_code", 0u));
        return keys;
    };
    // The expected lists use the input event's own key-down and key-up types, not raw numbers.
    constexpr int down = InputEvent::KeyDown, up = InputEvent::KeyUp;

    // xdotool lets go of a combination's keys in the order it pressed them.
    QProcess::execute("xdotool", {"key", "--delay", "20", "a", "Tab", "b", "shift+Tab"});
    // a, Tab and b are each a press and a release. Shift+Tab is Shift down, Tab down, then both
    // releases in press order. That makes ten events.
    EXPECT_EQ(keysSent(10), (std::vector<std::pair<int, unsigned>>{{down, 0x41},
                                                                    {up, 0x41},
                                                                    {down, 0x09},
                                                                    {up, 0x09},
                                                                    {down, 0x42},
                                                                    {up, 0x42},
                                                                    {down, 0x10},
                                                                    {down, 0x09},
                                                                    {up, 0x10},
                                                                    {up, 0x09}}));
    // Tab went to the partner instead of moving Qt's focus to another widget.
    EXPECT_TRUE(access->viewer()->hasFocus()) << "Tab moved the focus";

    // A local shortcut: it acts, and neither its modifiers nor its key reach the partner.
    const int mode = access->viewer()->scaleMode();
    QProcess::execute("xdotool", {"key", "ctrl+shift+q"});
    ASSERT_TRUE(test::waitUntil([&] { return access->viewer()->scaleMode() != mode; }, 5s));
    // Nothing reached the partner: no Ctrl, no Shift, no Q.
    EXPECT_TRUE(keysSent(0).empty());

    // A modifier pressed alone reaches the partner as a tap; Ctrl with a key as Ctrl with that key.
    QProcess::execute("xdotool", {"key", "--delay", "20", "alt", "ctrl+c"});
    // Alt alone is one down and one up. Ctrl+C keeps xdotool's order: Ctrl and C down, then Ctrl
    // and C up.
    EXPECT_EQ(keysSent(6), (std::vector<std::pair<int, unsigned>>{
                               {down, 0x12}, {up, 0x12}, {down, 0x11}, {down, 0x43}, {up, 0x11}, {up, 0x43}}));

    QProcess::execute("xdotool", {"key", "ctrl+shift+d"});
    // The disconnect shortcut sends DISCONNECT and, checked 100 ms later, no INPUT at all.
    ASSERT_TRUE(test::waitUntil([&] { return !sentOfType("DISCONNECT").empty(); }, 5s));
    test::runEventsFor(100ms);
    EXPECT_TRUE(sentOfType("INPUT").empty());
}

TEST_F(MainWindowTest, ChatOnTheViewingSideSendsLogsAndMarksUnreadLines) {
    connectAsViewer();
    // A QPointer turns null once the dialog is deleted; the reconnect step below relies on that.
    QPointer<ChatDialog> first = access->chatDialog();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->isVisible());
    // The plain label while nothing is unread.
    EXPECT_EQ(access->chatAction()->text(), "Chat");

    // The toolbar shows icons only: the unread mark is a red dot on the Chat button itself.
    QWidget* chatButton = access->toolbar()->widgetForAction(access->chatAction());
    ASSERT_NE(chatButton, nullptr);
    // The button is painted under the client's style sheet. The sheet is reset after the unread
    // steps, so the rest of the test runs without it.
    qApp->setStyleSheet(clientStyleSheet());
    const auto redInTheCorner = [&] {
        QApplication::processEvents();
        const QImage picture = chatButton->grab().toImage();
        int red = 0;
        // Counts strongly red pixels in the top-right quarter of the button's image. More than 10
        // counts as a mark.
        for (int y = 0; y < picture.height() / 2; ++y)
            for (int x = picture.width() / 2; x < picture.width(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                red += c.red() > 200 && c.green() < 120 && c.blue() < 120;
            }
        return red;
    };
    EXPECT_EQ(redInTheCorner(), 0);

    // A line from the partner with timestamp 0. Its header shows the local clock time of that
    // instant, and the angle brackets come through as text.
    deliver({{"type", "CHAT_MSG"}, {"from", "Partner PC"}, {"text", "hello <you>"}, {"timestamp", 0}});
    EXPECT_EQ(first->history()->toPlainText(),
              "Remote " + QDateTime::fromMSecsSinceEpoch(0).toString("HH:mm") + "\nhello <you>");
    EXPECT_FALSE(first->isVisible());
    // The unread mark also appears in the action's text as a trailing dot, while the dialog stays
    // closed.
    EXPECT_EQ(access->chatAction()->text(), QString::fromUtf8("Chat \u25CF"));
    EXPECT_GT(redInTheCorner(), 10) << "no mark on the Chat button";
    EXPECT_FALSE(test::saveArtefact(*access->toolbar(), "gui_tests", "chat-unread-mark").isEmpty());

    // Opening the dialog marks the lines read, and both the text mark and the red dot go.
    access->chatAction()->trigger();
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(access->chatAction()->text(), "Chat");
    EXPECT_EQ(redInTheCorner(), 0) << "read: the mark goes";
    qApp->setStyleSheet(QString());

    sent();
    // Spaces on both sides are trimmed before sending. 'héllo' is 5 characters but 6 bytes in
    // UTF-8, and the log counts characters.
    first->input()->setText("  héllo  ");
    first->onSendClicked();
    const auto chats = sentOfType("CHAT_SEND");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].value("text", ""), "héllo");
    EXPECT_TRUE(logs.contains("Chat: sending message (5 chars)"));
    EXPECT_FALSE(logs.contains("héllo")) << "the user's words are not logged";
    // The sent line joins the history under a 'Me' header, as its last line.
    EXPECT_TRUE(first->history()->toPlainText().contains("\nMe "));
    EXPECT_TRUE(first->history()->toPlainText().endsWith("\nhéllo"));
    EXPECT_FALSE(test::saveArtefact(*first, "gui_tests", "chat-in-session").isEmpty());

    // A new session brings a fresh dialog; the home page drops it.
    state("Reconnecting", "master");
    state("Connected", "master");
    // The old dialog goes by deferred deletion. processEvents does not run that here, hence the
    // explicit sendPostedEvents before the QPointer is checked.
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    ASSERT_TRUE(access->chatDialog());
    // The new session's dialog starts with an empty history.
    EXPECT_TRUE(access->chatDialog()->history()->toPlainText().isEmpty());
    QPointer<ChatDialog> second = access->chatDialog();
    // Going home destroys the dialog and leaves none behind.
    state("Idle", "none");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(second);
    EXPECT_FALSE(access->chatDialog());
}

TEST_F(MainWindowTest, EachViewingSessionGetsAFreshFileManagerOnTheWindowsTransferToken) {
    logIn();
    // Triggered while logged in but before any session: no dialog is created.
    access->fileTransferAction()->trigger();  // disabled and no dialog yet: nothing happens
    EXPECT_FALSE(access->fileManagerDialog());
    state("Initiating", "target");
    state("Connected", "target");
    // The shared side of a session gets no file manager at all.
    EXPECT_FALSE(access->fileManagerDialog()) << "only the viewing side browses the partner";
    state("Idle", "none");

    connectAsViewer();
    QPointer<FileManagerDialog> first = access->fileManagerDialog();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(access->fileTransferAction()->isEnabled());
    // A new dialog at once asks for the partner's top-level listing, sent with an empty path. The
    // default '?' makes a message without a path fail.
    const auto listings = sentOfType("FILE_LIST_DIR");
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings[0].value("path", "?"), "");
    access->fileTransferAction()->trigger();
    EXPECT_TRUE(first->isVisible());

    // The dialog's batches run on the window's token, which the paste flow shares.
    FileTransferOwnership& token = access->fileTransferOwnership();
    // One entry listed at the root. Selecting it and downloading takes the window's token for this
    // dialog.
    deliver({{"type", "FILE_DIR_LISTED"}, {"path", ""}, {"entries", {{{"name", "veltrix-file-manager-test.bin"}, {"is_dir", false}, {"size", 1}}}}});
    first->remoteView()->topLevelItem(0)->setSelected(true);
    first->onDownloadClicked();
    EXPECT_TRUE(token.isHeldBy(first));
    ASSERT_EQ(sentOfType("FILE_DOWNLOAD").size(), 1u);

    // The home page keeps the dialog; the next viewing session replaces it and frees the token.
    state("Idle", "none");
    // Idle disables the action but keeps the same dialog, even after deferred deletions run.
    EXPECT_FALSE(access->fileTransferAction()->isEnabled());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(access->fileManagerDialog(), first.data());
    // The new session's dialog replaces the old one, and the token the old one held is released.
    state("Initiating", "master");
    state("Connected", "master");
    FileManagerDialog* second = access->fileManagerDialog();
    ASSERT_NE(second, first.data());
    EXPECT_FALSE(token.isHeld());
    EXPECT_FALSE(first->isVisible());
    // A listing now reaches only the new dialog; the old one keeps its single entry.
    deliver({{"type", "FILE_DIR_LISTED"}, {"path", ""}, {"entries", {{{"name", "g"}, {"is_dir", true}, {"size", 0}}}}});
    EXPECT_EQ(first->remoteView()->topLevelItem(0)->text(0), "veltrix-file-manager-test.bin")
        << "the old dialog hears nothing more";
    EXPECT_EQ(second->remoteView()->topLevelItemCount(), 1);
    EXPECT_EQ(second->remoteView()->topLevelItem(0)->text(0), "g");
    // Only now is the old dialog deleted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
}

TEST_F(MainWindowTest, TheFileManagerAndThePasteFlowTakeTurnsOnOneTransfer) {
    // A one-byte local file is what the paste flow uploads.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile file(folder.filePath("paste.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    const QList<QUrl> pasted{QUrl::fromLocalFile(file.fileName())};
    connectAsViewer();
    FileManagerDialog* dialog = access->fileManagerDialog();
    ASSERT_TRUE(dialog);
    FileTransferOwnership& token = access->fileTransferOwnership();
    // Counts one message type in a batch taken with sent(). Each sent() call returns only what
    // came since the last one.
    const auto count = [](const std::vector<IpcMessage>& messages, const std::string& type) {
        return std::count_if(messages.begin(), messages.end(),
                             [&](const IpcMessage& m) { return m.value("type", "") == type; });
    };

    // The dialog's download runs: a paste is refused and sends nothing.
    deliver({{"type", "FILE_DIR_LISTED"}, {"path", ""}, {"entries", {{{"name", "veltrix-fm-a.bin"}, {"is_dir", false}, {"size", 1}},
                                                                    {{"name", "veltrix-fm-b.bin"}, {"is_dir", false}, {"size", 1}}}}});
    // Both files are selected. The batch downloads them one at a time, so a single FILE_DOWNLOAD
    // goes out first.
    dialog->remoteView()->selectAll();
    dialog->onDownloadClicked();
    ASSERT_EQ(count(sent(), "FILE_DOWNLOAD"), 1);
    // While the dialog holds the token, the paste is refused and sends nothing.
    access->beginPasteFiles(pasted);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(token.isHeldBy(dialog));
    // The first completion starts the second file's download, and the token stays with the dialog.
    deliver({{"type", "FILE_DOWNLOAD_COMPLETE"}, {"local_path", "/tmp/veltrix-fm-a.bin"}});
    ASSERT_EQ(count(sent(), "FILE_DOWNLOAD"), 1) << "the download's completion moved the dialog on";
    // After the last file the token is free.
    deliver({{"type", "FILE_DOWNLOAD_COMPLETE"}, {"local_path", "/tmp/veltrix-fm-b.bin"}});
    EXPECT_FALSE(token.isHeld());

    // The paste runs: the dialog refuses, and the paste's completion is not the dialog's.
    access->beginPasteFiles(pasted);
    // The paste takes the token for itself, not for the dialog, and uploads the file.
    const auto pasteStart = sent();
    EXPECT_EQ(count(pasteStart, "FILE_UPLOAD"), 1);
    EXPECT_FALSE(token.isHeldBy(dialog));
    EXPECT_TRUE(token.isHeld());
    // A download asked for now is refused with a status line, and nothing is sent.
    dialog->onDownloadClicked();
    EXPECT_EQ(dialog->statusLabel()->text(),
              QString::fromUtf8("Another file transfer is in progress — please wait until it finishes."));
    EXPECT_TRUE(sent().empty());
    // The upload's completion belongs to the paste: the dialog's status is unchanged and it
    // reports no transfer of its own.
    deliver({{"type", "FILE_UPLOAD_COMPLETE"}});
    EXPECT_EQ(dialog->statusLabel()->text(),
              QString::fromUtf8("Another file transfer is in progress — please wait until it finishes."));
    EXPECT_FALSE(dialog->isTransferring());
}

TEST_F(MainWindowTest, ChatLineOnTheSharedSideOpensTheDialog) {
    logIn();
    // Before any session there is no dialog: a stray line changes nothing.
    deliver({{"type", "CHAT_MSG"}, {"from", "x"}, {"text", "early"}});
    // A chat line while no session exists creates no dialog.
    EXPECT_FALSE(access->chatDialog());

    state("Initiating", "target");
    state("Connected", "target");
    // On the shared side the dialog is created hidden. It opens itself at the first line, so no
    // unread mark appears.
    ASSERT_TRUE(access->chatDialog());
    EXPECT_FALSE(access->chatDialog()->isVisible());
    deliver({{"type", "CHAT_MSG"}, {"from", "Viewer"}, {"text", "can you see me?"}});
    EXPECT_TRUE(access->chatDialog()->isVisible());
    EXPECT_EQ(access->chatAction()->text(), "Chat");
    EXPECT_TRUE(access->chatDialog()->history()->toPlainText().startsWith("Remote "));
}

// Chat opens with the cursor in its input: what is typed right after the shortcut is the message.
TEST_F(MainWindowTest, ChatOpensWithTheCursorInItsInput) {
    connectAsViewer();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    for (const char* words : {"hello", "again"}) {
        SCOPED_TRACE(words);
        // Ctrl+Shift+C goes to whichever widget has the focus. The dialog must become the active
        // window before anything is typed.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
        ChatDialog* chat = access->chatDialog();
        ASSERT_TRUE(chat && chat->isVisible());
        ASSERT_TRUE(test::waitUntil([&] { return QApplication::activeWindow() == chat; }, 5s));
        // The keys go to the focus widget, which must be the chat input for the text to match.
        QTest::keyClicks(QApplication::focusWidget(), words);
        EXPECT_EQ(chat->input()->text(), words);
        sent();
        // Return sends the line exactly as typed.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        const auto chats = sentOfType("CHAT_SEND");
        ASSERT_EQ(chats.size(), 1u);
        EXPECT_EQ(chats[0].value("text", ""), words);
        // Read the history, then close: the next opening puts the cursor in the input again.
        chat->history()->setFocus();
        chat->close();
        // The window is made active again so that the next round's shortcut reaches it.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
}

// The shared side sees who is watching: the partner's ID from the state, in groups of three.
TEST_F(MainWindowTest, TheSharedSideNamesItsPartner) {
    logIn();
    // Two partners in turn, so the label must change rather than keep the first ID.
    for (const char* partner : {"987654321", "111222333"}) {
        SCOPED_TRACE(partner);
        deliver({{"type", "STATE"}, {"session_state", "Initiating"}, {"session_role", "target"},
                 {"remote_client_id", partner}});
        deliver({{"type", "STATE"}, {"session_state", "Connected"}, {"session_role", "target"},
                 {"remote_client_id", partner}});
        ASSERT_TRUE(access->infoCard()->isVisible());
        EXPECT_EQ(access->infoPartnerLabel()->text(), MainWindow::formatClientId(partner));
        // Nine digits in groups of three: 9 + 2 spaces = 11 characters.
        EXPECT_EQ(access->infoPartnerLabel()->text().size(), 11);
        state("Idle");
    }
}

// A client restarted during a session hears of the session and of the log-in in one state: its
// status line and tray say Connected, as they do for a client that was not restarted. The viewer's
// notice says so; the shared side keeps its notice that the screen is shared.
TEST_F(MainWindowTest, ARestartedClientsTrayFollowsItsSession) {
    // Starts a tray host where one is available; the notification logs are checked only while it
    // runs.
    test::TrayHost host;
    struct Case {
        const char* role;
        const char* id;  // a new ID each time: the log-in is news again
        std::string notice;
        int page;
    };
    const Case cases[] = {
        {"master", "123456789", "Connected. Your ID: 123 456 789", 1},
        {"target", "123456780", "Remote session active — sharing your screen.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        // Cleared for each case, so the count below sees only this state's notifications.
        logs.clear();
        // One state carries the log-in and a connected session together.
        deliver({{"type", "STATE"},
                 {"authenticated", true},
                 {"client_id", c.id},
                 {"session_password", "pw"},
                 {"session_state", "Connected"},
                 {"session_role", c.role},
                 {"remote_client_id", "987654321"}});
        // Page 1 for the viewer, page 0 for the shared side.
        EXPECT_EQ(access->page(), c.page);
        EXPECT_EQ(status(), "● Connected");
        EXPECT_EQ(access->trayIcon()->statusAction()->text(), "Connected");
        EXPECT_TRUE(access->trayIcon()->disconnectAction()->isEnabled());
        if (host.running()) {
            // Exactly one logged line carries the notification prefix, and it is this role's
            // notice.
            EXPECT_EQ(logs.count("Tray notification shown: "), 1u);
            EXPECT_TRUE(logs.contains("Tray notification shown: Veltrix - " + c.notice));
        }
        state("Idle");
    }
}

TEST_F(MainWindowTest, TrayMirrorsTheStatusAndTheSession) {
    // The tray icon exists and is shown before any log-in.
    ASSERT_TRUE(access->trayIcon());
    EXPECT_TRUE(access->trayIcon()->isVisible());
    logIn();
    EXPECT_EQ(access->trayIcon()->statusAction()->text(), "Ready");
    EXPECT_FALSE(access->trayIcon()->disconnectAction()->isEnabled());
    typeAndConnect("987 654 321", "secret");
    state("Initiating", "master");
    state("Connected", "master");
    EXPECT_EQ(access->trayIcon()->statusAction()->text(), "Connected");
    EXPECT_TRUE(access->trayIcon()->disconnectAction()->isEnabled());
    sent();
    access->trayIcon()->disconnectAction()->trigger();
    // The tray's Disconnect sends the same DISCONNECT as the window does.
    EXPECT_EQ(sentOfType("DISCONNECT").size(), 1u);
    state("Idle", "none");
    EXPECT_FALSE(access->trayIcon()->disconnectAction()->isEnabled());

    window->hide();
    // A double-click on the icon brings a hidden window back.
    emit access->trayIcon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window->isVisible());
}

// Qt reports the icon visible even with no tray host: the window must not hide itself then.
TEST_F(MainWindowTest, MinimiseInASessionHidesOnlyWhenATrayHostExists) {
    for (const bool host : {false, true}) {
        SCOPED_TRACE(host);
        // Replaces the tray check with a stub answering `host`, so both branches run whatever the
        // machine offers.
        window->setTrayAvailability([host] { return host; });
        connectAsViewer();
        logs.clear();
        window->showMinimized();
        QApplication::processEvents();
        if (host) {
            ASSERT_TRUE(test::waitUntil([&] { return !window->isVisible(); }, 3s));
        } else {
            ASSERT_TRUE(test::waitUntil([&] { return window->isMinimized(); }, 3s));
            EXPECT_TRUE(window->isVisible()) << "minimised, not hidden";
        }
        // Each round ends the session and restores the window, so the next round starts from a
        // shown, normal window.
        state("Idle", "none");
        window->showNormal();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
}

TEST_F(MainWindowTest, UnderATrayHostMinimiseInASessionHidesWithOneNotification) {
    test::TrayHost host;
    if (!host.running()) GTEST_SKIP() << "icewm is not installed (scripts/setup)";
    logs.clear();
    logIn();
    // The log-in notice carries the grouped ID.
    EXPECT_TRUE(logs.contains("Tray notification shown: Veltrix - Ready. Your ID: 123 456 789"));
    connectAsViewer();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    logs.clear();
    // Iconified by the window manager, as its minimise button does.
    QProcess::execute("xdotool", {"windowminimize", QString::number(window->winId())});
    // Once the window is hidden, events run 200 ms more so that a second notification would show
    // in the count.
    ASSERT_TRUE(test::waitUntil([&] { return !window->isVisible(); }, 3s));
    test::runEventsFor(200ms);
    EXPECT_EQ(logs.count("Tray notification shown: Veltrix - Application minimized to system tray."), 1u);
    emit access->trayIcon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace veltrix
