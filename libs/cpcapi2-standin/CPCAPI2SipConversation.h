/*
 * Declares SIP calls, called conversations here, for accounts created through SipAccountManager. A
 * SipConversationManager reached from a Phone takes one handler and one set of default settings
 * per account. Conversations then appear as handles in that handler's events. The manager
 * acknowledges, accepts, rejects or ends them, configures their media or sends DTMF on them, each
 * by handle. The manager's destructor is protected, so callers never delete it.
 */
#pragma once

#include "CPCAPI2Phone.h"
#include "CPCAPI2SipAccount.h"
#include "CPCAPI2Types.h"

namespace CPCAPI2 {
namespace SipConversation {

using SipConversationHandle = unsigned int;

// The type values start at 1200, the states at 1000 and the end reasons at 1100, so no number is
// shared by two of these enums.
enum ConversationType { ConversationType_Incoming = 1200, ConversationType_Outgoing = 1201 };

enum ConversationState {
    ConversationState_None = 1000,
    ConversationState_LocalOriginated = 1010,
    ConversationState_RemoteRinging = 1020,
    ConversationState_LocalRinging = 1030,
    ConversationState_Connected = 1040,
    ConversationState_Ended = 1050,
};

enum ConversationEndReason {
    ConversationEndReason_Unknown = 1100,
    ConversationEndReason_UserTerminated = 1110,
    ConversationEndReason_ServerError = 1120,
};

enum MediaType { MediaType_Audio = 1, MediaType_Video = 2 };
enum MediaDirection { MediaDirection_SendReceive = 1, MediaDirection_SendOnly = 2, MediaDirection_ReceiveOnly = 3 };
enum MediaEncryptionMode { MediaEncryptionMode_Unencrypted = 1, MediaEncryptionMode_SRTP = 2 };

// By default media is unencrypted, secure media is not required, and no crypto suites are listed;
// suites are held as plain ints.
struct MediaEncryptionOptions {
    MediaEncryptionMode mediaEncryptionMode = MediaEncryptionMode_Unencrypted;
    // The offer requires secure media.
    bool secureMediaRequired = false;
    cpc::vector<int> mediaCryptoSuites;
};

// Describes one media stream. NewConversationEvent and ConversationMediaChangeRequestEvent carry a
// list of these for the remote side, and configureMedia takes a single one.
struct MediaInfo {
    MediaType mediaType = MediaType_Audio;
    MediaDirection mediaDirection = MediaDirection_SendReceive;
    MediaEncryptionOptions mediaEncryptionOptions;
};

// Set per account through setDefaultSettings; both audio RTP port bounds default to 0.
struct SipConversationSettings {
    int minRtpPortAudio = 0;
    int maxRtpPortAudio = 0;
};

// account is the SipAccountManager handle of the account the conversation belongs to;
// conversationType defaults to Incoming.
struct NewConversationEvent {
    SipAccount::SipAccountHandle account = 0;
    ConversationType conversationType = ConversationType_Incoming;
    cpc::string localAddress;
    cpc::string remoteAddress;
    // Lists the offered streams, each with its direction and encryption options.
    cpc::vector<MediaInfo> remoteMediaInfo;
    // The transport address ("host:port") the offer came from.
    cpc::string sourceAddress;
};

// Defaults mark the conversation Ended with reason Unknown, SIP code 0 and empty end texts.
struct ConversationEndedEvent {
    ConversationState conversationState = ConversationState_Ended;
    ConversationEndReason endReason = ConversationEndReason_Unknown;
    unsigned int sipResponseCode = 0;
    cpc::string signallingEndEvent;
    cpc::string signallingEndReason;
};

// The state starts at None, and the remote address and contact header field start empty.
struct ConversationStateChangedEvent {
    ConversationState conversationState = ConversationState_None;
    cpc::string remoteAddress;
    cpc::string contactHeaderField;
};

struct ConversationMediaChangeRequestEvent {
    cpc::vector<MediaInfo> remoteMediaInfo;
};

// The events of this interface the engine does not use.
struct ConversationNoticeEvent {
    cpc::string text;
};

// Events of the conversations of one account; called only inside
// processEvents. The operations the engine does not use answer 0.
class SipConversationHandler {
public:
    virtual ~SipConversationHandler() = default;
    // Only this method, onConversationEnded, onConversationStateChanged and
    // onConversationMediaChangeRequest are pure. Every other callback takes a
    // ConversationNoticeEvent and answers 0 unless overridden.
    virtual int onNewConversation(SipConversationHandle conversation, const NewConversationEvent& event) = 0;
    virtual int onConversationEnded(SipConversationHandle conversation, const ConversationEndedEvent& event) = 0;
    virtual int onTransferRequest(SipConversationHandle, const ConversationNoticeEvent&) { return 0; }
    virtual int onRedirectRequest(SipConversationHandle, const ConversationNoticeEvent&) { return 0; }
    virtual int onTargetChangeRequest(SipConversationHandle, const ConversationNoticeEvent&) { return 0; }
    virtual int onHangupRequest(SipConversationHandle, const ConversationNoticeEvent&) { return 0; }
    virtual int onTransferProgress(SipConversationHandle, const ConversationNoticeEvent&) { return 0; }
    virtual int onInfoReceived(SipConversationHandle, const ConversationNoticeEvent&) { return 0; }
    virtual int onMessageReceived(SipConversationHandle, const ConversationNoticeEvent&) { return 0; }
    virtual int onDtmfReceived(SipConversationHandle, const ConversationNoticeEvent&) { return 0; }
    virtual int onConversationStateChanged(SipConversationHandle conversation,
                                           const ConversationStateChangedEvent& event) = 0;
    virtual int onConversationMediaChangeRequest(SipConversationHandle conversation,
                                                 const ConversationMediaChangeRequestEvent& event) = 0;
    virtual int onMediaChangeResult(SipConversationHandle, const ConversationNoticeEvent&) { return 0; }
    virtual int onStatisticsUpdated(SipConversationHandle, const ConversationNoticeEvent&) { return 0; }
    virtual int onRecordingStateChanged(SipConversationHandle, const ConversationNoticeEvent&) { return 0; }
    virtual int onConversationError(SipConversationHandle, const ConversationNoticeEvent&) { return 0; }
};

// Int results: 0 on success.
class SipConversationManager {
public:
    static SipConversationManager* getInterface(Phone* phone);

    // The handler and the default settings are set per account, not per conversation. Conversation
    // handles for the other calls of this manager come from this handler's events.
    virtual int setHandler(SipAccount::SipAccountHandle account, SipConversationHandler* handler) = 0;
    virtual int setDefaultSettings(SipAccount::SipAccountHandle account, const SipConversationSettings& settings) = 0;
    // Sends 180 Ringing.
    virtual int acknowledgeIncoming(SipConversationHandle conversation) = 0;
    virtual int configureMedia(SipConversationHandle conversation, const MediaInfo& media) = 0;
    virtual int accept(SipConversationHandle conversation) = 0;
    virtual int reject(SipConversationHandle conversation, unsigned int reason) = 0;
    virtual int end(SipConversationHandle conversation) = 0;
    // code 0 to 15: the digits, * (10), # (11), A to D (12 to 15).
    virtual int sendDtmf(SipConversationHandle conversation, unsigned int code, bool outOfBand) = 0;

protected:
    virtual ~SipConversationManager() = default;
};

} // namespace SipConversation

// The record is used under this name as well.
using SipConversation::SipConversationSettings;

} // namespace CPCAPI2
