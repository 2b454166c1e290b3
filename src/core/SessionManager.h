#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/DeclineLogThrottle.h"
#include "core/SendOrder.h"
#include "core/SessionReplacementPolicy.h"
#include "core/SessionWatchdog.h"
#include "core/VideoBacklogGate.h"
#include "core/VideoRateAdvisor.h"
#include "crypto/SecureBytes.h"
#include "shared/DecodedFrame.h"
#include "shared/InputEvent.h"
#include "shared/SessionTypes.h"
#include "transport/ChannelType.h"
#include "transport/RelayCandidate.h"
#include "transport/TransportFactory.h"
#include "transport/TurnServerConfig.h"

namespace veltrix {

class AesGcmCipher;
struct CapturedFrame;
class ApiClient;
class ChatService;
class ClipboardSharing;
class EcdhKeyExchange;
class FileTransferService;
class HeartbeatService;
class IVideoDecoder;
class ITransport;
class SharedFrameBuffer;
class SignalingClient;
class Spake2;
class TransportManager;

// The one remote-desktop session the service holds at a time, as Master (this machine views and
// controls the partner) or Target (this machine's desktop is shared). It owns everything that
// lives only for a session: key agreement, password authentication, the packet ciphers, the
// transport manager, the video decoder, the capture section and the session's services; the
// clean-up deletes them. Backend calls go through the REST client, partner messages through the
// signaling client and the session transport.
//
// The class is split by concern: lifecycle (SessionManager.cpp), partners' requests and the ones
// that wait (SessionManagerRequests.cpp, by SessionReplacementPolicy), handshake and password
// binding (SessionManagerHandshake.cpp), transport set-up and streaming
// (SessionManagerStreaming.cpp) and the control channel (SessionManagerControl.cpp).
//
// Everything runs on the service's event-loop thread. Transport-manager notifications arrive
// queued and are checked against the session they belong to, so a late one after the session
// ended does nothing. Per-session QObjects are deleted through the event loop, because a session
// may end inside one of their own signals.
class SessionManager : public QObject {
    Q_OBJECT

public:
    static constexpr int kHandshakeTimeoutMs = 30000;
    static constexpr int kSessionHeartbeatMs = 120000;
    static constexpr int kCapturePollMs = 4;
    static constexpr int kKeyFrameRetryMs = 500;
    static constexpr int kPacketOpenTimeoutMs = 30000;
    static constexpr int kCaptureKeyFrameAskMs = 1000;
    static constexpr int kWatchdogMs = 1000;
    static constexpr std::uint32_t kMaxFailedDecrypts = 10;
    static constexpr const char* kDefaultTurnHost = "turn.veltrix.net";
    // The close reason of a request declined because a live session holds this side: the one a
    // Target that cannot take a session gives, which the backend reports to the requester.
    static constexpr const char* kBusyDeclineReason = "unattended_access_disabled";

    SessionManager(ApiClient* apiClient, SignalingClient* signalingClient, QObject* parent = nullptr);
    ~SessionManager() override;

    void setHeartbeatService(HeartbeatService* heartbeat) { heartbeat_ = heartbeat; }

    // --- the service host's and the pipe server's operations ----------------------------------
    void initiateSession(const QString& targetId, const QString& password);
    // A partner's session request, answered as SessionReplacementPolicy says: true when it became
    // this side's session (taken, or in place of the one being set up); false when it was
    // declined as busy or waits beside the session being set up (see requestTakenUp).
    bool acceptHandshakeRequest(const QString& sessionId, const QString& masterClientId,
                                const QString& masterEcdhPublicKey, const QString& relayToken,
                                const QString& masterSpake2Element);
    void endSession(const QString& reason);
    void setSessionPasswords(const QString& securePassword, const QString& ephemeralPassword);
    void setClipboardSharingEnabled(bool on);

    // Control-channel senders.
    void sendInputEvent(const InputEvent& event);
    void requestKeyFrame();
    void requestMonitorSwitch(int monitorIndex);
    void sendSas();
    void requestEncodeResolution(int width, int height);
    void advertiseCaptureResolution(int width, int height);
    void advertiseMonitorCount(int count);
    void sendClipboardFiles(const QStringList& paths, const QString& stagingRoot);

