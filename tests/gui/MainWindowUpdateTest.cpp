// The update banner and the installer hand-off: one banner per run, "Update Now" and its return
// after a failed download, automatic installation held back during a session, and the service
// stopped (and restarted when the installer cannot start) around a test installer.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>

#include "GuiTestSupport.h"
#include "agent/ServiceIpcClient.h"
#include "core/SettingsController.h"
#include "gui/MainWindow.h"
#include "gui/UpdateService.h"
#include "platform/ipc/PipeServer.h"
#include "shared/IpcFrameReader.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"
#include "support/WaitUntil.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service manager's control program: state from a file, stop and start change it at once.
constexpr const char* kFakeControl = R"sh(#!/bin/sh
here=$(dirname "$0")
echo "$1" >> "$here/control.log"
case "$1" in
  show) echo LoadState=loaded; echo "ActiveState=$(cat "$here/control.state")" ;;
  stop) echo inactive > "$here/control.state" ;;
  start) echo active > "$here/control.state" ;;
esac
exit 0
)sh";

// The installer: writes its arguments and the service state it found.
constexpr const char* kTestInstaller = R"sh(#!/bin/sh
here=$(dirname "$0")
echo "$* $(cat "$here/control.state")" > "$here/installer.out"
exit 0
)sh";

// Creates the parent folders first, so the control folder exists before its first file; the
// temporary stream replaces any earlier content and is closed at the end of the statement.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class MainWindowUpdateTest : public ::testing::Test {
protected:
    // The files come before the window and IPC client so that instance.ini and the scripts are in
    // place before the window and IPC client are built.
    void SetUp() override {
        const fs::path folder = root.path() / "control";
        writeFile(folder / "fake-control", kFakeControl);
        // The service starts as "active", so an installer that later reports "inactive" proves the
        // window stopped the service before running it.
        writeFile(folder / "control.state", "active\n");
        writeFile(installer, kTestInstaller);
        // owner_all gives the owner read, write and execute, which the two shell scripts need to
        // be run at all.
        fs::permissions(folder / "fake-control", fs::perms::owner_all);
        fs::permissions(installer, fs::perms::owner_all);
        // The download host is a closed loopback port: every download fails quickly.
        writeFile(root.path() / "instance.ini", "[service]\ncontrol_program=" + (folder / "fake-control").string() +
                                                    "\n[update]\nhost=localhost:1\n[helpdesk]\nhost=localhost:1\n");
        platform::SystemError error;
        // The pipe instance must exist before the client connects, and the server accepts that
        // client only after connectToService has reached it.
        ASSERT_TRUE(server.createInstance(error)) << error.text();
        ASSERT_TRUE(client.connectToService());
        ASSERT_EQ(server.connectClient(error), platform::PipeConnectStatus::Connected);
        // The window keeps a raw pointer to the service; since members are destroyed in reverse
        // order, the window goes before the service it points at.
        updates = std::make_unique<UpdateService>();
        window = std::make_unique<MainWindow>(&client, &settings);
        window->setUpdateService(updates.get());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // Every test begins with an idle master session, so the deferral tests see a real change
        // when they move to Connected and back.
        state("Idle");
    }

    // Writes one STATE frame on the server end and polls the client straight away, so the new
    // session state is known when this returns, without running the event loop. An ASSERT failing
    // here leaves only this helper, not the test.
    void state(const char* name) {
        const IpcMessage message{{"type", "STATE"}, {"session_state", name}, {"session_role", "master"}};
        ASSERT_EQ(server.client().write(encodeIpcFrame(message)).status, platform::PipeStatus::Ok);
        client.onPipePoll();
    }

    // The same closed loopback port as instance.ini, so any download of this address fails.
    QString downloadUrl() const { return QStringLiteral("https://localhost:1/download/VeltrixSetup.exe"); }
    QWidget* banner() const { return window->findChild<QWidget*>(QStringLiteral("updateBanner")); }
    // Null when no banner is shown, so callers can ASSERT on it before clicking.
    QPushButton* updateNow() const {
        return banner() ? banner()->findChild<QPushButton*>(QStringLiteral("primaryButton")) : nullptr;
    }
    // The tests compare this with an empty string before the installer has run.
    std::string installerOutput() const { return test::readTextFile(root.path() / "control" / "installer.out"); }
    std::string controlLog() const { return test::readTextFile(root.path() / "control" / "control.log"); }

    // Declared first because the installer path below is built from it, and members are
    // initialised in declaration order.
    test::TempInstanceRoot root;
    test::LogCapture logs;
    fs::path installer = root.path() / "control" / "test-installer";
    platform::PipeServer server{ServiceIpcClient::kPipeName};
    ServiceIpcClient client;
    SettingsController settings;
    // Message boxes are caught here instead of blocking; the tests read their titles and texts.
    test::MessageBoxCatcher boxes;
    std::unique_ptr<UpdateService> updates;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowUpdateTest, TwoAnnouncementsShowOneBanner) {
    settings.setAutoInstallUpdates(false);
    // The second, newer version must neither add a banner nor change the first one's text, which
    // still names v1.302.
    window->onUpdateAvailable(QStringLiteral("1.302"), downloadUrl());
    window->onUpdateAvailable(QStringLiteral("1.303"), downloadUrl());
    EXPECT_EQ(window->findChildren<QWidget*>(QStringLiteral("updateBanner")).size(), 1);
    ASSERT_NE(banner(), nullptr);
    EXPECT_NE(banner()->findChild<QLabel*>()->text().indexOf(QStringLiteral("Update available: v1.302")), -1);
    EXPECT_FALSE(logs.contains("Auto-install"));
    // The events run first so the banner is laid out and painted before the screenshot is saved.
    test::runEventsFor(100ms);
    EXPECT_FALSE(test::saveArtefact(*window, QStringLiteral("gui"), QStringLiteral("update-banner")).isEmpty());
}

