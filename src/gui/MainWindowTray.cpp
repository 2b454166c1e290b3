// The main window's tray icon: its menu's effects, the status mirror and the notifications.
#include <QCoreApplication>

#include <spdlog/spdlog.h>

#include "agent/ServiceIpcClient.h"
#include "gui/MainWindow.h"
#include "gui/SystemTrayIcon.h"

namespace veltrix {

// Creates the tray icon as the window's child, routes each menu request to a window slot and shows
// the icon at once.
void MainWindow::setupTrayIcon() {
    trayIcon_ = new SystemTrayIcon(this);
    connect(trayIcon_, &SystemTrayIcon::showWindowRequested, this, [this] {
        // showNormal comes first, so a minimised or hidden window is restored before it is
        // activated and raised.
        showNormal();
        activateWindow();
        raise();
    });
    connect(trayIcon_, &SystemTrayIcon::settingsRequested, this, &MainWindow::onSettingsClicked);
    connect(trayIcon_, &SystemTrayIcon::checkForUpdatesRequested, this, &MainWindow::checkForUpdatesRequested);
    connect(trayIcon_, &SystemTrayIcon::disconnectRequested, this, [this] {
        // Any non-idle state, a handshake as well as a live session, ends as the Disconnect button
        // ends it, and the retry loop stops too.
        if (ipcClient_->sessionState() != SessionState::Idle) endSessionAtUsersRequest();
    });
    connect(trayIcon_, &SystemTrayIcon::quitRequested, this, &MainWindow::quitApplication);
    trayIcon_->show();
}

void MainWindow::quitApplication() {
    spdlog::info("Quit requested");
    if (isSessionActive()) endSessionAtUsersRequest();
    quitting_ = true;
    QCoreApplication::quit();
}

bool MainWindow::isTrayVisible() const {
    if (!trayIcon_ || !trayIcon_->isVisible()) return false;
    // When trayAvailable_ is set, it answers in place of Qt's own tray check.
    return trayAvailable_ ? trayAvailable_() : QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::trayNotify(const QString& message, bool warning) {
    // With no visible tray the notification is dropped, not queued.
    if (!isTrayVisible()) return;
    trayIcon_->showNotification(tr("Veltrix"), message,
                                warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
}

void MainWindow::traySetStatus(const QString& text) {
    // The status goes to the tray even while it is hidden; only a missing icon skips it.
    if (trayIcon_) trayIcon_->setStatus(text);
}

void MainWindow::traySetDisconnectEnabled(bool enabled) {
    if (trayIcon_) trayIcon_->setDisconnectEnabled(enabled);
}

}  // namespace veltrix
