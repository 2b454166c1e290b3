// The control channel: one encrypted packet per message, a type byte and its payload. The
// senders build the messages, the dispatcher handles what arrives by type and by role.
#include "core/SessionManager.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/ChatService.h"
#include "core/ClipboardSharing.h"
#include "core/ControlMessageFormat.h"
#include "core/ControlMessageType.h"
#include "core/FileTransferService.h"
#include "core/SendOrder.h"
#include "crypto/AesGcmCipher.h"
#include "platform/input/SecureAttention.h"
#include "shared/Logging.h"
#include "transport/TransportManager.h"

namespace veltrix {

namespace {

constexpr std::string_view kSwitchMonitor = "switch_monitor:";
constexpr std::string_view kMonitorCount = "monitor_count:";
constexpr std::string_view kEncodeResolution = "encode_resolution:";
constexpr std::string_view kCaptureResolution = "capture_resolution:";

// Matches only when the text is at least as long as the prefix and begins with it, so
// "monitor_count:3" matches kMonitorCount, while "monitor" alone is too short and never matches.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

}  // namespace

// --- sending ----------------------------------------------------------------------------------

// Encrypts the message's type byte and payload with the session cipher and queues the packet on
// the control channel where the send order puts it. Needs a session cipher and an active
// transport, and state Connected unless told not.
bool SessionManager::sendControl(OutgoingMessage kind, std::string_view payload, bool needConnected) {
    // Passing needConnected as false lets a message go out in any state, as the "disconnect" sent
    // through sendCommand does while the session is already Closing.
    if (needConnected && state_ != SessionState::Connected) return false;
    if (!sessionCipher_ || !transportManager_) return false;
    ITransport* transport = transportManager_->activeTransport();
    if (!transport) return false;
    std::string message;
    message.reserve(1 + payload.size());
    // The first plaintext byte is the control type that the send-order table gives for this kind.
    // dispatchControl on the other side switches on that byte.
    message.push_back(static_cast<char>(sendOrderOf(kind).controlType));
    message.append(payload);
    const auto packet = sessionCipher_->encrypt(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    // An empty packet means encryption produced nothing, so nothing is queued and the caller sees
    // false.
    if (packet.empty()) return false;
    // noteHanded counts the packet size only when sendInOrder accepts it. Once encryption has
    // succeeded, the method returns true either way.
    if (sendInOrder(*transport, kind, packet.data(), packet.size())) noteHanded(packet.size());
    return true;
}

bool SessionManager::sendCommand(const std::string& command) {
    // The "disconnect" of endSession goes out while the state is already Closing.
    const bool lastWord = command == "disconnect";
    return sendControl(lastWord ? OutgoingMessage::LastWord : OutgoingMessage::SessionCommand, command, !lastWord);
}

void SessionManager::sendInputEvent(const InputEvent& event) {
    // Only a Master sends input. The checks below repeat those in sendControl so that nothing is
    // serialized when the packet could not go out anyway.
    if (role_ != SessionRole::Master) return;
    if (state_ != SessionState::Connected || !sessionCipher_ || !transportManager_ ||
        !transportManager_->activeTransport()) {
        return;
    }
    std::vector<std::uint8_t> wire;
    // serialize may throw. The event is then logged and dropped, and nothing is sent.
    try {
        wire = event.serialize();
    } catch (const std::exception& error) {
        spdlog::warn("Failed to serialize input event: {}", error.what());
        return;
    }
    const std::string_view payload(reinterpret_cast<const char*>(wire.data()), wire.size());
    if (!sendControl(OutgoingMessage::InputEvent, payload)) spdlog::error("Failed to encrypt input event");
}

void SessionManager::requestMonitorSwitch(int monitorIndex) {
    // For example, index 2 becomes "switch_monitor:2". A Target that receives a negative index
    // clamps it to 0.
    if (sendCommand(std::string(kSwitchMonitor) + std::to_string(monitorIndex))) {
        spdlog::info("Requested monitor switch to {}", monitorIndex);
    }
}

void SessionManager::sendSas() {
    if (sendCommand("send_sas")) spdlog::info("Requested SAS (Ctrl+Alt+Delete) on target");
}

void SessionManager::requestEncodeResolution(int width, int height) {
    // A width or height of zero or below sends "encode_resolution:auto". For example, 1920 and
    // 1080 give "encode_resolution:1920x1080".
    const std::string command = width <= 0 || height <= 0
                                    ? std::string(kEncodeResolution) + "auto"
                                    : std::string(kEncodeResolution) + std::to_string(width) + "x" + std::to_string(height);
    if (sendCommand(command)) spdlog::info("Requested remote encode resolution: {}", command);
}

void SessionManager::advertiseCaptureResolution(int width, int height) {
    // Positive values are stored before the role and state checks, so repeatAnnouncements can
    // resend them later. The Target also uses them to cap incoming encode requests.
    if (width <= 0 || height <= 0) return;
    advertisedCaptureWidth_ = width;
    advertisedCaptureHeight_ = height;
    if (role_ != SessionRole::Target) return;
    if (sendCommand(std::string(kCaptureResolution) + std::to_string(width) + "x" + std::to_string(height))) {
        spdlog::info("Advertised capture resolution: {}x{}", width, height);
    }
}

void SessionManager::advertiseMonitorCount(int count) {
    // A count of zero or below is stored and sent as 1, so the stored count is always positive
    // after this line.
    if (count <= 0) count = 1;
    advertisedMonitorCount_ = count;
    if (role_ != SessionRole::Target) return;
    if (sendCommand(std::string(kMonitorCount) + std::to_string(count))) {
        spdlog::info("Advertised monitor count: {}", count);
    }
}

void SessionManager::repeatAnnouncements() {
    // Resends whatever was stored. Each advertise call returns early unless the role is Target,
    // and sendCommand still needs state Connected, so on a Master this only rewrites the same
    // values.
    if (advertisedCaptureWidth_ > 0 && advertisedCaptureHeight_ > 0) {
        advertiseCaptureResolution(advertisedCaptureWidth_, advertisedCaptureHeight_);
    }
    if (advertisedMonitorCount_ > 0) advertiseMonitorCount(advertisedMonitorCount_);
}

void SessionManager::sendClipboardFiles(const QStringList& paths, const QString& stagingRoot) {
    // An empty path list or an empty staging root sends nothing.
    if (paths.isEmpty() || stagingRoot.isEmpty()) return;
    if (sendControl(OutgoingMessage::ClipboardFiles, buildClipboardFiles(paths, stagingRoot))) {
        spdlog::info("Sent MSG_CLIPBOARD_FILES: {} file(s) staged at '{}'", paths.size(), logging::peerText(stagingRoot));
    }
}

void SessionManager::onClipboardDataReady(const QByteArray& data) {
    if (data.isEmpty()) return;
    // The bytes already start with the clipboard type byte.
    const std::string_view payload(data.constData() + 1, static_cast<std::size_t>(data.size() - 1));
    // The connection checks come first, so the warning is logged only when sendControl fails after
    // a session was usable, not merely because none is connected.
    if (state_ == SessionState::Connected && sessionCipher_ && transportManager_ &&
        transportManager_->activeTransport() && !sendControl(OutgoingMessage::ClipboardText, payload)) {
        spdlog::warn("Failed to encrypt clipboard data");
    }
}

void SessionManager::setClipboardSharingEnabled(bool on) {
    // The flag is kept even without a clipboard service. dispatchControl reads it before passing
    // remote clipboard text on.
    clipboardSharingEnabled_ = on;
    if (!clipboardService_) return;
    if (on) clipboardService_->start();
    else clipboardService_->stop();
}

// --- receiving --------------------------------------------------------------------------------

void SessionManager::onTransportData(ChannelType channel, const QByteArray& data) {
    bool haveCipher = false;
    {
        // The lock covers candidateCiphers_, which is shared with lockCipherCandidate. Either a
        // session cipher or any candidate is enough to accept data.
        std::lock_guard lock(candidateLock_);
        haveCipher = sessionCipher_ || !candidateCiphers_.empty();
    }
    if (!haveCipher) {
        spdlog::warn("Received transport data but cipher is not initialized");
        return;
    }
    // Video is passed on undecrypted to receiveVideo, and only on a Master. A Target drops video,
    // and any channel other than Video or Control is ignored.
    if (channel == ChannelType::Video) {
        if (role_ == SessionRole::Master) receiveVideo(data);
        return;
    }
    if (channel != ChannelType::Control) return;
    // An empty result counts as a failed decrypt. Because of that, dispatchControl only ever
    // receives plaintext with at least the type byte.
    const auto plaintext =
        lockCipherCandidate(reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size()));
    if (plaintext.empty()) {
        spdlog::warn("Failed to decrypt control data ({} bytes)", data.size());
        countFailedDecrypt();
        return;
    }
    notePacketOpened();
    dispatchControl(plaintext);
}

void SessionManager::notePacketOpened() {
    anyPacketOpened_ = true;
    // Every opened packet refreshes the watchdog. The proof steps below run once, because
    // partnerProven_ stays true afterwards.
    watchdog_.partnerHeard(now());
    if (partnerProven_) return;
    // Only the session key opens the packet: the partner holds the same password, on either
    // role. Only a Target's partner proved this side's password, and goes first next time.
    partnerProven_ = true;
    if (role_ == SessionRole::Target) replacement_.partnerProved(remoteClientId_);
    spdlog::info("The partner {} proved the password", logging::peerText(remoteClientId_));
    // The session is live: the requests that waited beside it are busy now.
    declineWaiting();
    emit partnerProvedPassword();
}

void SessionManager::dispatchControl(const std::vector<std::uint8_t>& plaintext) {
    // The caller guarantees at least one byte, so size is zero or more and front() is valid. The
    // payload is everything after the type byte.
    const std::uint8_t* payload = plaintext.data() + 1;
    const std::size_t size = plaintext.size() - 1;
    switch (plaintext.front()) {
    case MSG_INPUT_EVENT:
        // Input events are acted on only by a Target, and an empty payload is ignored. A payload
        // that fails to deserialize is logged and dropped.
        if (role_ != SessionRole::Target || size == 0) return;
        try {
            emit inputEventReceived(InputEvent::deserialize(payload, size));
        } catch (const std::exception& error) {
            spdlog::warn("Failed to deserialize input event: {}", error.what());
        }
        return;
    case MSG_KEY_FRAME_REQUEST:
        // Only a Target forwards key-frame requests. On a Master they are ignored.
        if (role_ != SessionRole::Target) return;
        forwardKeyFrameRequest();
        return;
    case MSG_SESSION_COMMAND:
        if (size == 0) return;
        {
            const std::string command(reinterpret_cast<const char*>(payload), size);
            spdlog::info("Session command received: {}", logging::peerText(command));
            handleCommand(command);
        }
        return;
    case MSG_CLIPBOARD_TEXT:
        // Remote clipboard text is dropped unless a service exists and sharing is enabled through
        // setClipboardSharingEnabled.
        if (clipboardService_ && clipboardSharingEnabled_) {
            // The clipboard service reads its own type byte, so it gets the whole plaintext.
            clipboardService_->onRemoteClipboardData(
                QByteArray(reinterpret_cast<const char*>(plaintext.data()), static_cast<qsizetype>(plaintext.size())));
        }
        return;
    case MSG_FILE_TRANSFER:
        // The file-transfer service gets the payload without the type byte, and empty payloads are
        // dropped.
        if (fileTransferService_ && size > 0) fileTransferService_->handleFileTransferMessage(payload, size);
        return;
    case MSG_CHAT:
        spdlog::info("Chat message received ({} bytes)", size);
        if (chatService_ && size > 0) chatService_->handleMessage(payload, size);
        else spdlog::warn("Chat: service not initialized or message too short");
        return;
    case MSG_CLIPBOARD_FILES:
        // The payload is handed over even when it is empty. parseClipboardFiles decides whether it
        // is well formed.
        handleClipboardFiles(payload, size);
        return;
    default:
        // Unknown type bytes are dropped silently.
        return;
    }
}

void SessionManager::handleCommand(const std::string& command) {
    if (command == "disconnect") {
        // "disconnect" ends the session on either role. All other commands below are checked
        // against the role that should receive them.
        endSession(QStringLiteral("remote_disconnect"));
    } else if (startsWith(command, kMonitorCount)) {
        if (role_ != SessionRole::Master) return;
        // The text after the colon is parsed. If a Master parses 0 or a negative number, it emits
        // 1, matching the floor that advertiseMonitorCount applies when sending.
        const auto count = parseCommandNumber(command.substr(kMonitorCount.size()));
        if (!count) {
            spdlog::warn("Invalid monitor_count command: {}", logging::peerText(command));
            return;
        }
        const int n = std::max(*count, 1);
        spdlog::info("Target has {} monitor(s)", n);
        emit monitorCountReceived(n);
    } else if (startsWith(command, kSwitchMonitor)) {
        if (role_ != SessionRole::Target) return;
        const auto index = parseCommandNumber(command.substr(kSwitchMonitor.size()));
        if (!index) {
            spdlog::warn("Invalid switch_monitor command: {}", logging::peerText(command));
            return;
        }
        // A negative index is clamped to 0, so the switch request never carries a value below 0.
        const int n = std::max(*index, 0);
        spdlog::info("Switching capture to monitor {}", n);
        emit monitorSwitchRequested(n);
    } else if (startsWith(command, kEncodeResolution)) {
        if (role_ == SessionRole::Target) handleEncodeResolution(command);
    } else if (startsWith(command, kCaptureResolution)) {
        if (role_ == SessionRole::Master) handleCaptureResolution(command);
    } else if (command == "send_sas") {
        if (role_ != SessionRole::Target) return;
        // Only a Target raises the secure-attention sequence. A Master ignores "send_sas".
        platform::sas::fireAndLog(platform::sas::systemSecureAttention());
    }
}

void SessionManager::handleEncodeResolution(const std::string& command) {
    const std::string rest = command.substr(kEncodeResolution.size());
    int width = 0;
    int height = 0;
    // "auto" leaves both dimensions at 0, which the log line below reports as native.
    if (rest != "auto") {
        // An empty remainder is rejected without calling parseCommandSize.
        const auto size = rest.empty() ? std::nullopt : parseCommandSize(rest);
        if (!size) {
            spdlog::warn("Invalid encode_resolution command: {}", logging::peerText(command));
            return;
        }
        // Values below 1 become 0, and then each is capped to the advertised capture size when one
        // is known. For example, a request for 3840x2160 with 1920x1080 advertised emits
        // 1920x1080, and a 0 stays 0 because the cap is positive.
        width = size->first < 1 ? 0 : size->first;
        height = size->second < 1 ? 0 : size->second;
        if (advertisedCaptureWidth_ > 0 && advertisedCaptureHeight_ > 0) {
            width = std::min(width, static_cast<int>(advertisedCaptureWidth_));
            height = std::min(height, static_cast<int>(advertisedCaptureHeight_));
        }
    }
    spdlog::info("Master requested encode resolution {}x{} (0=native)", width, height);
    emit encodeResolutionRequested(width, height);
}

void SessionManager::handleCaptureResolution(const std::string& command) {
    const std::string rest = command.substr(kCaptureResolution.size());
    // A remainder that is empty or has no 'x' is ignored without a warning. Only a failed parse is
    // logged.
    if (rest.empty() || rest.find('x') == std::string::npos) return;
    const auto size = parseCommandSize(rest);
    if (!size) {
        spdlog::warn("Invalid capture_resolution: {}", logging::peerText(command));
        return;
    }
    // A parsed size with a zero or negative side is dropped silently and never emitted.
    if (size->first <= 0 || size->second <= 0) return;
    spdlog::info("Target capture resolution: {}x{}", size->first, size->second);
    emit captureResolutionReceived(size->first, size->second);
}

void SessionManager::handleClipboardFiles(const std::uint8_t* payload, std::size_t size) {
    ClipboardFilesMessage message;
    // Only the Ok status goes on. BadCount and Malformed are logged and the message is dropped.
    switch (parseClipboardFiles(payload, size, message)) {
    case ClipboardFilesStatus::BadCount:
        spdlog::warn("MSG_CLIPBOARD_FILES: bad count, dropping");
        return;
    case ClipboardFilesStatus::Malformed:
        spdlog::warn("MSG_CLIPBOARD_FILES: malformed payload");
        return;
    case ClipboardFilesStatus::Ok:
        break;
    }
    // Only a folder this session's file-transfer service made at the partner's request may be
    // announced (the paste flow stages there).
    const bool createdHere = fileTransferService_ && fileTransferService_->isCreatedDirectory(message.stagingRoot);
    if (!createdHere) {
        spdlog::warn("MSG_CLIPBOARD_FILES: refused unknown staging root '{}' (not created here this session)",
                     logging::peerText(message.stagingRoot));
        return;
    }
    // The names emitted come from clipboardFileNames applied to the announced paths, and they are
    // reported together with the staging root.
    const QStringList names = clipboardFileNames(message.paths);
    spdlog::info("MSG_CLIPBOARD_FILES: {} file(s) staged at '{}'", names.size(), logging::peerText(message.stagingRoot));
    emit clipboardFilesReceived(message.stagingRoot, names);
}

}  // namespace veltrix
