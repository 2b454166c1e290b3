/*
 * Builds a four-tab settings dialog whose controls mirror values from SettingsController, the
 * user's log-in autostart entry, and state held by a service reached through ServiceIpcClient. The
 * constructor builds every tab, storing the widget pointers in members, and only then calls
 * loadSettings, which reads those pointers. Apply and OK both run applySettings, which checks the
 * secure password first and writes nothing when it is refused; otherwise it writes each group and
 * emits settingsChanged. OK closes the dialog only after a successful apply, Cancel closes it
 * without writing, and the service calls are skipped whenever ipcClient_ is null.
 */
#include "gui/SettingsDialog.h"

#include <cerrno>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include "agent/ScreenCaptureManager.h"
#include "agent/ServiceIpcClient.h"
#include "core/SecurePasswordPolicy.h"
#include "core/SettingsController.h"
#include "gui/StyledLabel.h"
#include "platform/processes/LogonTask.h"
#include "platform/processes/ProcessInfo.h"

namespace veltrix {
namespace {

// One entry of the language picker: `name` is the shown text and `code` becomes the item's data,
// which is what gets saved.
struct Language {
    const char* name;  // in its own language, never translated
    const char* code;
};

// The first entry's empty code marks "System default": buildDisplayTab recognises it by that empty
// code, and loadSettings falls back to index 0 when no other code matches.
constexpr Language kLanguages[] = {
    {"", ""},  // "System default", translated at run time
    {"Čeština", "cs"},  {"Slovenčina", "sk"}, {"English", "en"}, {"Deutsch", "de"},
    {"Polski", "pl"},   {"Magyar", "hu"},     {"Français", "fr"}, {"Italiano", "it"},
    {"Español", "es"},  {"Svenska", "sv"},    {"Suomi", "fi"},    {"Norsk", "nb"},
};

// Bounds of the reconnect spin box; a stored value outside them is clamped by QSpinBox when
// loadSettings sets it.
constexpr int kMinReconnectAttempts = 1;
constexpr int kMaxReconnectAttempts = 30;

// The box is a child of `parent`, so Qt's parent ownership deletes it with the tab.
QCheckBox* checkBox(const QString& text, const QString& toolTip, QWidget* parent) {
    auto* box = new QCheckBox(text, parent);
    box->setToolTip(toolTip);
    return box;
}

// The entry whose data equals `value`, or `fallback` when none does.
void selectByData(QComboBox* combo, const QVariant& value, int fallback) {
    // findData gives -1 when no item carries the value, e.g. a stored display mode of 5 falls back
    // to index 1, "Optimize Speed".
    const int index = combo->findData(value);
    combo->setCurrentIndex(index >= 0 ? index : fallback);
}

}  // namespace

// `ipcClient` may be null; every service call below is guarded, so the dialog then works on local
// settings alone.
SettingsDialog::SettingsDialog(SettingsController* settings, ServiceIpcClient* ipcClient, QWidget* parent)
    : QDialog(parent), settings_(settings), ipcClient_(ipcClient) {
    setWindowTitle(tr("Settings"));
    setMinimumSize(460, 380);

    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    tabs_->addTab(buildDisplayTab(), tr("Display"));
    tabs_->addTab(buildSecurityTab(), tr("Security"));
    tabs_->addTab(buildNetworkTab(), tr("Network"));
    tabs_->addTab(buildAdvancedTab(), tr("Advanced"));
    layout->addWidget(tabs_);

    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
    // OK goes through onOkClicked rather than straight to accept, so a refused password keeps the
    // dialog open; Apply runs the same path but stays open either way.
    connect(buttons->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, &SettingsDialog::onOkClicked);
    connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, &SettingsDialog::applySettings);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Must follow the tab builders, since it fills the widgets they create.
    loadSettings();
}