// The version is the update host's text: shown as it is, never drawn as markup.
TEST_F(MainWindowUpdateTest, TheBannerShowsTheManifestsVersionAsText) {
    settings.setAutoInstallUpdates(false);
    window->onUpdateAvailable(QStringLiteral("<h1 style='color:red'>9.9</h1>"), downloadUrl());
    ASSERT_NE(banner(), nullptr);
    QLabel* label = banner()->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Update available: v<h1 style='color:red'>9.9</h1>");
    // Plain text is required: with Qt's automatic format the host's h1 tag would be drawn as a red
    // heading.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST_F(MainWindowUpdateTest, AFailedDownloadGivesTheButtonBack) {
    settings.setAutoInstallUpdates(false);
    window->onUpdateAvailable(QStringLiteral("1.302"), downloadUrl());
    ASSERT_NE(updateNow(), nullptr);
    // The click tries a download from localhost:1; the button switches to "Downloading..." and is
    // disabled within the click itself, and the failed download must restore both within ten
    // seconds.
    updateNow()->click();
    EXPECT_EQ(updateNow()->text(), QStringLiteral("Downloading..."));
    EXPECT_FALSE(updateNow()->isEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return updateNow()->isEnabled(); }, 10s));
    EXPECT_EQ(updateNow()->text(), QStringLiteral("Update Now"));
}

TEST_F(MainWindowUpdateTest, AutoInstallWaitsForTheSessionToEnd) {
    settings.setAutoInstallUpdates(true);
    // The session must be active before the announcement, so the auto-install is deferred rather
    // than started.
    state("Connected");
    window->onUpdateAvailable(QStringLiteral("1.302"), downloadUrl());
    EXPECT_TRUE(logs.contains("found but a session is active — deferring until it ends"));
    EXPECT_FALSE(logs.contains("Auto-install: downloading update"));
    EXPECT_FALSE(logs.contains("Downloading update from"));
    state("Idle");
    // Checked right after state() without waiting, so moving to Idle must start the deferred
    // download within the poll itself.
    EXPECT_TRUE(logs.contains("Auto-install: downloading update v1.302..."));
    EXPECT_TRUE(logs.contains("Downloading update from"));
}

TEST_F(MainWindowUpdateTest, AVerifiedInstallerWaitsForIdleThenStopsTheServiceAndRuns) {
    settings.setAutoInstallUpdates(true);
    window->onUpdateAvailable(QStringLiteral("1.302"), downloadUrl());  // download starts (and fails) at once
    state("Connected");
    // The installer is handed over directly, because no real download can succeed against the
    // closed port.
    window->onReadyToInstall(QString::fromStdString(installer.string()));
    EXPECT_TRUE(logs.contains("deferring install until the active session ends"));
    // Two hundred milliseconds of events show that the installer stays unrun while the session
    // lasts.
    test::runEventsFor(200ms);
    EXPECT_EQ(installerOutput(), "");
    state("Idle");
    ASSERT_TRUE(test::waitUntil([&] { return !installerOutput().empty(); }, 10s));
    // The installer wrote its arguments followed by the service state it saw: "inactive" means the
    // service was stopped before it started.
    EXPECT_EQ(installerOutput(), "/SILENT /SUPPRESSMSGBOXES inactive\n");
    EXPECT_TRUE(logs.contains("Stopped VeltrixService for update"));
}

TEST_F(MainWindowUpdateTest, AManualUpdateInstallsEvenDuringASession) {
    settings.setAutoInstallUpdates(false);
    state("Connected");
    // With auto-install off the user chose the update, so the active session does not hold it
    // back.
    window->onReadyToInstall(QString::fromStdString(installer.string()));
    ASSERT_TRUE(test::waitUntil([&] { return !installerOutput().empty(); }, 10s));
    EXPECT_EQ(installerOutput(), "/SILENT /SUPPRESSMSGBOXES inactive\n");
}