    // --- read access ----------------------------------------------------------------------------
    SessionState state() const { return state_; }
    // Whether the partner of the session at hand has proven the password: a packet of it opened
    // with the session key, on either role. Only then does the session count as live, and only
    // then does a Target capture for it.
    bool partnerProven() const { return partnerProven_; }
    // Requests answered that wait beside the session being set up (see SessionReplacementPolicy).
    std::size_t waitingRequests() const { return waiting_.size(); }
    SessionRole role() const { return role_; }
    const QString& sessionId() const { return sessionId_; }
    const QString& remoteClientId() const { return remoteClientId_; }
    const QString& transportMethod() const { return transportMethod_; }
    ChatService* chatService() const { return chatService_; }
    FileTransferService* fileTransferService() const { return fileTransferService_; }
    bool clipboardSharingEnabled() const { return clipboardSharingEnabled_; }
    const QStringList& passwordCandidates() const { return passwordCandidates_; }
    const QString& sessionPassword() const { return sessionPassword_; }
    const nlohmann::json& relayCandidates() const { return relayCandidates_; }
    // The TURN settings the last transport set-up handed to the transport manager.
    const TurnServerConfig& turnSettings() const { return turnSettings_; }
    int advertisedCaptureWidth() const { return advertisedCaptureWidth_; }
    int advertisedCaptureHeight() const { return advertisedCaptureHeight_; }
    int advertisedMonitorCount() const { return advertisedMonitorCount_; }
    // Consecutive video packets that gave no picture (Master).
    int missedFrames() const { return missedFrames_; }
    // The open capture section of a streaming Target; null otherwise.
    SharedFrameBuffer* captureSection() const { return captureSection_.get(); }
    // The capture section of a streaming Target becomes the agent's that captures now, written by
    // `writerUid` alone (0: by the service's own agent alone, as at the log-on screen): a new
    // section replaces the one before, which the previous agent may still map but nobody reads
    // any more. Nothing while not streaming, or when it already is that account's.
    void giveCaptureSectionTo(std::uint32_t writerUid);

    // The relay nodes of the backend's relay list; the first element with complete TURN data
    // (user name, password, port) sets `turn`, which stays as given without one. An element whose
    // "ip" is empty or whose "port" is not a port number is no relay node.
    static QList<RelayCandidate> readRelayCandidates(const nlohmann::json& list, TurnServerConfig& turn);