QWidget* SettingsDialog::buildDisplayTab() {
    auto* tab = new QWidget(this);
    auto* form = new QFormLayout(tab);

    languageCombo_ = new QComboBox(tab);
    for (const Language& language : kLanguages) {
        // Names stay in their own language; only the empty-code entry is translated.
        const QString name = *language.code ? QString::fromUtf8(language.name) : tr("System default");
        languageCombo_->addItem(name, QString::fromLatin1(language.code));
    }
    languageCombo_->setToolTip(tr("Application language. Requires restart to take effect."));
    form->addRow(tr("Language *:"), languageCombo_);
    form->addRow(QString(), styledLabel(tr("* Requires restart"),
                                        "color: #8892b0; font-size: 10px; font-style: italic;", tab));

    displayModeCombo_ = new QComboBox(tab);
    // The item data (0 or 1) is the value stored as the display mode and sent to the service.
    displayModeCombo_->addItem(tr("Optimize Quality"), 0);
    displayModeCombo_->addItem(tr("Optimize Speed"), 1);
    displayModeCombo_->setToolTip(
        tr("Quality: 30 fps, very sharp image, higher bandwidth (~8 Mbps).\n"
           "Speed: 10 fps, lower bandwidth and CPU usage."));
    form->addRow(tr("Display mode:"), displayModeCombo_);

    monitorCombo_ = new QComboBox(tab);
    // Item data is the monitor's zero-based index while the label counts from one, e.g. index 0
    // reads "Monitor 1". With no monitors the combo stays empty, which applyDisplay handles.
    for (const MonitorListEntry& monitor : ScreenCaptureManager::listMonitors()) {
        monitorCombo_->addItem(tr("Monitor %1: %2 (%3x%4%5)")
                                   .arg(monitor.index + 1)
                                   .arg(monitor.name)
                                   .arg(monitor.width)
                                   .arg(monitor.height)
                                   .arg(monitor.primary ? tr(", Primary") : QString()),
                               monitor.index);
    }
    monitorCombo_->setToolTip(tr("Select which monitor to share when someone connects to this device."));
    form->addRow(tr("Capture monitor:"), monitorCombo_);

    clipboardCheck_ = checkBox(tr("Enable clipboard sharing"),
                               tr("Synchronise clipboard content between the local and remote machines."), tab);
    form->addRow(clipboardCheck_);
    return tab;
}

QWidget* SettingsDialog::buildSecurityTab() {
    auto* tab = new QWidget(this);
    auto* layout = new QVBoxLayout(tab);
    layout->addWidget(styledLabel(tr("Secure password (for unattended access)"), "font-weight: 600;", tab));

    auto* row = new QHBoxLayout;
    securePasswordEdit_ = new QLineEdit(tab);
    securePasswordEdit_->setEchoMode(QLineEdit::Password);
    securePasswordEdit_->setPlaceholderText(tr("Leave empty to disable"));
    row->addWidget(securePasswordEdit_, 1);
    showPasswordButton_ = new QPushButton(tr("Show"), tab);
    showPasswordButton_->setCheckable(true);
    connect(showPasswordButton_, &QPushButton::toggled, this, &SettingsDialog::onShowPasswordToggled);
    row->addWidget(showPasswordButton_);
    clearPasswordButton_ = new QPushButton(tr("Clear"), tab);
    // Clearing only empties the field; the stored password is removed when an empty field is
    // applied.
    connect(clearPasswordButton_, &QPushButton::clicked, securePasswordEdit_, &QLineEdit::clear);
    row->addWidget(clearPasswordButton_);
    layout->addLayout(row);

    auto* note = styledLabel(
        tr("Must be at least 8 characters with uppercase, lowercase, digit, and a special character. The password "
           "displayed on the main window is regenerated on every launch; this one is a permanent, fixed password "
           "that is also accepted for incoming connections."),
        "color: #8892b0; font-size: 11px;", tab);
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch();
    return tab;
}

QWidget* SettingsDialog::buildNetworkTab() {
    auto* tab = new QWidget(this);
    auto* form = new QFormLayout(tab);
    autoReconnectCheck_ =
        checkBox(tr("Auto-reconnect on disconnect"),
                 tr("Automatically attempt to re-establish the connection after an unexpected disconnect."), tab);
    form->addRow(autoReconnectCheck_);
    reconnectAttemptsSpin_ = new QSpinBox(tab);
    reconnectAttemptsSpin_->setRange(kMinReconnectAttempts, kMaxReconnectAttempts);
    reconnectAttemptsSpin_->setToolTip(tr("Maximum number of consecutive reconnection attempts before giving up."));
    form->addRow(tr("Max reconnect attempts:"), reconnectAttemptsSpin_);
    // toggled fires only on a change, so loadSettings also sets the enabled state directly after
    // restoring the check.
    connect(autoReconnectCheck_, &QCheckBox::toggled, reconnectAttemptsSpin_, &QSpinBox::setEnabled);
    return tab;
}

