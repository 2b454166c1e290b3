// The update banner and the hand-off to the installer (when to download, when to install, and
// stopping the service so the installer can replace it), the tray's update check and the
// help-desk link.
#include <QBoxLayout>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QThread>

#include <spdlog/spdlog.h>

#include "agent/ServiceIpcClient.h"
#include "core/SettingsController.h"
#include "gui/HelpDeskReporter.h"
#include "gui/MainWindow.h"
#include "gui/UpdateService.h"
#include "platform/service/ServiceControl.h"
#include "platform/service/ServiceManager.h"

namespace veltrix {
namespace {

// The service that stopServiceForUpdate stops before the installer runs, and that onReadyToInstall
// starts again if the installer cannot be launched.
constexpr const char* kUpdateServiceName = "VeltrixService";
// Together these bound the wait for the stopped state after a stop request: 50 polls of 100 ms,
// about five seconds, plus the time each query takes.
constexpr int kServiceStopPolls = 50;
constexpr int kServiceStopPollMs = 100;

}  // namespace

// First drops every connection from the previous service to this window, so a replaced service can
// no longer reach the banner or the message boxes. A null service leaves the window without one,
// and checkForUpdatesRequested, the banner button and startPendingUpdateDownload then do nothing.
void MainWindow::setUpdateService(UpdateService* updateService) {
    if (updateService_) QObject::disconnect(updateService_, nullptr, this, nullptr);
    updateService_ = updateService;
    if (!updateService_) return;
    // A failed download gives the banner's button back, so the user can try again.
    connect(updateService_, &UpdateService::updateError, this, [this] { onUpdateDownloadFailed(); });
    // Both of these outcomes go through tellUpdateCheckResult, which shows them only when the user
    // started the check.
    connect(updateService_, &UpdateService::noUpdateAvailable, this, [this] {
        tellUpdateCheckResult(QMessageBox::Information, tr("No update is available: this is the latest version."));
    });
    connect(updateService_, &UpdateService::updateCheckFailed, this, [this](const QString& reason) {
        tellUpdateCheckResult(QMessageBox::Warning, tr("The update check failed: %1").arg(reason));
    });
}

// The flag is set before the check starts, so whichever answer comes back (available, none or
// failed) sees that the user asked, even if it arrives during the call. The tray note only says
// that the check began.
void MainWindow::checkForUpdatesRequested() {
    if (!updateService_) return;
    userAskedForUpdates_ = true;
    updateService_->checkForUpdates();
    trayNotify(tr("Checking for updates..."), false);
}

// Only a check the user asked for reports its end; the one at start-up stays in the log.
void MainWindow::tellUpdateCheckResult(QMessageBox::Icon icon, const QString& text) {
    // std::exchange reads and clears the flag in one step, so one user request gives at most one
    // message box even if several answers arrive.
    if (!std::exchange(userAskedForUpdates_, false)) return;
    spdlog::info("Update check requested by the user: {}", text.toStdString());
    // exec runs a modal loop: this method returns only when the user closes the box.
    QMessageBox box(icon, tr("Check for updates"), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);  // the reason may be the network's or the host's words
    box.exec();
}

// With auto-install off, the banner is all that happens. With it on, the version and URL are kept,
// so that runPendingUpdateStep can start the download later if a session is active now.
void MainWindow::onUpdateAvailable(QString version, QString downloadUrl) {
    // The banner is the answer, and a hidden window is brought up to show it.
    if (std::exchange(userAskedForUpdates_, false)) {
        showNormal();
        activateWindow();
        raise();
    }
    showUpdateBanner(version, downloadUrl);
    if (!settings_->autoInstallUpdates()) return;
    pendingUpdateVersion_ = version;
    pendingUpdateUrl_ = downloadUrl;
    // This marks the rest of the path as automatic. onReadyToInstall defers an install during a
    // session only while this flag is set.
    pendingAutoInstall_ = true;
    if (isSessionActive()) {
        spdlog::info("Auto-install: update v{} found but a session is active — deferring until it ends",
                     version.toStdString());
        return;
    }
    // startPendingUpdateDownload empties pendingUpdateUrl_, so a later runPendingUpdateStep does
    // not download the same update a second time.
    startPendingUpdateDownload();
}

void MainWindow::showUpdateBanner(const QString& version, const QString& downloadUrl) {
    // A second offer in the same run keeps the first banner and its URL, even for another version.
    if (updateBanner_) return;  // once per run
    updateBanner_ = new QWidget(homePage_);
    updateBanner_->setObjectName(QStringLiteral("updateBanner"));
    updateBanner_->setAttribute(Qt::WA_StyledBackground);
    // Scoped to the banner itself: unscoped, the frame would also draw around the label.
    updateBanner_->setStyleSheet(QStringLiteral(
        "QWidget#updateBanner { background-color: #1e3a5e; border: 1px solid #4da6ff; border-radius: 6px; "
        "padding: 8px; }"));
    auto* row = new QHBoxLayout(updateBanner_);
    row->setContentsMargins(10, 6, 10, 6);
    auto* label = new QLabel(tr("Update available: v%1").arg(version), updateBanner_);
    label->setTextFormat(Qt::PlainText);  // the version is the update host's text
    label->setStyleSheet(QStringLiteral("color: #4da6ff; font-size: 12px; background: transparent;"));
    row->addWidget(label);
    row->addStretch();
    updateNowButton_ = new QPushButton(tr("Update Now"), updateBanner_);
    updateNowButton_->setObjectName(QStringLiteral("primaryButton"));
    updateNowButton_->setFixedHeight(28);
    updateNowButton_->setStyleSheet(QStringLiteral(
        "background-color: #4da6ff; color: #0d1b2a; font-weight: bold; border: none; border-radius: 4px; "
        "padding: 4px 14px; font-size: 12px;"));
    row->addWidget(updateNowButton_);
    // The URL is captured by value, so the button downloads the version its banner names. The
    // button stays disabled until onUpdateDownloadFailed gives it back.
    connect(updateNowButton_, &QPushButton::clicked, this, [this, downloadUrl] {
        updateNowButton_->setEnabled(false);
        updateNowButton_->setText(tr("Downloading..."));
        if (updateService_) updateService_->downloadUpdate(downloadUrl);
    });
    // Index 0 puts the banner above the home page's other content. If the page's layout is not a
    // box layout, the banner stays a child of the page but is not placed in any layout.
    if (auto* column = qobject_cast<QBoxLayout*>(homePage_->layout())) column->insertWidget(0, updateBanner_);
}

// updateNowButton_ is null until showUpdateBanner has run, so a failure reported before any banner
// exists changes nothing.
void MainWindow::onUpdateDownloadFailed() {
    if (!updateNowButton_) return;
    updateNowButton_->setText(tr("Update Now"));
    updateNowButton_->setEnabled(true);
}

void MainWindow::startPendingUpdateDownload() {
    // An empty URL means nothing is waiting, or the download has already started. The URL is
    // emptied before the call, so a repeated call cannot start a second download.
    if (pendingUpdateUrl_.isEmpty() || !updateService_) return;
    spdlog::info("Auto-install: downloading update v{}...", pendingUpdateVersion_.toStdString());
    const QString url = std::exchange(pendingUpdateUrl_, QString());
    updateService_->downloadUpdate(url);
}

// Resumes an automatic update that a session put off. A verified installer kept in
// pendingInstallerPath_ is launched first; otherwise a download still waiting is started.
// pendingAutoInstall_ is cleared before onReadyToInstall, so that call launches the installer
// instead of deferring it again.
void MainWindow::runPendingUpdateStep() {
    if (!pendingAutoInstall_) return;
    if (!pendingInstallerPath_.isEmpty()) {
        const QString path = std::exchange(pendingInstallerPath_, QString());
        pendingAutoInstall_ = false;
        onReadyToInstall(path);
        return;
    }
    if (!pendingUpdateUrl_.isEmpty()) startPendingUpdateDownload();
}

// Returns true only when this call stopped a running service, which tells onReadyToInstall whether
// to start it again on failure. A service that is not running, or whose state cannot be read,
// gives false and is left alone.
bool MainWindow::stopServiceForUpdate() {
    namespace control = platform::servicecontrol;
    const auto state = control::queryState(kUpdateServiceName);
    if (!state || *state != platform::service::kRunning) return false;
    int exitCode = 0;
    if (!control::stopService(kUpdateServiceName, exitCode)) {
        spdlog::warn("Failed to stop VeltrixService for update: error {}", exitCode);
        return false;
    }
    spdlog::info("Stopped VeltrixService for update");
    // Blocks the GUI thread while it waits for the stopped state, for at most kServiceStopPolls ×
    // kServiceStopPollMs. Running out of polls still returns true, because the stop request itself
    // succeeded.
    for (int poll = 0; poll < kServiceStopPolls; ++poll) {
        QThread::msleep(kServiceStopPollMs);
        const auto now = control::queryState(kUpdateServiceName);
        if (now && *now == platform::service::kStopped) break;
    }
    return true;
}

void MainWindow::onReadyToInstall(QString installerPath) {
    // A manual install (pendingAutoInstall_ false) launches at once, even during a session. An
    // automatic one waits, and its path is kept for runPendingUpdateStep.
    if (pendingAutoInstall_ && isSessionActive()) {
        spdlog::info("Auto-install: update verified; deferring install until the active session ends");
        pendingInstallerPath_ = installerPath;
        return;
    }
    spdlog::info("Launching installer: {}", installerPath.toStdString());
    // The service is stopped before the installer starts, so that the installer can replace it.
    const bool stoppedService = stopServiceForUpdate();
    // startDetached leaves the installer running after this process quits.
    if (!QProcess::startDetached(installerPath, {QStringLiteral("/SILENT"), QStringLiteral("/SUPPRESSMSGBOXES")})) {
        // Quitting now would leave the machine with neither the service nor the new version.
        spdlog::error("Cannot start installer {}", installerPath.toStdString());
        if (stoppedService) {
            int exitCode = 0;
            if (!platform::servicecontrol::startService(kUpdateServiceName, exitCode))
                spdlog::warn("Failed to restart VeltrixService after installer failure: error {}", exitCode);
        }
        showStatus(tr("The update installer could not be started."), kFailure);
        onUpdateDownloadFailed();
        return;
    }
    quitting_ = true;
    // The quit is queued, so it runs only after this slot has returned to the event loop.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

void MainWindow::onHelpDeskLinkActivated() {
    // The link's text is kept so it can be restored when the report ends. The QPointer copies let
    // the callback see whether the label or the window was destroyed while the logs were being
    // sent.
    const QString linkText = helpDeskLink_->text();
    helpDeskLink_->setText(QStringLiteral("<span style=\"color: #ffa726;\">%1</span>").arg(tr("Sending logs...")));
    helpDeskLink_->setEnabled(false);
    // repaint draws the "Sending logs..." text now, instead of at the next pass of the event loop.
    helpDeskLink_->repaint();
    QPointer<QLabel> link = helpDeskLink_;
    QPointer<MainWindow> window = this;
    helpdesk::reportIssue(ipcClient_->clientId(), this, [window, link, linkText](const QString& unopenedPage) {
        if (link) {
            link->setText(linkText);
            link->setEnabled(true);
        }
        // The logs went up, but the ticket is only written in the browser: the user needs the page.
        if (window && !unopenedPage.isEmpty()) {
            // A non-empty unopenedPage means no browser opened the page. The address is shown as
            // selectable plain text so that the user can copy it.
            QMessageBox box(QMessageBox::Warning, tr("Report issue"),
                            tr("No web browser could open the help-desk page. Open this address to finish "
                               "the report:\n\n%1").arg(unopenedPage),
                            QMessageBox::Ok, window);
            box.setTextFormat(Qt::PlainText);
            box.setTextInteractionFlags(Qt::TextSelectableByMouse);
            box.exec();
        }
    });
}

}  // namespace veltrix
