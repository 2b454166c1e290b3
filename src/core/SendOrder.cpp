#include "core/SendOrder.h"

#include "core/FileTransferWire.h"
#include "transport/ITransport.h"

namespace veltrix {

OutgoingMessage fileTransferMessage(std::uint8_t subType) {
    using filetransfer::SubType;
    switch (static_cast<SubType>(subType)) {
    case SubType::UploadChunk:
    case SubType::DownloadChunk:
        return OutgoingMessage::FileChunk;
    case SubType::UploadDone:
    case SubType::DownloadDone:
        return OutgoingMessage::FileTransferEnd;
    default:
        return OutgoingMessage::FileTransferRequest;
    }
}

bool sendInOrder(ITransport& transport, OutgoingMessage message, const std::uint8_t* data, std::uint64_t size) {
    const SendOrderRow& row = sendOrderOf(message);
    switch (row.messageClass) {
    case MessageClass::Ahead:
    case MessageClass::Video:
        return transport.send(row.channel, data, size);
    case MessageClass::FileData:
    case MessageClass::AfterFileData:
        // Both queue at the end of the channel, behind everything queued before them: file data
        // keeps its order, and what refers to it follows it.
        return transport.sendBulk(row.channel, data, size);
    }
    return false;
}

}  // namespace veltrix
