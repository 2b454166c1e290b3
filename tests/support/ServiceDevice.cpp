/*
 * Sets up and drives one device of an end-to-end run: prepare writes the instance folder (machine
 * id, instance.ini and a sessions file), start and startClient launch the service and a client
 * with VELTRIX_ROOT pointing at that folder, and stop ends the service with SIGTERM. The probe
 * helpers start the pipe client with --send, --read-ms and --until arguments, messagesOf keeps
 * only the JSON object lines it printed, and firstOf or talk pick one message out of them.
 * openFrameSection briefly swaps VELTRIX_ROOT to map another instance's shared frame section,
 * which readDecodedFrame copies into a DecodedPicture.
 */
#include "support/ServiceDevice.h"

#include <QProcessEnvironment>
#include <QString>
#include <QtGlobal>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "shared/SharedFrameHeader.h"

namespace veltrix::test {

namespace fs = std::filesystem;

// The root is stored first because logOn and every later helper build their paths from it; run/
// must exist before logOn writes its sessions file there.
void ServiceDevice::prepare(const fs::path& folder, const std::string& machineId) {
    root = folder;
    fs::create_directories(root / "run");
    std::ofstream(root / "machine-id") << machineId << "\n";
    std::ofstream(root / "instance.ini") << "[machine]\nid_file=" << (root / "machine-id").string()
                                         << "\n\n[stun]\nhost=\n\n[p2p]\nlocalAddresses=127.0.0.1\n\n";
    logOn();
}

// Overwrites run/sessions.json with exactly one active console session owned by this test
// process's uid, so the account running the test counts as logged on; an empty display is written
// as an empty string.
void ServiceDevice::logOn(const std::string& display) {
    std::ofstream(root / "run" / "sessions.json")
        << R"({"sessions": [{"id": 1, "user": "user", "uid": )" << ::getuid()
        << R"(, "state": "active", "console": true, "display": ")" << display << R"("}]})";
}

// Session 1's input desktop is marked Winlogon and the session list is rewritten with no user and
// state "connected"; calling logOn again returns the device to a logged-on user.
void ServiceDevice::showLogOnScreen(const std::string& display) {
    std::ofstream(root / "run" / "input-desktop.1") << "Winlogon";
    std::ofstream(root / "run" / "sessions.json")
        << R"({"sessions": [{"id": 1, "user": "", "uid": )" << ::getuid()
        << R"(, "state": "connected", "console": true, "display": ")" << display << R"("}]})";
}

void ServiceDevice::start(const fs::path& program, bool serviceMode) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removed before the optional insert so that a value inherited from the test's environment
    // cannot put a console-mode run into service mode.
    environment.remove("VELTRIX_SERVICE_MANAGER");
    if (serviceMode) environment.insert("VELTRIX_SERVICE_MANAGER", "1");
    // NOTIFY_SOCKET is dropped so the service does not send notifications to a socket inherited
    // from the test's own environment.
    environment.remove("NOTIFY_SOCKET");
    environment.insert("VELTRIX_ROOT", QString::fromStdString(root.string()));
    service.setProcessEnvironment(environment);
    // Set only when given, so a device without inChild starts its processes with no child
    // modifier.
    if (inChild) service.setChildProcessModifier(inChild);
    service.start(QString::fromStdString(program.string()), {});
}

// Unlike start, this never sets service mode and also drops QT_QPA_PLATFORM, so the client picks
// its platform itself and runs on the given DISPLAY.
void ServiceDevice::startClient(QProcess& client, const fs::path& program, const std::string& display) const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("VELTRIX_SERVICE_MANAGER");
    environment.remove("NOTIFY_SOCKET");
    environment.remove("QT_QPA_PLATFORM");
    environment.insert("VELTRIX_ROOT", QString::fromStdString(root.string()));
    environment.insert("DISPLAY", QString::fromStdString(display));
    client.setProcessEnvironment(environment);
    if (inChild) client.setChildProcessModifier(inChild);
    client.start(QString::fromStdString(program.string()), {});
}

void ServiceDevice::stop() {
    // Returns at once when the service never started or has already ended.
    if (service.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
    // Returns after the wait even if the service is still running; it is not killed here.
    service.waitForFinished(10000);
}

std::string ServiceDevice::log() const { return readTextFile(root / "data" / "Veltrix" / "service.log"); }

std::string ServiceDevice::agentLogs() const {
    std::string text;
    // Walks the whole instance tree, so a .log file at any depth is included, and every file named
    // service.log is skipped wherever it lies; the order is the iterator's, not sorted.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".log") && name != "service.log") {
            text += "--- " + entry.path().string() + "\n" + readTextFile(entry.path());
        }
    }
    return text;
}