QWidget* SettingsDialog::buildAdvancedTab() {
    auto* tab = new QWidget(this);
    auto* layout = new QVBoxLayout(tab);
    startAtLoginCheck_ =
        checkBox(tr("Start at log-in"), tr("Automatically start Veltrix when you log in."), tab);
    unattendedCheck_ = checkBox(tr("Unattended access"),
                                tr("Allow incoming connections when no user is logged in or the\n"
                                   "machine is locked (shows the log-in screen to the remote user)."),
                                tab);
    updateOnStartupCheck_ = checkBox(tr("Automatically check for updates on startup"),
                                     tr("When enabled, Veltrix checks for a newer version each time it starts and "
                                        "prompts to update if one is available."),
                                     tab);
    autoInstallCheck_ = checkBox(tr("Automatically download and install updates"),
                                 tr("When enabled, an available update is downloaded, verified and installed "
                                    "automatically without clicking the banner. The install waits until any active "
                                    "remote session has ended."),
                                 tab);
    // Auto-install is greyed out while the startup check is off; loadSettings repeats this for the
    // initial state.
    connect(updateOnStartupCheck_, &QCheckBox::toggled, autoInstallCheck_, &QCheckBox::setEnabled);
    minimizeToTrayCheck_ = checkBox(tr("Minimize to tray on close"),
                                    tr("Keep the application running in the system tray when the window is closed."),
                                    tab);
    // The order of this list is the top-to-bottom order on the tab.
    for (QCheckBox* box :
         {startAtLoginCheck_, unattendedCheck_, updateOnStartupCheck_, autoInstallCheck_, minimizeToTrayCheck_})
        layout->addWidget(box);
    layout->addStretch();
    return tab;
}

void SettingsDialog::loadSettings() {
    const QString language = settings_->language();
    int languageIndex = 0;
    // Starts at 1 so the empty system-default code is never matched explicitly; the comparison
    // ignores case, e.g. a saved "DE" selects Deutsch.
    for (int i = 1; i < languageCombo_->count(); ++i) {
        if (languageCombo_->itemData(i).toString().compare(language, Qt::CaseInsensitive) == 0) {
            languageIndex = i;
            break;
        }
    }
    languageCombo_->setCurrentIndex(languageIndex);
    // Unknown stored modes show as "Optimize Speed".
    selectByData(displayModeCombo_, settings_->displayMode(), 1);
    clipboardCheck_->setChecked(settings_->clipboardSharingEnabled());
    // A stored monitor that is no longer listed shows the first listed one.
    selectByData(monitorCombo_, settings_->monitorIndex(), 0);

    autoReconnectCheck_->setChecked(settings_->autoReconnect());
    reconnectAttemptsSpin_->setValue(settings_->maxReconnectAttempts());
    reconnectAttemptsSpin_->setEnabled(autoReconnectCheck_->isChecked());

    // The service tells an administrator's client the saved password; the client cannot unseal it.
    securePasswordEdit_->setText(ipcClient_ ? ipcClient_->securePassword() : QString());
    // Reflects whether an autostart entry actually runs this program's path, not a stored
    // preference.
    startAtLoginCheck_->setChecked(platform::logon::taskStartsProgram(platform::process::ownProgramPath()));
    // Remembers the value shown on opening so applyUnattendedAccess sends only a real change.
    unattendedBaseline_ = settings_->unattendedAccessEnabled();
    unattendedCheck_->setChecked(unattendedBaseline_);
    updateOnStartupCheck_->setChecked(settings_->autoUpdateOnStartup());
    autoInstallCheck_->setChecked(settings_->autoInstallUpdates());
    autoInstallCheck_->setEnabled(updateOnStartupCheck_->isChecked());
    minimizeToTrayCheck_->setChecked(settings_->minimizeToTray());
}