    // Shorter intervals for tests: the handshake time-out, the key-frame retry, the 30 s limit for
    // a Connected session whose partner never opens a packet, and the peer-to-peer time-out of
    // the transport managers made after the call (0 keeps the manager's default).
    void setHandshakeTimeout(std::chrono::milliseconds timeout) { handshakeTimeout_ = timeout; }
    void setKeyFrameRetryInterval(std::chrono::milliseconds interval);
    void setPacketOpenTimeout(std::chrono::milliseconds timeout);
    void setP2PTimeout(std::chrono::milliseconds timeout) { p2pTimeout_ = timeout; }
    // Transports of the managers made after the call come from `factory` (fakes in tests).
    void setTransportFactory(TransportFactory factory) { transportFactory_ = std::move(factory); }
    // The clock of the replacement rules and of the decline log (tests drive it by hand).
    void setPolicyClock(const SessionReplacementPolicy::Clock& clock);
    // The clock of the video gate and the session's watchdog (a fake one in tests), and the
    // watchdog's check run at once rather than by its timer.
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    void setClock(SteadyClock clock) { clock_ = std::move(clock); }
    void checkDirections();


signals:
    void stateChanged(veltrix::SessionState newState);
    void frameDecoded(std::shared_ptr<veltrix::DecodedFrame> frame);
    void inputEventReceived(veltrix::InputEvent event);
    void sessionError(QString error);
    void sessionAuthFailed();
    // The session was Connected, but not one packet came from the partner in the time allowed,
    // though the keys may well match (a Target with no capture agent, a failed capture, or its
    // capture section taken). `error` is the user text, also emitted with sessionError.
    void partnerSilent(QString error);
    void monitorSwitchRequested(int monitorIdx);
    void monitorCountReceived(int count);
    void keyFrameRequested();
    // Target: the rate in kbit/s the agent's encoder is to follow, as the path delivers the
    // video; 0 lifts the limit (the capture's own settings again). See VideoRateAdvisor.
    void videoRateAdvised(int kbps);
    void encodeResolutionRequested(int width, int height);
    void clipboardFilesReceived(QString stagingRoot, QStringList fileNames);
    void captureResolutionReceived(int width, int height);
    // The partner has just proven the password (see partnerProven()).
    void partnerProvedPassword();
    // A request that waited became this side's session (the agent is wanted now, as for a
    // request acceptHandshakeRequest takes at once).
    void requestTakenUp(QString sessionId, QString masterClientId);

public slots:
    void onSessionCreated(const nlohmann::json& data);
    // A backend reply to one of this session's requests (`endpoint` names the request, e.g.
    // "/sessions/<id>/complete"); replies to requests this session has not made are ignored.
    void onSessionUpdated(const nlohmann::json& data, const QString& endpoint);
    void onHandshakeAck(const QString& sessionId, const QString& state, const QString& targetEcdhPublicKey,
                        const QString& targetSpake2Element);
    void onSessionFailed(const QString& sessionId, const QString& reason);
    void onTransportEstablished(const QString& method);
    void onTransportFailed(const QString& error);
    void onTransportData(veltrix::ChannelType channel, const QByteArray& data);
    void onFrameCaptured(std::shared_ptr<veltrix::CapturedFrame> frame);
    void onClipboardDataReady(const QByteArray& data);
    void fetchRelayCandidates();

private slots:
    void onApiRequestError(const QString& endpoint, int statusCode, const QString& detail);
    void onHandshakeTimeout();
    void sendSessionHeartbeat();
    void onTransportDisconnected();
    void pollCaptureBuffer();
    // Target: a Master's key-frame request, passed to the agent unless a key frame is already
    // on its way.
    void forwardKeyFrameRequest();
    // Whether the frame at hand goes out now (see VideoBacklogGate).
    bool admitFrame(ITransport& transport, bool keyFrame);
    void requestKeyFrameIfStalled();
    void onPacketOpenTimeout();
    void onIceOffer(const QString& sessionId, const QString& fromClientId, const QString& sdp);
    void onIceAnswer(const QString& sessionId, const QString& fromClientId, const QString& sdp);
    void onIceCandidate(const QString& sessionId, const QString& fromClientId, const QString& candidate,
                        const QString& mid);
    void sendLocalDescription(const QString& sdp, const QString& type);
    void sendLocalCandidate(const QString& candidate, const QString& mid);

private:
    friend class SessionManagerTestPeer;

    // Lifecycle.
    void setState(SessionState newState);
    void cleanupSession();
    void failSession(const QString& logText, const QString& userText);
    // A session that ends while its create request is out: the reply, when it comes, is not
    // taken for a later session's.
    void forgetCreateRequest();
    // A connected session whose partner went away without ending it: Failed, not Idle.
    void loseSession();
    // A connected session one of whose directions stopped (see SessionWatchdog): Failed, with
    // `userText` for the user.
    void endStalledSession(const QString& userText);
    bool takePendingReply(const QString& endpoint, const nlohmann::json* reply = nullptr);

    // A partner's session request as it arrived.
    struct SessionRequest {
        QString sessionId;
        QString masterClientId;
        QString masterEcdhPublicKey;
        QString relayToken;
        QString masterSpake2Element;
    };
    // The Target's key material of an answered request.
    struct TargetKeys {
        std::unique_ptr<EcdhKeyExchange> keyExchange;
        std::vector<crypto::SecureBytes> secrets;  // one per password candidate, in order
    };
    // A request answered that waits beside the session being set up.
    struct WaitingRequest {
        SessionRequest request;
        TargetKeys keys;
        std::chrono::steady_clock::time_point since;
        QString offer;  // its partner's ICE offer; empty: the partner has sent nothing yet
        std::vector<std::pair<QString, QString>> candidates;  // (candidate, mid) after the offer
    };
    static constexpr std::size_t kMaxWaitingCandidates = 32;

