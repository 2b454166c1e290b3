#pragma once

#include <array>
#include <cstdint>

#include "core/ControlMessageType.h"
#include "transport/ChannelType.h"

namespace veltrix {

class ITransport;

// What may overtake what: the one place that decides the order in which the partner gets what
// this side sends. Every message the session sends names its class in the table below, and every
// send path of the session (commands, input, key-frame requests, clipboard, chat, file transfer,
// video) queues through sendInOrder, which is the only code that picks the transport's queue.
// Both transports honour the classes the same way (per channel, see ITransport).
//
// CLASSES
//   Ahead          goes ahead of every message of the other control classes still queued (a key
//                  press never waits behind file data); Ahead messages keep their order.
//   FileData       waits behind every Ahead message, sent before or after it, that has not left;
//                  in order with FileData and AfterFileData.
//   AfterFileData  refers to file data already queued: leaves after all of it (the partner has
//                  every byte it names first), behind Ahead messages as file data is.
//   Video          its own channel, bounded by its own backlog only (the video gate): it neither
//                  waits for control messages nor holds them back beyond the message being sent.
//
// WHO OVERTAKES WHOM (row queued after column, while the column still waits)
//                   Ahead   FileData  AfterFileData  Video
//   Ahead           no      yes       yes            -
//   FileData        no      no        no             -
//   AfterFileData   no      no        no             -
//   Video           -       -         -              no
//   ("-": different channels; neither waits for the other.)
//
// MESSAGES: the table kSendOrder below, one row per kind of message.
enum class MessageClass : std::uint8_t { Ahead, FileData, AfterFileData, Video };

// Every kind of message the session sends.
enum class OutgoingMessage : std::uint8_t {
    InputEvent,
    KeyFrameRequest,
    SessionCommand,  // any command but the last word
    ClipboardText,
    Chat,
    FileTransferRequest,  // a file-transfer message that carries no file bytes and ends nothing
    FileChunk,
    FileTransferEnd,  // UPLOAD_DONE, DOWNLOAD_DONE
    ClipboardFiles,
    LastWord,  // "disconnect"
    VideoFrame,
};

struct SendOrderRow {
    OutgoingMessage message;
    ChannelType channel;
    std::uint8_t controlType;  // the first byte of the plaintext on the control channel; 0 for video
    MessageClass messageClass;
    const char* name;
};

inline constexpr std::array kSendOrder{
    SendOrderRow{OutgoingMessage::InputEvent, ChannelType::Control, MSG_INPUT_EVENT, MessageClass::Ahead, "input event"},
    SendOrderRow{OutgoingMessage::KeyFrameRequest, ChannelType::Control, MSG_KEY_FRAME_REQUEST, MessageClass::Ahead,
                 "key-frame request"},
    SendOrderRow{OutgoingMessage::SessionCommand, ChannelType::Control, MSG_SESSION_COMMAND, MessageClass::Ahead,
                 "session command"},
    SendOrderRow{OutgoingMessage::ClipboardText, ChannelType::Control, MSG_CLIPBOARD_TEXT, MessageClass::Ahead,
                 "clipboard text"},
    SendOrderRow{OutgoingMessage::Chat, ChannelType::Control, MSG_CHAT, MessageClass::Ahead, "chat"},
    SendOrderRow{OutgoingMessage::FileTransferRequest, ChannelType::Control, MSG_FILE_TRANSFER, MessageClass::FileData,
                 "file-transfer request or reply"},
    SendOrderRow{OutgoingMessage::FileChunk, ChannelType::Control, MSG_FILE_TRANSFER, MessageClass::FileData,
                 "file chunk"},
    SendOrderRow{OutgoingMessage::FileTransferEnd, ChannelType::Control, MSG_FILE_TRANSFER, MessageClass::AfterFileData,
                 "end of a file"},
    SendOrderRow{OutgoingMessage::ClipboardFiles, ChannelType::Control, MSG_CLIPBOARD_FILES,
                 MessageClass::AfterFileData, "clipboard files"},
    SendOrderRow{OutgoingMessage::LastWord, ChannelType::Control, MSG_SESSION_COMMAND, MessageClass::AfterFileData,
                 "disconnect"},
    SendOrderRow{OutgoingMessage::VideoFrame, ChannelType::Video, 0, MessageClass::Video, "video frame"},
};

// The row of `message`.
constexpr const SendOrderRow& sendOrderOf(OutgoingMessage message) {
    for (const SendOrderRow& row : kSendOrder)
        if (row.message == message) return row;
    return kSendOrder.back();  // unreachable: every message has its row (checked below)
}

constexpr bool everyMessageHasItsRow() {
    for (std::size_t i = 0; i < kSendOrder.size(); ++i)
        if (static_cast<std::size_t>(kSendOrder[i].message) != i) return false;
    return kSendOrder.size() == static_cast<std::size_t>(OutgoingMessage::VideoFrame) + 1;
}
static_assert(everyMessageHasItsRow(), "the table lists every outgoing message once, in the enum's order");

// The row of a file-transfer message by its sub-type byte (the first byte after the control type).
OutgoingMessage fileTransferMessage(std::uint8_t subType);

// Queues one sealed message on `transport` where its class puts it. False when the transport did
// not take it.
bool sendInOrder(ITransport& transport, OutgoingMessage message, const std::uint8_t* data, std::uint64_t size);

}  // namespace veltrix
