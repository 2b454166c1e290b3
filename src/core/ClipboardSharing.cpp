/*
 * Copies plain text between the local clipboard and a peer. While started, each local copy is
 * framed as a tag byte, a 32-bit little-endian length and the UTF-8 text, then emitted for
 * sending. A framed message from the peer is checked and written to the local clipboard, and
 * ignoreNextChange_ keeps that write from being framed and sent straight back.
 */
#include "core/ClipboardSharing.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QtEndian>

#include <spdlog/spdlog.h>

namespace veltrix {

ClipboardSharing::ClipboardSharing(QObject* parent) : QObject(parent) {}

ClipboardSharing::~ClipboardSharing() {
    if (active_) stop();
}

QClipboard* ClipboardSharing::applicationClipboard() {
    // Only a GUI application has a clipboard; asking a core application for one would abort.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return QGuiApplication::clipboard();
    return nullptr;
}

void ClipboardSharing::start() {
    if (active_) {
        spdlog::debug("ClipboardSharing already active");
        return;
    }
    QClipboard* clipboard = applicationClipboard();
    if (!clipboard) {
        spdlog::error("ClipboardSharing: QApplication::clipboard() returned null");
        return;
    }
    // The active_ check above stops a second connection, which would send each copy twice.
    connect(clipboard, &QClipboard::dataChanged, this, &ClipboardSharing::onLocalClipboardChanged);
    active_ = true;
    spdlog::info("ClipboardSharing started");
}

void ClipboardSharing::stop() {
    if (!active_) return;
    if (QClipboard* clipboard = applicationClipboard())
        disconnect(clipboard, &QClipboard::dataChanged, this, &ClipboardSharing::onLocalClipboardChanged);
    active_ = false;
    // Clearing the flag keeps a remote write that arrived before stop() from swallowing the first
    // copy after a restart.
    ignoreNextChange_ = false;
    spdlog::info("ClipboardSharing stopped");
}

void ClipboardSharing::onLocalClipboardChanged() {
    // The first change after a remote write is this service's own and is dropped.
    if (ignoreNextChange_) {
        ignoreNextChange_ = false;
        spdlog::debug("ClipboardSharing: ignoring self-triggered clipboard change");
        return;
    }
    QClipboard* clipboard = applicationClipboard();
    if (!active_ || !clipboard) return;
    const QMimeData* data = clipboard->mimeData();
    if (!data || !data->hasText()) return;
    const QString text = clipboard->text();
    if (text.isEmpty()) return;
    const QByteArray utf8 = text.toUtf8();
    // Size is measured in UTF-8 bytes, the unit the length field carries.
    if (std::size_t(utf8.size()) > kMaxTextBytes) {
        spdlog::warn("ClipboardSharing: local clipboard text too large ({} bytes, max {} bytes) — skipping",
                     utf8.size(), kMaxTextBytes);
        return;
    }
    // Frame layout: byte 0 holds the tag, the next four bytes the length, then the text; for
    // example "hi" gives a length of 2 followed by two text bytes.
    QByteArray message(static_cast<qsizetype>(kHeaderSize) + utf8.size(), Qt::Uninitialized);
    message[0] = static_cast<char>(kTag);
    qToLittleEndian(static_cast<std::uint32_t>(utf8.size()), message.data() + 1);
    std::copy(utf8.cbegin(), utf8.cend(), message.begin() + kHeaderSize);
    spdlog::debug("ClipboardSharing: local clipboard changed, sending {} bytes of text", utf8.size());
    emit clipboardDataReady(message);
}

void ClipboardSharing::onRemoteClipboardData(const QByteArray& data) {
    const auto size = std::size_t(data.size());
    if (size < kHeaderSize) {
        spdlog::warn("ClipboardSharing: received message too small ({} bytes, minimum {})", size, kHeaderSize);
        return;
    }
    const auto tag = static_cast<std::uint8_t>(data[0]);
    if (tag != kTag) {
        spdlog::warn("ClipboardSharing: unexpected message type tag 0x{:02X}, expected 0x{:02X}", tag, kTag);
        return;
    }
    // Held in 64 bits, so the sum length + kHeaderSize below cannot wrap.
    const std::uint64_t length = qFromLittleEndian<std::uint32_t>(data.constData() + 1);
    if (length > kMaxTextBytes) {
        spdlog::warn("ClipboardSharing: remote clipboard text too large ({} bytes, max {} bytes) — ignoring", length,
                     kMaxTextBytes);
        return;
    }
    // Bytes past the declared length are ignored; fewer bytes than declared reject the whole
    // message.
    if (size < length + kHeaderSize) {
        spdlog::warn("ClipboardSharing: message truncated — expected {} bytes, got {}", length + kHeaderSize, size);
        return;
    }
    const QString text = QString::fromUtf8(data.constData() + kHeaderSize, static_cast<qsizetype>(length));
    // A zero length ends here, so an empty remote clipboard never clears the local one.
    if (text.isEmpty()) {
        spdlog::debug("ClipboardSharing: received empty clipboard text — ignoring");
        return;
    }
    spdlog::debug("ClipboardSharing: received {} bytes of remote clipboard text", length);
    // Only a watching service hears its own write; otherwise a flag left set would swallow the
    // user's first copy after start().
    ignoreNextChange_ = active_;
    QClipboard* clipboard = applicationClipboard();
    if (!clipboard) {
        spdlog::error("ClipboardSharing: QApplication::clipboard() returned null");
        ignoreNextChange_ = false;
        return;
    }
    clipboard->setText(text);
}

}  // namespace veltrix
