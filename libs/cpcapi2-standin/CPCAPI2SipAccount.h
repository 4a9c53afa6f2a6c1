/*
 * Declares SIP account management. A SipAccountManager reached from a Phone creates accounts as
 * unsigned handles, takes settings for each, and enables or disables their registration. Progress
 * arrives as status events to the SipAccountHandler set for each account. Status and transport
 * enumerators start at 1, so a zero value matches none of them. The manager's destructor is
 * protected, so callers never delete it.
 */
#pragma once

#include "CPCAPI2Phone.h"
#include "CPCAPI2Types.h"

namespace CPCAPI2 {
namespace SipAccount {

using SipAccountHandle = unsigned int;

enum SipAccountTransportType {
    SipAccountTransport_Auto = 1,
    SipAccountTransport_UDP = 2,
    SipAccountTransport_TCP = 3,
    SipAccountTransport_TLS = 4,
};

enum SipAccountStatus {
    SipAccountStatus_Registered = 1,
    SipAccountStatus_Registering = 2,
    SipAccountStatus_Unregistered = 3,
    SipAccountStatus_Refreshing = 4,
    SipAccountStatus_Unregistering = 5,
    SipAccountStatus_WaitingToRegister = 6,
};

struct SipResponseType {
    cpc::string method;
    int responseCode = 0;
};

// Defaults: register and publish every 3600 seconds, keep alive every 30 seconds on TCP and every
// 120 on UDP, cap retries at 40 seconds, use a retry delay of -1, and use SIP ports 0 to 0.
struct SipAccountSettings {
    cpc::string username;
    cpc::string password;
    cpc::string domain;
    cpc::string userAgent;
    cpc::string outboundProxy;
    int registrationIntervalSeconds = 3600;
    int publicationIntervalSeconds = 3600;
    int minimumRegistrationIntervalSeconds = 5;
    int tcpKeepAliveSeconds = 30;
    int udpKeepAliveSeconds = 120;
    int maximumRetryIntervalSeconds = 40;
    cpc::string nameServerSelection = "none";
    int registrationRetryDelaySeconds = -1;
    bool ignoreCertVerification = true;
    SipAccountTransportType sipTransportType = SipAccountTransport_Auto;
    int keepAliveMode = 0;
    int minSipPort = 0;
    int maxSipPort = 0;
    bool useOutbound = false;
    // By default this lists a REGISTER answered with 500, 503, 504, 407 or 408. Assigning a new
    // vector replaces all five, so a caller adding a code must list the others again to keep them.
    cpc::vector<SipResponseType> reRegisterOnResponseTypes = {
        {"REGISTER", 500}, {"REGISTER", 503}, {"REGISTER", 504}, {"REGISTER", 407}, {"REGISTER", 408}};
    int registrationMode = 1;
};

struct SipAccountStatusChangedEvent {
    SipAccountStatus accountStatus = SipAccountStatus_Unregistered;
    int reason = 0;
    unsigned int signalingStatusCode = 0;
    cpc::string signalingResponseText;
    // Registered: the transport address ("host:port") the registrar's answer
    // came from, the account's registrar or its outbound proxy.
    cpc::string registrarAddress;
};

struct ErrorEvent {
    cpc::string errorText;
};

struct LicensingErrorEvent {
    cpc::string errorText;
};

// Events of one account; called only inside processEvents.
class SipAccountHandler {
public:
    virtual ~SipAccountHandler() = default;
    // Both this and onError are pure; onLicensingError answers 0 unless overridden.
    virtual int onAccountStatusChanged(SipAccountHandle account, const SipAccountStatusChangedEvent& event) = 0;
    virtual int onError(SipAccountHandle account, const ErrorEvent& event) = 0;
    virtual int onLicensingError(SipAccountHandle, const LicensingErrorEvent&) { return 0; }
};

// Int results: 0 on success.
class SipAccountManager {
public:
    static SipAccountManager* getInterface(Phone* phone);

    // The returned handle is the key that every other call of this manager takes for the account.
    virtual SipAccountHandle create() = 0;
    virtual int configureSettings(SipAccountHandle account, const SipAccountSettings& settings) = 0;
    virtual int applySettings(SipAccountHandle account) = 0;
    virtual int setHandler(SipAccountHandle account, SipAccountHandler* handler) = 0;
    // Registration starts; its outcome comes as status events.
    virtual int enable(SipAccountHandle account) = 0;
    // Deregistration starts; it ends with the status Unregistered.
    virtual int disable(SipAccountHandle account, bool force) = 0;
    virtual int destroy(SipAccountHandle account) = 0;
    virtual int processEvents(int timeoutMs) = 0;

protected:
    virtual ~SipAccountManager() = default;
};

} // namespace SipAccount
} // namespace CPCAPI2
