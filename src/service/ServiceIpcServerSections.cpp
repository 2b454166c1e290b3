// The pipe server's shared-memory sections: the decoded-frame section it writes for the viewer,
// made anew whenever its reader changes, and the capture section handed to the agent that
// captures.
#include "service/ServiceIpcServer.h"

#include <algorithm>
#include <cstring>
#include <spdlog/spdlog.h>

#include "core/SessionManager.h"
#include "platform/ipc/SharedSection.h"
#include "platform/processes/Impersonation.h"
#include "platform/processes/TerminalSessions.h"
#include "shared/SharedFrameHeader.h"

namespace veltrix {

namespace {

// Both sections of this instance; neither may outlive the service, and one left behind by a
// service that did not stop still holds its last picture.
void removeSections() {
    platform::removeSection(kFrameSectionName);
    platform::removeSection(kCaptureSectionName);
}

}  // namespace

std::string ServiceIpcServer::clientSessionUser() const {
    std::uint32_t session = platform::sessions::activeConsoleSessionId();
    if (connected_ && clientSessionId_ != 0) session = clientSessionId_;
    if (session == platform::sessions::kNoSession) return {};
    platform::SystemError error;
    const auto token = platform::impersonation::queryUserToken(session, error);
    return token ? platform::impersonation::userIdText(*token) : std::string();
}

void ServiceIpcServer::openFrameSection() {
    removeSections();
    // Users may only read; who may is the access policy's (root alone with nobody logged on).
    // Each client that connects and may see the session gets it for its own user.
    frameSectionReader_ = LocalAccessPolicy::frameSectionReader(sessionContext(), sessionOwner_, clientSessionUser());
    frameSection_.create(kFrameSectionName, kFrameSectionSize, false, frameSectionReader_);
}

void ServiceIpcServer::closeSections() {
    // A reader that still maps the section sees no picture left in it.
    frameSection_.clearFrame();
    frameSection_.close();
    // The session ended with the agent's disconnect, so its capture section goes too.
    removeSections();
}

void ServiceIpcServer::giveFrameSectionToInteractiveUser() {
    if (!frameSection_.isOpen()) return;
    // A client that may not see the session under way leaves its picture where it is.
    if (!LocalAccessPolicy::mayTakeFrameSection(clientSubject(), sessionContext())) return;
    const std::string reader = LocalAccessPolicy::frameSectionReader(sessionContext(), sessionOwner_, clientSessionUser());
    if (reader == frameSectionReader_) return;
    // A new section, not a new access list: a reader admitted before keeps its descriptor to the
    // old object, which is emptied and never written again, so it sees nothing of the next user.
    frameSection_.clearFrame();
    frameSectionReader_ = reader;
    if (!frameSection_.create(kFrameSectionName, kFrameSectionSize, false, reader))
        spdlog::error("ServiceIpc: the decoded-frame section could not be made anew for the next user");
}

void ServiceIpcServer::forwardDecodedFrame(std::shared_ptr<DecodedFrame> frame) {
    if (!frame || !frameSection_.isOpen()) return;
    if (frame->width <= 0 || frame->height <= 0 || frame->strideY <= 0 || frame->strideUV < 0 ||
        (frame->y.empty() && frame->uv.empty())) {
        return;
    }
    // Sizes in 64 bits: no product of peer-derived dimensions can wrap.
    const std::uint64_t ySize = static_cast<std::uint64_t>(frame->height) * static_cast<std::uint64_t>(frame->strideY);
    const std::uint64_t uvSize =
        static_cast<std::uint64_t>(frame->height / 2) * static_cast<std::uint64_t>(frame->strideUV);
    const std::uint64_t capacity = frameSection_.size() - kSharedFrameHeaderSize;
    if (ySize + uvSize > capacity) {
        spdlog::warn("SharedFrameBuffer::writeFrame: frame too large ({} > {})", ySize + uvSize + kSharedFrameHeaderSize,
                     frameSection_.size());
    } else {
        // One contiguous NV12 block: the Y plane, then the UV plane; a shorter plane leaves zeros.
        frameBlock_.resize(ySize + uvSize);
        const std::size_t yCopy = std::min<std::uint64_t>(frame->y.size(), ySize);
        const std::size_t uvCopy = std::min<std::uint64_t>(frame->uv.size(), uvSize);
        std::uint8_t* block = frameBlock_.data();
        if (yCopy > 0) std::memcpy(block, frame->y.data(), yCopy);
        std::memset(block + yCopy, 0, ySize - yCopy);
        if (uvCopy > 0) std::memcpy(block + ySize, frame->uv.data(), uvCopy);
        std::memset(block + ySize + uvCopy, 0, uvSize - uvCopy);
        frameSection_.writeFrame(frame->width, frame->height, frame->strideY, frame->strideUV, frameBlock_.data(),
                                 frameBlock_.size());
    }
    if (!connected_) return;
    const std::uint64_t frameId = frameSection_.sequence();
    sendMessage(IpcMessage{{"type", "FRAME"}, {"frame_id", frameId}, {"width", frame->width}, {"height", frame->height}});
}

void ServiceIpcServer::sendStartCapture() {
    if (!LocalAccessPolicy::mayStartCapture(clientSubject(), sessionContext())) {
        if (clientSubject().agent) spdlog::info("Capture waits until the partner has proven the password");
        return;
    }
    // The capture section is the capturing agent's alone: its own user's, or the service's for an
    // agent that runs as root (the headless agent at the log-on screen). An agent before it keeps
    // only the old section, which nobody reads any more.
    if (sessionManager_ && agentPeer_) sessionManager_->giveCaptureSectionTo(agentPeer_->uid);
    sendMessage(startCaptureMessage());
    spdlog::info("Sent START_CAPTURE to agent (encode={}x{})", encodeWidth_, encodeHeight_);
}

}  // namespace veltrix