TEST_F(MainWindowUpdateTest, AnInstallerThatCannotStartBringsTheServiceBack) {
    settings.setAutoInstallUpdates(false);
    // The path names no file, so the installer cannot start. All the checks below run without
    // waiting, so the stop, the failed start and the restart must all happen within this call.
    window->onReadyToInstall(QString::fromStdString((root.path() / "missing-installer").string()));
    EXPECT_TRUE(logs.contains("Cannot start installer"));
    EXPECT_EQ(test::readTextFile(root.path() / "control" / "control.state"), "active\n");
    EXPECT_NE(controlLog().find("stop\n"), std::string::npos);
    EXPECT_NE(controlLog().find("start\n"), std::string::npos);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MainWindowUpdateTest, TheHelpDeskLinkSendsLogsAndComesBack) {
    test::UrlCatcher opened;
    // QDesktopServices passes https URLs to the catcher's "open" slot instead of a browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &opened, "open");
    QLabel* link = nullptr;
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->text().contains(QStringLiteral("Report issue to HelpDesk"))) link = label;
    ASSERT_NE(link, nullptr);
    const QString text = link->text();
    // "#" stands in for a click on the link. The label must show "Sending logs..." and be disabled
    // at once, then get its original text and state back.
    emit link->linkActivated(QStringLiteral("#"));
    EXPECT_TRUE(link->text().contains(QStringLiteral("Sending logs...")));
    EXPECT_FALSE(link->isEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return link->isEnabled(); }, 10s));
    EXPECT_EQ(link->text(), text);
    ASSERT_EQ(opened.opened.size(), 1);
    EXPECT_TRUE(opened.opened[0].toString().startsWith(QStringLiteral("https://localhost:1/HelpDesk/AddNewTicket/")));
    // The handler is removed so later tests open URLs normally.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

// The user's check ends with its result on screen; the start-up check only logs.
TEST_F(MainWindowUpdateTest, TheTrayCheckUsesTheUpdateServiceAndReportsItsEnd) {
    // A check started on the service alone is the start-up path: it fails against the closed port
    // and may log the failure, but must show no box.
    updates->checkForUpdates();
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains("Update check failed"); }, 10s));
    test::runEventsFor(300ms);
    EXPECT_TRUE(boxes.boxes().empty()) << "nobody asked";

    logs.clear();
    window->checkForUpdatesRequested();
    // The manifest address is formed from the [update] host in instance.ini.
    EXPECT_TRUE(logs.contains("Checking for updates at https://localhost:1/download/VeltrixSetup.json"));
    ASSERT_TRUE(test::waitUntil([&] { return !boxes.boxes().empty(); }, 10s));
    EXPECT_EQ(boxes.boxes()[0].title, "Check for updates");
    EXPECT_TRUE(boxes.boxes()[0].text.startsWith("The update check failed: ")) << boxes.boxes()[0].text.toStdString();

    // No update published: the user hears that too.
    boxes.clear();
    // Emitted when no check was requested, the signal must not show a box.
    emit updates->noUpdateAvailable();
    test::runEventsFor(300ms);
    EXPECT_TRUE(boxes.boxes().empty()) << "the answer was given already";
    window->checkForUpdatesRequested();
    // This signal answers the request before the real check against the closed port fails, so its
    // box is the first one caught.
    emit updates->noUpdateAvailable();
    ASSERT_TRUE(test::waitUntil([&] { return !boxes.boxes().empty(); }, 10s));
    EXPECT_EQ(boxes.boxes()[0].text, "No update is available: this is the latest version.");
}

// The logs went up but no browser took the ticket page: the user is given its address.
TEST_F(MainWindowUpdateTest, AHelpDeskPageNoBrowserOpensIsShownToTheUser) {
    test::UrlCatcher refusing;
    // The catcher has no slot of this name, so opening the ticket page fails as if no browser took
    // it.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &refusing, "noSuchSlot");
    QLabel* link = nullptr;
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->text().contains(QStringLiteral("Report issue to HelpDesk"))) link = label;
    ASSERT_NE(link, nullptr);
    emit link->linkActivated(QStringLiteral("#"));
    ASSERT_TRUE(test::waitUntil([&] { return !boxes.boxes().empty(); }, 10s));
    // Removed as soon as the box appears, before the checks, so a failed check below still leaves
    // normal URL handling for later tests.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_TRUE(boxes.boxes()[0].text.contains("https://localhost:1/HelpDesk/AddNewTicket/"))
        << boxes.boxes()[0].text.toStdString();
    EXPECT_TRUE(link->isEnabled());
}

}  // namespace
}  // namespace veltrix

