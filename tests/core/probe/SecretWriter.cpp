// Stores one secret through the settings controller of the instance named by VELTRIX_ROOT and
// exits: a program small enough to watch its system calls in a test.
#include <QCoreApplication>

#include "core/SettingsController.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    veltrix::SettingsController settings;
    settings.setDeviceSecret(QStringLiteral("device-secret-value"));
    return settings.deviceSecret() == QStringLiteral("device-secret-value") ? 0 : 1;
}