// The password goes first because it is the only step that can refuse; on refusal nothing else is
// written and settingsChanged is not emitted.
bool SettingsDialog::applySettings() {
    if (!applySecurePassword()) return false;
    applyLanguage();
    applyDisplay();
    settings_->setAutoReconnect(autoReconnectCheck_->isChecked());
    settings_->setMaxReconnectAttempts(reconnectAttemptsSpin_->value());
    applyLogonTask();
    applyUnattendedAccess();
    settings_->setAutoUpdateOnStartup(updateOnStartupCheck_->isChecked());
    settings_->setAutoInstallUpdates(autoInstallCheck_->isChecked());
    settings_->setMinimizeToTray(minimizeToTrayCheck_->isChecked());
    emit settingsChanged();
    return true;
}

bool SettingsDialog::applySecurePassword() {
    const QString typed = securePasswordEdit_->text();
    // The service's current password, used to skip needless calls; without a client it is empty
    // and nothing is sent.
    const QString stored = ipcClient_ ? ipcClient_->securePassword() : QString();
    if (typed.isEmpty()) {
        // An empty field clears the stored password, but only when one exists.
        if (!stored.isEmpty() && ipcClient_) ipcClient_->clearSecurePassword();
        return true;
    }
    // An empty refusal means the policy accepts the text; otherwise the text is the reason shown
    // to the user.
    const QString refusal = SecurePasswordPolicy::refusal(typed);
    if (!refusal.isEmpty()) {
        QMessageBox::warning(this, tr("Invalid Secure Password"), refusal);
        return false;
    }
    // An unchanged password is not resent.
    if (typed != stored && ipcClient_) ipcClient_->setSecurePassword(typed);
    return true;
}

void SettingsDialog::applyLanguage() {
    const QString chosen = languageCombo_->currentData().toString();
    // No save and no restart prompt when the selection matches what is stored.
    if (chosen == settings_->language()) return;
    settings_->setLanguage(chosen);
    QMessageBox::information(this, tr("Language Changed"),
                             tr("Please restart the application to apply the new language."));
}

void SettingsDialog::applyDisplay() {
    const int mode = displayModeCombo_->currentData().toInt();
    const bool clipboard = clipboardCheck_->isChecked();
    // With no display listed the stored index stays as it is.
    const int monitor = monitorCombo_->count() > 0 ? monitorCombo_->currentData().toInt() : settings_->monitorIndex();
    // Saved locally first, then pushed to the running service when one is reachable.
    settings_->setDisplayMode(mode);
    settings_->setClipboardSharingEnabled(clipboard);
    settings_->setMonitorIndex(monitor);
    if (!ipcClient_) return;
    ipcClient_->setDisplayMode(mode);
    ipcClient_->setClipboardSharing(clipboard);
    ipcClient_->setMonitor(monitor);
}

// The user's own autostart entry: written for this very program, or removed. Its outcome is only
// logged; the next opening shows the real state.
void SettingsDialog::applyLogonTask() {
    // Filled by the create or delete call and only read for the log message.
    platform::SystemError error;
    if (startAtLoginCheck_->isChecked()) {
        const auto program = platform::process::ownProgramPath();
        // An empty program path is reported like a failed write, without trying to create the
        // entry.
        if (program.empty() || !platform::logon::createTask(program, error))
            spdlog::warn("SettingsDialog: cannot write the log-in entry {}: {}", platform::logon::entryPath().string(),
                         error.text());
    } else if (!platform::logon::deleteTask(error) && error.code != ENOENT) {
        spdlog::warn("SettingsDialog: cannot remove the log-in entry {}: {}", platform::logon::entryPath().string(),
                     error.text());
    }
}

void SettingsDialog::applyUnattendedAccess() {
    const bool enabled = unattendedCheck_->isChecked();
    // Nothing is sent unless the check differs from the last known service value.
    if (!ipcClient_ || enabled == unattendedBaseline_) return;
    ipcClient_->setUnattendedAccess(enabled);
    // Updating the baseline stops a second Apply from resending the same value.
    unattendedBaseline_ = enabled;
}

void SettingsDialog::onOkClicked() {
    // A refused password leaves the dialog open with the user's input intact.
    if (applySettings()) accept();
}

void SettingsDialog::onShowPasswordToggled(bool shown) {
    securePasswordEdit_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    // The button text names the action the next click will perform.
    showPasswordButton_->setText(shown ? tr("Hide") : tr("Show"));
}

}  // namespace veltrix
