// The PJSIP engine: calls, call events and local DTMF tones.

#include "HVPJSIPEngine.h"

#include "HVDtmfToneGenerator.h"
#include "HVPJSIPUtil.h"
#include "HVSimpleLogger.h"
#include "hvsua_lock.h"

#include <pjsua-lib/pjsua_internal.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

namespace HV {

namespace {

PJSIPEngine* engine()
{
    return PJSIPEngine::instance().get();
}

// Whole seconds since the call was connected; 0 before or when unreadable.
std::function<unsigned int()> durationOf(pjsua_call_id callId)
{
    return [callId]() -> unsigned int {
        pjsua_call_info info;
        if (callId < 0 || callId >= static_cast<int>(pjsua_call_get_max_count()) ||
            pjsua_call_get_info(callId, &info) != PJ_SUCCESS)
            return 0;
        return static_cast<unsigned int>(info.connect_duration.sec);
    };
}

// The call-state key: last_status in the high bits, state in the low three.
constexpr int key(int lastStatus, pjsip_inv_state state)
{
    return lastStatus * 8 + static_cast<int>(state);
}

} // namespace

bool PJSIPEngine::offerRequiresSecureMedia(int callId)
{
    if (!m_isValid || !isCallId(callId))
        return false;
    CallLock lock("offerRequiresSecureMedia", callId);
    const pjmedia_sdp_session* offer = nullptr;
    if (!lock.locked() || !lock.call()->inv || !lock.call()->inv->neg ||
        pjmedia_sdp_neg_get_neg_remote(lock.call()->inv->neg, &offer) != PJ_SUCCESS || !offer)
        return false;
    for (unsigned i = 0; i < offer->media_count; ++i) {
        const pjmedia_sdp_media& media = *offer->media[i];
        const std::string type(media.desc.media.ptr, static_cast<std::size_t>(media.desc.media.slen));
        const std::string transport(media.desc.transport.ptr, static_cast<std::size_t>(media.desc.transport.slen));
        if (type == "audio" && media.desc.port != 0 && transport.find("SAVP") != std::string::npos)
            return true;
    }
    return false;
}

Result<Engine::CallInfo> PJSIPEngine::makeCall(const int& accountId, const Options::Callee& callee)
{
    HV_TRACE_ENTRY(accountId, callee);
    CallInfo info;
    info.accountId = accountId;
    info.callId = -1;
    if (!isAccountId(accountId)) {
        HV_LOG_DEBUG("pjsua_call_make_call: status = " << PJ_EINVAL << ", accountId = " << accountId
                                                       << ", callId = " << info.callId);
        return Result<CallInfo>(pjStatusToStatus(Status::Code::OutgoingCallCreationFailed, PJ_EINVAL));
    }

    pjsua_call_setting setting;
    pjsua_call_setting_default(&setting);
    pj_pool_t* pool = pjsua_pool_create("hv-acc-get-config-pool", 1000, 1000);
    pjsua_acc_config accountConfig;
    pj_status_t st = pjsua_acc_get_config(accountId, pool, &accountConfig);
    pjsua_transport_info transportInfo;
    if (st == PJ_SUCCESS) {
        // A TLS account names no transport in pjsua; its transport is the one
        // it was created on.
        int transportId = accountConfig.transport_id;
        const AccountData* data = m_accounts[static_cast<std::size_t>(accountId)].get();
        if (transportId == PJSUA_INVALID_ID && data)
            transportId = data->transportId;
        st = transportId >= 0 && transportId < static_cast<int>(PJ_ARRAY_SIZE(pjsua_var.tpdata))
                 ? pjsua_transport_get_info(transportId, &transportInfo)
                 : PJ_EINVAL;
    }
    if (st == PJ_SUCCESS) {
        // Without a domain the user names the host.
        const std::string uri =
            makeSipUri(callee.m_domain.empty() ? Sip::Address{std::string(), std::nullopt, callee.m_username}
                                               : Sip::Address{callee.m_username, std::nullopt, callee.m_domain},
                       transportInfo.type_name);
        // The target is also the To address.
        std::string toAddress = nameAddress(uri);
        pj_str_t target = pj_str(toAddress.data());
        pjsua_call_id newCallId = PJSUA_INVALID_ID;
        // pjsua parses the target in a pool that grows with it.
        st = uri.empty() ? PJSIP_EINVALIDURI
                         : pjsua_call_make_call(accountId, &target, &setting, nullptr, nullptr, &newCallId);
        info.callId = newCallId;
        // The call's parties as its dialog holds them, whole (pjsua's call
        // information cuts them short): the account's address and the target.
        if (st == PJ_SUCCESS) {
            info.from = uriOf(PJSIP::toString(accountConfig.id));
            info.to = uri;
        }
    }
    HV_LOG_DEBUG("pjsua_call_make_call: status = " << st << ", accountId = " << accountId
                                                   << ", callId = " << info.callId);
    pj_pool_release(pool);
    if (st != PJ_SUCCESS)
        return Result<CallInfo>(pjStatusToStatus(Status::Code::OutgoingCallCreationFailed, st));
    info.duration = durationOf(info.callId);
    return Result<CallInfo>(info);
}

Status PJSIPEngine::rejectCall(const int& callId, unsigned int reason)
{
    HV_TRACE_ENTRY(callId, reason);
    if (!m_isValid || !isCallId(callId))
        return pjStatusToStatus(Status::Code::Failure, PJ_EINVAL);
    const pj_status_t st = pjsua_call_hangup(callId, reason, nullptr, nullptr);
    if (st != PJ_SUCCESS)
        return pjStatusToStatus(Status::Code::Failure, st);
    onFinishedCall(callId);
    return Status();
}

Status PJSIPEngine::ringCall(const int& callId)
{
    HV_TRACE_ENTRY(callId);
    if (!m_isValid || !isCallId(callId))
        return pjStatusToStatus(Status::Code::Failure, PJ_EINVAL);
    const pj_status_t st = pjsua_call_answer(callId, 180, nullptr, nullptr);
    return pjStatusToStatus(st == PJ_SUCCESS ? Status::Code::Success : Status::Code::Failure, st);
}

Status PJSIPEngine::acceptCall(const int& callId)
{
    HV_TRACE_ENTRY(callId);
    if (!m_isValid || !isCallId(callId))
        return pjStatusToStatus(Status::Code::Failure, PJ_EINVAL);
    pjsua_call_info info;
    pj_status_t st = pjsua_call_get_info(callId, &info);
    if (st != PJ_SUCCESS)
        return pjStatusToStatus(Status::Code::Failure, st);
    if (info.state != PJSIP_INV_STATE_EARLY)
        return Status(Status::Code::Failure);
    st = pjsua_call_answer(callId, 200, nullptr, nullptr);
    return pjStatusToStatus(st == PJ_SUCCESS ? Status::Code::Success : Status::Code::Failure, st);
}

Status PJSIPEngine::hangupCall(const int& callId)
{
    HV_TRACE_ENTRY(callId);
    if (!m_isValid || !isCallId(callId))
        return pjStatusToStatus(Status::Code::Failure, PJ_EINVAL);
    // Code 0 lets pjsua choose by the call's state: BYE for a connected call,
    // CANCEL for an outgoing one still ringing, 603 for an incoming one.
    const pj_status_t st = pjsua_call_hangup(callId, 0, nullptr, nullptr);
    return pjStatusToStatus(st == PJ_SUCCESS ? Status::Code::Success : Status::Code::Failure, st);
}

Status PJSIPEngine::sendDtmf(const int& callId, const std::string& digits)
{
    HV_TRACE_ENTRY(callId, digits);
    if (!m_isValid || !isCallId(callId))
        return pjStatusToStatus(Status::Code::Failure, PJ_EINVAL);
    const pj_str_t text = pj_str(const_cast<char*>(digits.c_str()));
    const pj_status_t st = digits.empty() ? PJ_EINVAL : pjsua_call_dial_dtmf(callId, &text);
    playLocalTones(callId, digits, true);
    return pjStatusToStatus(st == PJ_SUCCESS ? Status::Code::Success : Status::Code::Failure, st);
}

void PJSIPEngine::playLocalTones(int callId, const std::string& digits, bool outgoing)
{
    if (!isCallId(callId))
        return;
    const std::lock_guard<std::mutex> lock(m_toneMutex);
    auto* generators = static_cast<CallToneGenerators*>(pjsua_call_get_user_data(callId));
    if (!generators)
        return;
    (outgoing ? generators->m_outgoing : generators->m_incoming).play(digits.c_str());
}

void PJSIPEngine::updateToneGenerators(const pjsua_call_info& info)
{
    // Generators are made and freed outside m_toneMutex: that takes pjsua's
    // and the conference bridge's locks, while a received digit takes
    // m_toneMutex on a media thread that holds its RTP socket's lock, which
    // pjsua's media teardown (under its own lock) and the bridge's sending
    // wait for.
    if (info.state == PJSIP_INV_STATE_CONFIRMED) {
        {
            const std::lock_guard<std::mutex> lock(m_toneMutex);
            if (pjsua_call_get_user_data(info.id))
                return;
        }
        // Declared before the lock: when another was installed meanwhile,
        // this one is freed after the lock is released.
        auto made = std::make_unique<CallToneGenerators>();
        const std::lock_guard<std::mutex> lock(m_toneMutex);
        if (!pjsua_call_get_user_data(info.id))
            pjsua_call_set_user_data(info.id, made.release());
    } else if (info.state == PJSIP_INV_STATE_DISCONNECTED) {
        CallToneGenerators* generators = nullptr;
        {
            const std::lock_guard<std::mutex> lock(m_toneMutex);
            generators = static_cast<CallToneGenerators*>(pjsua_call_get_user_data(info.id));
            pjsua_call_set_user_data(info.id, nullptr);
        }
        delete generators;
    }
}

void PJSIPEngine::onIncomingCallStateChange(const pjsua_call_info& info)
{
    switch (key(info.last_status, info.state)) {
    case key(180, PJSIP_INV_STATE_EARLY):
    case key(200, PJSIP_INV_STATE_CONNECTING):
        return;
    case key(200, PJSIP_INV_STATE_CONFIRMED):
        HV_LOG_DEBUG("accepted 'in' call: callId = " << info.id);
        onAcceptedCall(info.id);
        return;
    case key(603, PJSIP_INV_STATE_DISCONNECTED):
        HV_LOG_DEBUG("declined by callee 'in' call: callId = " << info.id);
        onDeclinedCall(info.id);
        return;
    default:
        // An incoming call is offered before it has any status to report.
        if (info.state == PJSIP_INV_STATE_INCOMING)
            return;
        HV_LOG_DEBUG("finished 'in' call: callId = " << info.id);
        onFinishedCall(info.id);
    }
}

void PJSIPEngine::onOutcomingCallStateChange(const pjsua_call_info& info)
{
    switch (key(info.last_status, info.state)) {
    case key(180, PJSIP_INV_STATE_EARLY):
    case key(183, PJSIP_INV_STATE_EARLY):
        HV_LOG_DEBUG("ringing 'out' call: callId = " << info.id);
        onRingingCall(info.id);
        return;
    case key(200, PJSIP_INV_STATE_CONNECTING):
        return;
    case key(200, PJSIP_INV_STATE_CONFIRMED):
        HV_LOG_DEBUG("accepted 'out' call: callId = " << info.id);
        onAcceptedCall(info.id);
        return;
    case key(404, PJSIP_INV_STATE_DISCONNECTED):
        HV_LOG_DEBUG("callee not found: callId = " << info.id);
        onCalleeNotFound(info.id);
        return;
    default:
        // pjsua reports a new outgoing call as CALLING before any answer
        // (and again with 100 Trying), and other provisional answers as
        // EARLY: the call has not ended.
        if (info.state == PJSIP_INV_STATE_NULL || info.state == PJSIP_INV_STATE_CALLING ||
            info.state == PJSIP_INV_STATE_EARLY)
            return;
        HV_LOG_DEBUG("finished 'out' call: callId = " << info.id);
        onFinishedCall(info.id);
    }
}

void PJSIPEngine::onActivatedMediaForCall(int callId)
{
    HV_TRACE_ENTRY(callId);
    pjsua_call_info info;
    if (!isCallId(callId) || pjsua_call_get_info(callId, &info) != PJ_SUCCESS || info.conf_slot == PJSUA_INVALID_ID)
        return;
    pjsua_conf_connect(0, info.conf_slot);
    pjsua_conf_connect(info.conf_slot, 0);
}

namespace {

// The port a SIP URI names, else the default of its scheme and transport.
int portOf(const pjsip_sip_uri& uri)
{
    if (uri.port > 0)
        return uri.port;
    const bool secure = PJSIP_URI_SCHEME_IS_SIPS(&uri) || pj_stricmp2(&uri.transport_param, "tls") == 0;
    return secure ? 5061 : 5060;
}

// Whether `contact`, the value of an account's Contact header, names the
// user, host and port of `target`, a request's URI.
bool contactNames(pj_pool_t& pool, std::string contact, const pjsip_sip_uri& target)
{
    static const pj_str_t name = {const_cast<char*>("Contact"), 7};
    if (contact.empty())
        return false;
    const auto* const header =
        static_cast<const pjsip_contact_hdr*>(pjsip_parse_hdr(&pool, &name, contact.data(), contact.size(), nullptr));
    if (!header || header->star || !header->uri)
        return false;
    const auto* const named = static_cast<const pjsip_sip_uri*>(pjsip_uri_get_uri(header->uri));
    if (!PJSIP_URI_SCHEME_IS_SIP(named) && !PJSIP_URI_SCHEME_IS_SIPS(named))
        return false;
    // pjsip keeps a URI's user unescaped and its host as written.
    return pj_strcmp(&named->user, &target.user) == 0 && pj_stricmp(&named->host, &target.host) == 0 &&
           portOf(*named) == portOf(target);
}

// Whether `arrival` is the account's transport `transportId`: its UDP
// transport, or a connection of its listener. pjsua's lock is held.
bool isOwnTransport(int transportId, const pjsip_transport& arrival)
{
    if (transportId < 0 || transportId >= static_cast<int>(PJ_ARRAY_SIZE(pjsua_var.tpdata)))
        return false;
    const void* const own = pjsua_var.tpdata[transportId].data.ptr;
    return own && (own == &arrival || own == arrival.factory);
}

struct PoolRelease {
    void operator()(pj_pool_t* pool) const { pj_pool_release(pool); }
};

} // namespace

pjsua_acc_id PJSIPEngine::accountForIncoming(const pjsip_rx_data& rdata, pjsua_acc_id chosen) const
{
    const pjsip_msg* const message = rdata.msg_info.msg;
    if (!message || message->type != PJSIP_REQUEST_MSG || !message->line.req.uri ||
        (!PJSIP_URI_SCHEME_IS_SIP(message->line.req.uri) && !PJSIP_URI_SCHEME_IS_SIPS(message->line.req.uri)))
        return chosen;
    const auto* const uri = static_cast<const pjsip_sip_uri*>(pjsip_uri_get_uri(message->line.req.uri));
    const std::string user = PJSIP::toString(uri->user);
    if (user.empty())
        return chosen;
    const pjsip_transport* const arrival = rdata.tp_info.transport;
    const pjsip_transport_type_e type =
        arrival ? static_cast<pjsip_transport_type_e>(arrival->key.type) : PJSIP_TRANSPORT_UNSPECIFIED;
    const std::unique_ptr<pj_pool_t, PoolRelease> pool(pjsua_pool_create("hv-incoming", 512, 512));

    // The accounts of the request URI's user, by what decides: the Contact
    // that the registrar routed the request to; the account's own transport,
    // that the request came in on; the user alone.
    static const char* const kBy[] = {"its Contact", "its transport", "its user"};
    std::array<std::vector<pjsua_acc_id>, std::size(kBy)> matches;
    PjsuaLockGuard lock(false);
    for (std::size_t index = 0; index < m_accounts.size(); ++index) {
        const AccountData* const data = m_accounts[index].get();
        const auto id = static_cast<pjsua_acc_id>(index);
        if (!data || !pjsua_acc_is_valid(id))
            continue;
        const pjsua_acc& account = pjsua_var.acc[index];
        if (pool && contactNames(*pool, PJSIP::toString(account.contact), *uri))
            matches[0].push_back(id);
        else if (data->user != user)
            continue;
        else if (arrival && isOwnTransport(data->transportId, *arrival))
            matches[1].push_back(id);
        else
            matches[2].push_back(id);
    }
    for (std::size_t by = 0; by < matches.size(); ++by) {
        const std::vector<pjsua_acc_id>& candidates = matches[by];
        if (candidates.empty())
            continue;
        // Among several, pjsua's pick, else the first on the request's
        // transport type.
        if (std::find(candidates.begin(), candidates.end(), chosen) != candidates.end())
            return chosen;
        const auto onType = std::find_if(candidates.begin(), candidates.end(), [type](pjsua_acc_id id) {
            const pjsip_transport_type_e accountType = pjsua_var.acc[id].tp_type;
            return accountType == PJSIP_TRANSPORT_UNSPECIFIED || accountType == type;
        });
        const pjsua_acc_id found = onType != candidates.end() ? *onType : candidates.front();
        HV_LOG_DEBUG("incoming request for account " << found << " by " << kBy[by] << ", not " << chosen);
        return found;
    }
    return chosen;
}

void onAccountForIncoming(const pjsip_rx_data* rdata, pjsua_acc_id* accountId)
{
    if (PJSIPEngine* const self = engine(); self && rdata && accountId)
        *accountId = self->accountForIncoming(*rdata, *accountId);
}

void onIncomingCall(pjsua_acc_id accountId, pjsua_call_id callId, pjsip_rx_data* rdata)
{
    HV_TRACE_ENTRY_FREE(accountId, callId);
    PJSIPEngine* const self = engine();
    pjsua_call_info info;
    const pj_status_t st = pjsua_call_get_info(callId, &info);
    HV_LOG_DEBUG("get call info status = " << st);
    if (!self || st != PJ_SUCCESS)
        return;
    Engine::CallInfo callInfo;
    callInfo.accountId = accountId;
    callInfo.callId = callId;
    callInfo.duration = durationOf(callId);
    // pjsua keeps the parties in short buffers: the caller and the callee
    // are read whole from the message itself.
    callInfo.from = fromHeaderText(rdata);
    if (callInfo.from.empty())
        callInfo.from = PJSIP::toString(info.remote_info);
    callInfo.to = toHeaderText(rdata);
    if (callInfo.to.empty())
        callInfo.to = PJSIP::toString(info.local_info);
    callInfo.registrarAddress = getRegistrarAddress(rdata);
    self->onIncomingCall(callInfo);
}

void onCallStateChange(pjsua_call_id callId, pjsip_event* /*e*/)
{
    HV_TRACE_ENTRY_FREE(callId);
    PJSIPEngine* const self = engine();
    pjsua_call_info info;
    if (pjsua_call_get_info(callId, &info) != PJ_SUCCESS) {
        HV_LOG_ERROR("Unable to retreive call info: call id " << callId);
        pjsua_call_hangup(callId, 489, nullptr, nullptr);
        return;
    }
    HV_LOG_DEBUG("Call info: " << PJSIP::format(info));
    if (!self)
        return;
    self->updateToneGenerators(info);
    if (info.role == PJSIP_ROLE_UAC)
        self->onOutcomingCallStateChange(info);
    else if (info.role == PJSIP_ROLE_UAS)
        self->onIncomingCallStateChange(info);
}

void onCallMediaStateChange(pjsua_call_id callId)
{
    HV_TRACE_ENTRY_FREE(callId);
    if (PJSIPEngine* const self = engine())
        self->onActivatedMediaForCall(callId);
}

void onDtmfDigit(pjsua_call_id callId, int digit)
{
    HV_TRACE_ENTRY_FREE(callId, digit);
    if (PJSIPEngine* const self = engine())
        self->playLocalTones(callId, std::string(1, static_cast<char>(digit & 0xff)), false);
}

} // namespace HV
