// The trace forms of the SIP SDK's records, byte for byte.

#include "HVCounterPathEventLog.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace CPCAPI2;

namespace {

// Streams one record through the operator<< that overload resolution picks for T, into a fresh
// ostringstream, and returns the text. Each case can then compare the exact characters written. A
// record type with no such operator fails to compile rather than fail at run time.
template <typename T>
std::string form(const T& record)
{
    std::ostringstream out;
    out << record;
    return out.str();
}

// Sets only the three fields the device trace writes; any other member keeps its default value.
Media::AudioDeviceInfo device(unsigned id, Media::AudioDeviceType type, const std::string& name)
{
    Media::AudioDeviceInfo info;
    info.id = id;
    info.deviceType = type;
    info.friendlyName = name;
    return info;
}

TEST(CounterPathEventLogTest, EveryRecordInItsForm)
{
    // This record is the base of the password and proxy cases. TLS checks the unsigned cast of the
    // transport (written as 4). The minSipPort of -1 checks that the SIP ports are written as
    // signed numbers, unlike the RTP ports below.
    SipAccount::SipAccountSettings settings;
    settings.userAgent = "Halvo 12.5.4 (1.0 stand-in)";
    settings.sipTransportType = SipAccount::SipAccountTransport_TLS;
    settings.username = "alice";
    settings.domain = "sip.halvo.test";
    settings.password = "s3cr3t";
    settings.keepAliveMode = 1;
    settings.minSipPort = -1;
    settings.maxSipPort = 5070;
    settings.useOutbound = true;
    settings.outboundProxy = "proxy.halvo.test";
    // This copy keeps every field of settings except the two changed below. The cleared password
    // must leave "password=" with nothing after it, not "***".
    SipAccount::SipAccountSettings noPassword = settings;
    noPassword.password.clear();
    // Written without its user information.
    noPassword.outboundProxy = "alice:pw@proxy.halvo.test";

    // A maxRtpPortAudio of -1 goes through the unsigned cast and is expected as 4294967295.
    SipConversationSettings rtp;
    rtp.minRtpPortAudio = 40000;
    rtp.maxRtpPortAudio = -1;

    SipAccount::SipAccountStatusChangedEvent status;
    status.accountStatus = SipAccount::SipAccountStatus_Registered;
    status.reason = 0;
    status.signalingStatusCode = 200;
    // The negative reason shows that reason is written as a plain signed number, -7.
    SipAccount::SipAccountStatusChangedEvent negative = status;
    negative.reason = -7;

    SipConversation::NewConversationEvent incoming;
    incoming.account = 3;
    incoming.conversationType = SipConversation::ConversationType_Incoming;
    incoming.localAddress = "sip:alice@halvo.test";
    // A display name with a quoted string and no password must come through the address hiding
    // unchanged.
    incoming.remoteAddress = "\"Bob\" <sip:bob@halvo.test>";

    SipConversation::ConversationStateChangedEvent state;
    state.conversationState = SipConversation::ConversationState_Connected;
    state.remoteAddress = "sip:bob@halvo.test";
    // A contact with user information but no password is expected unchanged.
    state.contactHeaderField = "<sip:bob@10.0.0.2:5060>";

    SipConversation::ConversationEndedEvent ended;
    ended.conversationState = SipConversation::ConversationState_Ended;
    ended.endReason = SipConversation::ConversationEndReason_UserTerminated;
    ended.sipResponseCode = 603;
    ended.signallingEndEvent = "Reject";
    ended.signallingEndReason = "Decline";

    Media::AudioDeviceListUpdatedEvent devices;
    // The second name contains ", ". It appears in the list text exactly as given, with no
    // quoting.
    devices.deviceInfo = {device(1, Media::AudioDeviceType_Capture, "Mic"),
                          device(2, Media::AudioDeviceType_Playback, "Speakers, front")};

    Media::AudioCodecInfo codec;
    codec.id = 4;
    codec.codecName = "PCMA";
    codec.enabled = true;
    codec.priority = 600;
    Media::AudioCodecListUpdatedEvent codecs;
    // The brace form fills the members in declaration order. The expected text "id=5,
    // codecName=GSM, enabled=0, priority=0" shows that order to be codecName, id, enabled,
    // priority.
    codecs.codecInfo = {codec, Media::AudioCodecInfo{"GSM", 5, false, 0}};

    Media::AudioDeviceVolumeEvent volume;
    volume.micMuted = true;
    volume.speakerMuted = false;
    volume.micVolumeLevel = 50;
    volume.speakerVolumeLevel = 70;

    Media::GainSettings gain;
    gain.rxConfig.mode = Media::GainMode_Adaptive;
    // -2 is not one of the named gain modes and is expected to be written as the signed number -2.
    gain.txConfig.mode = -2;

    CallQuality::CallQualityReporterConfig reporter;
    reporter.accountId = 3;
    reporter.reportingServiceSipUri = "sip:collector@halvo.test";
    reporter.reportingIntervalSeconds = 20;
    // A bool set to true is expected as "ignoreFailures=1", since the stream has no boolalpha.
    reporter.ignoreFailures = true;

    // A proxy's or an address's password is not written, however it is spelt.
    auto secretProxy = settings;
    // The password contains a double quote. The whole "px:Pw\"x@" prefix must still vanish,
    // leaving "proxy.halvo.test".
    secretProxy.outboundProxy = "px:Pw\"x@proxy.halvo.test";
    auto secretAddresses = state;
    // The password contains a quote and a space. The user part "bob:Pw\" x@" is dropped while the
    // display name is kept, giving "\"Bob\" <sip:halvo.test>".
    secretAddresses.remoteAddress = "\"Bob\" <sip:bob:Pw\" x@halvo.test>";
    secretAddresses.contactHeaderField = "<sip:bob:Pw@10.0.0.2:5060>";

    // Each row pairs the text actually produced with the text expected. All forms are computed
    // while the array is built, before any comparison runs.
    const struct {
        std::string written;
        std::string expected;
    } cases[] = {
        {form(secretProxy),
         "userAgent=Halvo 12.5.4 (1.0 stand-in), sipTransportType=4, username=alice, domain=sip.halvo.test, "
         "password=***, keepAliveMode=1, minSipPort=-1, maxSipPort=5070, useOutbound=1, "
         "outboundProxy=proxy.halvo.test"},
        {form(secretAddresses),
         "conversationState=1040, remoteAddress=\"Bob\" <sip:halvo.test>, contactHeaderField=<sip:10.0.0.2:5060>"},
        {form(settings),
         "userAgent=Halvo 12.5.4 (1.0 stand-in), sipTransportType=4, username=alice, domain=sip.halvo.test, "
         "password=***, keepAliveMode=1, minSipPort=-1, maxSipPort=5070, useOutbound=1, "
         "outboundProxy=proxy.halvo.test"},
        {form(noPassword),
         "userAgent=Halvo 12.5.4 (1.0 stand-in), sipTransportType=4, username=alice, domain=sip.halvo.test, "
         "password=, keepAliveMode=1, minSipPort=-1, maxSipPort=5070, useOutbound=1, "
         "outboundProxy=proxy.halvo.test"},
        {form(rtp), "minRtpPortAudio=40000, maxRtpPortAudio=4294967295"},
        {form(status), "accountStatus=1, reason=0, signalingStatusCode=200"},
        {form(negative), "accountStatus=1, reason=-7, signalingStatusCode=200"},
        {form(SipAccount::ErrorEvent{"abc"}), "errorText='abc'"},
        {form(PhoneErrorEvent{"abc"}), "errorText=abc"},
        {form(incoming),
         "account=3, conversationType=1200, localAddress=sip:alice@halvo.test, "
         "remoteAddress=\"Bob\" <sip:bob@halvo.test>"},
        {form(state),
         "conversationState=1040, remoteAddress=sip:bob@halvo.test, contactHeaderField=<sip:bob@10.0.0.2:5060>"},
        {form(ended),
         "conversationState=1050, endReason=1110, sipResponseCode=603, signallingEndEvent=Reject, "
         "signallingEndReason=Decline"},
        {form(devices.deviceInfo[0]), "id=1, deviceType=1, friendlyName=Mic"},
        {form(devices),
         "deviceInfo=[id=1, deviceType=1, friendlyName=Mic, id=2, deviceType=2, friendlyName=Speakers, front]"},
        {form(Media::AudioDeviceListUpdatedEvent{}), "deviceInfo=[]"},
        {form(codec), "id=4, codecName=PCMA, enabled=1, priority=600"},
        {form(codecs),
         "codecInfo=[id=4, codecName=PCMA, enabled=1, priority=600, id=5, codecName=GSM, enabled=0, priority=0]"},
        {form(Media::AudioCodecListUpdatedEvent{}), "codecInfo=[]"},
        {form(volume), "micMuted=1, speakerMuted=0, micVolumeLevel=50, speakerVolumeLevel70"},
        {form(gain), "rxConfig.mode=1, txConfig.mode=-2"},
        {form(reporter),
         "accountId=3, reportingServiceSipUri=sip:collector@halvo.test, reportingIntervalSeconds=20, "
         "ignoreFailures=1"},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so one mismatch does not hide the rows after it.
    for (const auto& c : cases)
        EXPECT_EQ(c.written, c.expected);
}

} // namespace
