/*
 * Runs the pipe client with "--stdin", VELTRIX_ROOT set to the device's root and the device's
 * child modifier, if it has one, applied before exec. send writes each message as one JSON line.
 * poll collects stdout, splits it into whole lines and passes each to take(), which sets the
 * public fields. start() succeeds only once the client has printed "connected". The destructor
 * closes stdin so the client can end, and kills it if it does not.
 */
#include "support/PipeDriver.h"

#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>

#include "support/ServiceDevice.h"
#include "support/WaitUntil.h"

namespace veltrix::bench {

using namespace std::chrono_literals;

bool PipeDriver::start(const std::filesystem::path& client, const test::ServiceDevice& device) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VELTRIX_ROOT", QString::fromStdString(device.root.string()));
    process_.setProcessEnvironment(environment);
    if (device.inChild) process_.setChildProcessModifier(device.inChild);
    process_.start(QString::fromStdString(client.string()), {"--stdin"});
    // The comma expression reads new output first and then tests connected_, so the wait ends as
    // soon as the "connected" line has been read. That wait allows up to 10 s, after up to 5 s to
    // start.
    return process_.waitForStarted(5000) && test::waitUntil([&] { return poll(), connected_; }, 10s);
}

PipeDriver::~PipeDriver() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(3000)) process_.kill();
    process_.waitForFinished(1000);
}

void PipeDriver::send(const IpcMessage& message) {
    process_.write(QByteArray::fromStdString(message.dump() + "\n"));
    process_.waitForBytesWritten(100);
}

void PipeDriver::poll(int waitMs) {
    if (waitMs > 0) process_.waitForReadyRead(waitMs);
    buffer_ += process_.readAllStandardOutput().toStdString();
    // A trailing partial line stays in buffer_ until a later poll brings its newline.
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        take(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
    }
}

void PipeDriver::take(const std::string& line) {
    if (line == "connected") connected_ = true;
    if (line.empty() || line[0] != '{') return;
    // Non-JSON lines were dropped above; a line that does not parse to an object is dropped here.
    const IpcMessage message = IpcMessage::parse(line, nullptr, false);
    if (!message.is_object()) return;
    const std::string type = message.value("type", "");
    if (type == "STATE") sessionState = message.value("session_state", "");
    // max keeps the figure from ever going back if reports arrive out of order.
    if (type == "FILE_DOWNLOAD_PROGRESS") percent = std::max(percent, message.value("percent", 0.0));
    if (type == "FILE_DOWNLOAD_COMPLETE") complete = true;
    if (type == "FILE_ERROR") fileError = message.dump();
    // Only the first error and its time are kept; later ones are ignored.
    if (type == "ERROR" && !errorAt) {
        error = message.value("message", "");
        errorAt = Clock::now();
    }
}

}  // namespace veltrix::bench
