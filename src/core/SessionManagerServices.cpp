// The session's chat, clipboard-sharing and file-transfer services: built when streaming starts,
// fed by the control dispatcher, and ended and released with the session.
#include "core/SessionManager.h"

#include <spdlog/spdlog.h>

#include "core/ChatService.h"
#include "core/ClipboardSharing.h"
#include "core/ControlMessageType.h"
#include "core/FileTransferService.h"
#include "core/SendOrder.h"
#include "crypto/AesGcmCipher.h"
#include "transport/TransportManager.h"

namespace veltrix {

namespace {

// The plaintext of one service message: its control type byte followed by the payload.
std::vector<std::uint8_t> withTypeByte(std::uint8_t type, const QByteArray& payload) {
    std::vector<std::uint8_t> message(1 + static_cast<std::size_t>(payload.size()));
    message[0] = type;
    std::copy(payload.cbegin(), payload.cend(), message.begin() + 1);
    return message;
}

}  // namespace

void SessionManager::startSessionServices() {
    // Each session gets its own services; the previous session's are already released.
    releaseSessionServices();
    fileTransferService_ = new FileTransferService(
        [this](const QByteArray& message) { return sendFileTransferMessage(message); },
        // Video goes before file data: frames still waiting count as file data queued, so the
        // file sender holds back its next chunks until they are out.
        [this]() -> std::uint64_t {
            ITransport* transport = transportManager_ ? transportManager_->activeTransport() : nullptr;
            return transport ? transport->bufferedAmount(ChannelType::Control) + transport->bufferedAmount(ChannelType::Video)
                             : 0;
        },
        // Files are served only where the desktop is shared: the viewed machine never reaches
        // into the viewer's.
        role_ == SessionRole::Target ? FileTransferService::Side::Shared : FileTransferService::Side::Viewing, this);
    spdlog::info("File transfer service initialized");
    chatService_ = new ChatService([this](const QByteArray& payload) { return sendChatPayload(payload); }, this);
    spdlog::info("Chat service initialized");
    if (clipboardSharingEnabled_) {
        clipboardService_ = new ClipboardSharing(this);
        connect(clipboardService_, &ClipboardSharing::clipboardDataReady, this, &SessionManager::onClipboardDataReady);
        clipboardService_->start();
        spdlog::info("Clipboard sharing enabled");
    }
}

// A transfer in progress fails now (reported through fileError) and nothing more is sent; the
// clipboard is no longer watched. The services stay until releaseSessionServices.
void SessionManager::endSessionServices() {
    if (fileTransferService_) fileTransferService_->endSession();
    if (clipboardService_) clipboardService_->stop();
}

void SessionManager::releaseSessionServices() {
    endSessionServices();
    // Deleted through the event loop: a file send or a service signal may be on the stack.
    for (QObject* service : {static_cast<QObject*>(fileTransferService_), static_cast<QObject*>(clipboardService_),
                             static_cast<QObject*>(chatService_)}) {
        if (!service) continue;
        service->disconnect(this);
        service->deleteLater();
    }
    fileTransferService_ = nullptr;
    clipboardService_ = nullptr;
    chatService_ = nullptr;
}

bool SessionManager::sendChatPayload(const QByteArray& payload) {
    if (state_ != SessionState::Connected || !sessionCipher_ || !transportManager_) {
        spdlog::warn("Chat send blocked: state={}, cipher={}, transport={}", static_cast<int>(state_),
                     sessionCipher_ != nullptr, transportManager_ != nullptr);
        return false;
    }
    const auto message = withTypeByte(sendOrderOf(OutgoingMessage::Chat).controlType, payload);
    const auto packet = sessionCipher_->encrypt(message.data(), message.size());
    if (packet.empty()) {
        spdlog::warn("Chat: encryption failed");
        return false;
    }
    ITransport* transport = transportManager_->activeTransport();
    if (!transport) {
        spdlog::warn("Chat: no active transport");
        return false;
    }
    if (!sendInOrder(*transport, OutgoingMessage::Chat, packet.data(), packet.size())) return false;
    noteHanded(packet.size());
    spdlog::debug("Chat message sent ({} bytes encrypted)", packet.size());
    return true;
}

bool SessionManager::sendFileTransferMessage(const QByteArray& message) {
    if (state_ != SessionState::Connected || !sessionCipher_ || !transportManager_) return false;
    ITransport* transport = transportManager_->activeTransport();
    if (!transport) return false;
    // Its place in the send order goes by its sub-type: file data waits behind a key press, the
    // end of a file follows its data.
    const OutgoingMessage kind = fileTransferMessage(message.isEmpty() ? 0 : std::uint8_t(message[0]));
    const auto plaintext = withTypeByte(sendOrderOf(kind).controlType, message);
    const auto packet = sessionCipher_->encrypt(plaintext.data(), plaintext.size());
    if (packet.empty() || !sendInOrder(*transport, kind, packet.data(), packet.size())) return false;
    noteHanded(packet.size());
    return true;
}

}  // namespace veltrix