void startProbe(QProcess& probe, const fs::path& client, const ServiceDevice& device, const QStringList& messages,
                int readMs, const QString& until) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Only VELTRIX_ROOT is set here; VELTRIX_SERVICE_MANAGER and NOTIFY_SOCKET pass through as
    // inherited, unlike in start.
    environment.insert("VELTRIX_ROOT", QString::fromStdString(device.root.string()));
    probe.setProcessEnvironment(environment);
    if (device.inChild) probe.setChildProcessModifier(device.inChild);
    QStringList arguments;
    // Each message becomes its own --send pair, in order: {A, B} with readMs 500 gives --send A
    // --send B --read-ms 500.
    for (const QString& message : messages) arguments << "--send" << message;
    arguments << "--read-ms" << QString::number(readMs);
    // An empty `until` leaves the option out, so the probe then reads for readMs alone.
    if (!until.isEmpty()) arguments << "--until" << until;
    probe.start(QString::fromStdString(client.string()), arguments);
}

std::vector<IpcMessage> messagesOf(const QByteArray& output) {
    std::istringstream lines(output.toStdString());
    std::vector<IpcMessage> messages;
    for (std::string line; std::getline(lines, line);) {
        // Blank lines and lines not starting with '{' are the probe's other output and are
        // skipped.
        if (line.empty() || line[0] != '{') continue;
        // The third argument asks parse not to throw, so a malformed line comes back as a
        // non-object and is dropped by the check below.
        IpcMessage message = IpcMessage::parse(line, nullptr, false);
        if (message.is_object()) messages.push_back(std::move(message));
    }
    return messages;
}

IpcMessage firstOf(const std::vector<IpcMessage>& messages, const std::string& type) {
    for (const IpcMessage& message : messages) {
        // A message without a "type" field compares as an empty string, so it never matches a
        // non-empty type.
        if (message.value("type", "") == type) return message;
    }
    return nullptr;
}

std::vector<IpcMessage> exchange(const fs::path& client, const ServiceDevice& device, const QStringList& messages,
                                 int readMs, const QString& until) {
    QProcess probe;
    startProbe(probe, client, device, messages, readMs, until);
    // The probe gets readMs plus 10 s to exit; when it has not finished by then, the result is an
    // empty list rather than what it printed so far.
    if (!probe.waitForFinished(readMs + 10000)) return {};
    return messagesOf(probe.readAllStandardOutput());
}

IpcMessage talk(const fs::path& client, const ServiceDevice& device, const QStringList& messages, int readMs) {
    IpcMessage latest;
    for (IpcMessage& message : exchange(client, device, messages, readMs)) {
        // Each STATE overwrites the previous one, so for STATE, ACK, STATE the second STATE is
        // returned; when none arrives the default-constructed null is returned.
        if (message.value("type", "") == "STATE") latest = std::move(message);
    }
    return latest;
}

// Fractions are truncated to pixel positions in the luma plane at the start of planes: fx 0.5, fy
// 0.25 on a 640x480 picture with strideY 640 gives x 320, y 120 and index 120*640+320 = 77120.
int DecodedPicture::lumaAt(double fx, double fy) const {
    const auto x = static_cast<std::size_t>(fx * info.width);
    const auto y = static_cast<std::size_t>(fy * info.height);
    const std::size_t at = y * info.strideY + x;
    return at < planes.size() ? planes[at] : -1;
}

bool openFrameSection(const fs::path& instance, SharedFrameBuffer& section, const char* name) {
    // The section's name derives from VELTRIX_ROOT: the other instance's for the opening only.
    const char* previous = std::getenv("VELTRIX_ROOT");
    // The old value is copied before qputenv because the pointer getenv returned may not stay
    // valid once the variable changes.
    const std::string saved = previous ? previous : "";
    qputenv("VELTRIX_ROOT", QByteArray::fromStdString(instance.string()));
    const bool open = section.openReadWrite(name);
    // Restores the caller's value, or removes the variable when there was none, whether the
    // opening succeeded or not, so this process's own instance root is unchanged afterwards.
    if (previous) qputenv("VELTRIX_ROOT", QByteArray::fromStdString(saved));
    else qunsetenv("VELTRIX_ROOT");
    return open;
}

std::optional<DecodedPicture> readDecodedFrame(const fs::path& instance) {
    SharedFrameBuffer section;
    if (!openFrameSection(instance, section)) return std::nullopt;
    DecodedPicture picture;
    // The pixels are copied into picture.planes before the checks below decide whether the frame
    // counts.
    const auto info = section.readFrameInto(picture.planes);
    // Sequence 0 or width 0 means the section holds no frame yet, so no picture is returned.
    if (!info || info->sequence == 0 || info->width == 0) return std::nullopt;
    picture.info = *info;
    return picture;
}

}  // namespace veltrix::test