    // Requests (SessionManagerRequests.cpp).
    void takeRequest(const SessionRequest& request);
    void replacePendingSession();
    void waitBeside(const SessionRequest& request);
    void dropWaitingOf(const QString& masterClientId);
    void dropExpiredWaiting();
    void declineWaiting();
    std::vector<WaitingRequest>::iterator findWaiting(const QString& sessionId);
    void onWaitingIceOffer(const QString& sessionId, const QString& fromClientId, const QString& sdp);
    void onWaitingIceCandidate(const QString& sessionId, const QString& fromClientId, const QString& candidate,
                               const QString& mid);
    // Gives the transport to a waiting request whose partner sent its offer, if the rules allow.
    void tryTakeUpEngaged();
    void takeUpOnRest();
    void takeUp(std::vector<WaitingRequest>::iterator waiting);
    SessionReplacementPolicy::Side side() const;

    // Handshake.
    bool createKeyExchange();
    void startMasterHandshake(const QString& targetId, const QString& password);
    void startTargetHandshake(const QString& masterEcdhPublicKey, const QString& masterSpake2Element);
    // The Target's answer to a request: key pair, one SPAKE2 element per password, the ACK to the
    // backend. The log text and user text of the failure, if any.
    std::optional<std::pair<std::string, QString>> answerRequest(const QString& sessionId,
                                                                 const QString& masterSpake2Element, TargetKeys& keys);
    void completeTargetHandshake(const QString& masterEcdhPublicKey, TargetKeys keys);
    bool matchTargetCandidate(const QString& targetSpake2Element);
    bool buildTargetCiphers(std::size_t candidateCount, const std::vector<crypto::SecureBytes>& secrets);
    void applyHandshakeAck(const QString& targetEcdhPublicKey, const QString& targetSpake2Element);
    std::vector<std::uint8_t> lockCipherCandidate(const std::uint8_t* packet, std::size_t size);
    void countFailedDecrypt();
    // A packet of the partner opened with the session key.
    void notePacketOpened();
    void declineRequest(const QString& sessionId, const QString& masterClientId);
    void failAuthentication();
    void failSilentPartner();
    void wipePasswordSecret();

    // Transport and streaming.
    void setupTransport();
    void enterConnected();
    void startStreaming();
    void stopStreaming();
    void startMasterStreaming();
    void startTargetStreaming();
    // Chat, clipboard sharing and file transfer (SessionManagerServices.cpp).
    void startSessionServices();
    void endSessionServices();
    void releaseSessionServices();
    bool sendChatPayload(const QByteArray& payload);
    bool sendFileTransferMessage(const QByteArray& message);
    void receiveVideo(const QByteArray& data);
    // A capture frame did not reach the partner: the ones after it wait for a key frame, which
    // the agent is asked for (at most once per kCaptureKeyFrameAskMs).
    void captureFrameLost();
    void askAgentForKeyFrame();
    // The watchdog's readings, and the bytes handed to the transport for the partner.
    SessionWatchdog::Reading watchdogReading() const;
    void noteHanded(std::uint64_t bytes) { handedToTransport_ += bytes; }
    std::chrono::steady_clock::time_point now() const;
    bool isPartnerMessage(const QString& sessionId, const QString& fromClientId, const char* rejectFormat) const;

    // Control channel. `message` names the type byte and the place in the send order (SendOrder.h).
    bool sendControl(OutgoingMessage message, std::string_view payload, bool needConnected = true);
    bool sendCommand(const std::string& command);
    void dispatchControl(const std::vector<std::uint8_t>& plaintext);
    void handleCommand(const std::string& command);
    void handleEncodeResolution(const std::string& command);
    void handleCaptureResolution(const std::string& command);
    void handleClipboardFiles(const std::uint8_t* payload, std::size_t size);
    void repeatAnnouncements();

    ApiClient* api_;
    SignalingClient* signaling_;
    HeartbeatService* heartbeat_ = nullptr;
    SessionState state_ = SessionState::Idle;
    SessionRole role_ = SessionRole::None;
    QString sessionId_;
    QString remoteClientId_;
    QString transportMethod_;
    QString relayToken_;
    std::unique_ptr<EcdhKeyExchange> keyExchange_;
    std::unique_ptr<AesGcmCipher> sessionCipher_;
    std::vector<std::unique_ptr<AesGcmCipher>> candidateCiphers_;
    std::mutex candidateLock_;
    std::atomic<bool> cipherLocked_{false};
    std::unique_ptr<Spake2> passwordAuthenticator_;
    crypto::SecureBytes passwordSecret_;
    QString sessionPassword_;
    QStringList passwordCandidates_;
    bool anyPacketOpened_ = false;
    bool partnerProven_ = false;
    SessionReplacementPolicy replacement_;
    DeclineLogThrottle declineLog_;
    std::vector<WaitingRequest> waiting_;
    // The session being set up: when it started, and whether its partner sent its ICE offer.
    std::chrono::steady_clock::time_point pendingSince_{};
    bool partnerEngaged_ = false;
    QTimer proofBudgetTimer_;  // when the session being set up has had its time to prove
    std::uint32_t failedDecrypts_ = 0;
    bool authFailureReported_ = false;
    TransportManager* transportManager_ = nullptr;
    nlohmann::json relayCandidates_;
    // A new capture section under the name, admitting `writer` (a user id text) to write it.
    void createCaptureSection(const std::string& writer);
    std::unique_ptr<SharedFrameBuffer> captureSection_;
    std::string captureSectionWriter_;  // the user id the capture section admits
    QTimer capturePollTimer_;
    std::uint64_t lastCaptureSequence_ = 0;
    VideoBacklogGate videoGate_;  // Target: drops frames that would go out late
    VideoRateAdvisor videoRate_;  // Target: the rate the agent's encoder follows
    SessionWatchdog watchdog_;
    QTimer watchdogTimer_;
    std::uint64_t handedToTransport_ = 0;
    bool awaitingPicture_ = false;  // Master: a key-frame request has had no picture yet
    SteadyClock clock_;
    std::unique_ptr<IVideoDecoder> videoDecoder_;
    std::int32_t missedFrames_ = 0;
    QTimer keyFrameRetryTimer_;
    ClipboardSharing* clipboardService_ = nullptr;
    bool clipboardSharingEnabled_ = true;
    FileTransferService* fileTransferService_ = nullptr;
    ChatService* chatService_ = nullptr;
    QTimer handshakeTimer_;
    QTimer sessionHeartbeatTimer_;
    std::int32_t advertisedCaptureWidth_ = 0;
    std::int32_t advertisedCaptureHeight_ = 0;
    std::int32_t advertisedMonitorCount_ = 0;

    // Beyond the members above: whether the current session's streaming has started, whether a
    // video packet opened yet (the Master's key-frame requests repeat until one does), the limit
    // for a Connected session whose partner never opens a packet, ACKs that arrived before the
    // session id was known, this session's backend requests whose reply is due (by endpoint),
    // and create requests of ended sessions whose reply is still due.
    bool streaming_ = false;
    bool videoOpened_ = false;
    QTimer packetOpenTimer_;
    struct HeldAck {
        QString sessionId;
        QString targetEcdhPublicKey;
        QString targetSpake2Element;
    };
    static constexpr std::size_t kMaxHeldAcks = 4;
    std::vector<HeldAck> heldAcks_;
    QStringList pendingReplies_;
    // A SESSION_FAILED that arrived before the create reply named the session: (id, reason).
    std::optional<std::pair<QString, QString>> heldFailure_;
    bool createPending_ = false;
    int staleCreateReplies_ = 0;
    TurnServerConfig turnSettings_;
    std::chrono::milliseconds handshakeTimeout_{kHandshakeTimeoutMs};
    std::chrono::milliseconds p2pTimeout_{0};
    std::optional<TransportFactory> transportFactory_;
    std::vector<std::uint8_t> capturePayload_;  // the latest capture packet copied out of the section; only grows
    std::vector<std::uint8_t> captureBlock_;    // that packet sealed
    // Target: whether the agent flags its key frames, whether frames wait for one after a loss,
    // and when the agent was last asked for one.
    bool agentMarksKeyFrames_ = false;
    bool awaitingCaptureKeyFrame_ = false;
    QElapsedTimer captureKeyFrameAsked_;
};

}  // namespace veltrix
