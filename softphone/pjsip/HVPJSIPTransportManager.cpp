/*
 * Creates, shares and closes pjsua SIP transports for accounts. create tries each port of an
 * account's range. When creation fails or pjsua's transport table is full, it falls back to
 * findFirst, which shares a transport of the same kind in that range; TLS accounts try sharing
 * before creating. m_transports maps each transport id to the accounts linked to it through link
 * and unlink. Only linked transports are shared, and close leaves them open. onStateChanged, under
 * pjsua's lock, clears the table slot of a destroyed UDP transport.
 */
#include "HVPJSIPTransportManager.h"

#include "HVCAList.h"
#include "HVSimpleLogger.h"
#include "HVSingleton.h"
#include "hvsua_lock.h"

#include <cstdint>
#include <string>

namespace HV {

namespace {

// pjsua_transport_config with the TLS settings of a new TLS transport: the
// server's certificate is verified against the system's root list.
void applyTlsSettings(pjsua_transport_config& config)
{
    // Static so the path is computed once and the string that pj_str points into outlives every
    // transport config using it.
    static const std::string caList = caFilePath().string();
    config.tls_setting.ca_list_file = pj_str(const_cast<char*>(caList.c_str()));
    config.tls_setting.verify_server = PJ_TRUE;
}

constexpr unsigned kTransportSlots = PJ_ARRAY_SIZE(pjsua_var.tpdata);

// Whether every slot of pjsua's transport table (8, fixed in pjsua; one of
// them the engine's placeholder) is taken.
bool transportTableFull()
{
    pjsua_transport_id ids[kTransportSlots];
    unsigned count = kTransportSlots;
    // A failed enumeration counts as not full, so creation is still tried.
    return pjsua_enum_transports(ids, &count) == PJ_SUCCESS && count >= kTransportSlots;
}

std::string tableFullDetails()
{
    return "all " + std::to_string(kTransportSlots) + " SIP transports are in use, none of them for the account";
}

} // namespace

pjsip_transport_type_e to_pjsip_transport(Options::Transport::Protocol protocol)
{
    // Any other protocol maps to PJSIP_TRANSPORT_UNSPECIFIED, and create then fails each attempt
    // with PJ_EINVAL.
    static const std::map<Options::Transport::Protocol, pjsip_transport_type_e> table{
        {Options::Transport::UDP, PJSIP_TRANSPORT_UDP},
        {Options::Transport::TCP, PJSIP_TRANSPORT_TCP},
        {Options::Transport::TLS, PJSIP_TRANSPORT_TLS}};
    const auto found = table.find(protocol);
    return found == table.end() ? PJSIP_TRANSPORT_UNSPECIFIED : found->second;
}

Result<int> PJSIPTransportManager::create(const Options::Account& options)
{
    HV_TRACE_ENTRY(options);
    // Without a port range, a single attempt is made at port 0.
    std::uint16_t first = 0;
    std::uint16_t count = 1;
    if (options.m_sipPorts) {
        first = options.m_sipPorts->port();
        count = options.m_sipPorts->range();
    }

    pjsua_transport_config config;
    pjsua_transport_config_default(&config);
    config.qos_type = PJ_QOS_TYPE_BEST_EFFORT;
    const bool tls = options.m_protocol == Options::Transport::TLS;
    if (tls) {
        applyTlsSettings(config);
        const int shared = findFirst(options);
        if (shared != -1) {
            HV_LOG_DEBUG("pjsua_transport_create: status = " << 0);
            return shared;
        }
    }

    // With pjsua's table full the account shares a transport of its kind in
    // its range, as after a failed creation, without the creation's error;
    // without one, no port of its range is tried (each try would fail and
    // log).
    if (transportTableFull()) {
        const int shared = findFirst(options);
        if (shared != -1) {
            HV_LOG_INFO("All " << kTransportSlots << " SIP transports are in use: the account shares transport "
                               << shared);
            return shared;
        }
        return Result<int>(Status(Status::Code::TransportNotCreated, tableFullDetails()));
    }

    const pjsip_transport_type_e type = to_pjsip_transport(options.m_protocol);
    pjsua_transport_id id = -1;
    pj_status_t status = PJ_SUCCESS;
    std::uint16_t attempt = 0;
    do {
        // Ports are tried in order: first 5060 with range 3 tries 5060, 5061 and 5062. The loop
        // stops at the first success or at PJ_ETOOMANY.
        config.port = static_cast<unsigned>(first + attempt);
        HV_LOG_DEBUG("pjsua_transport_create: attempt with port " << config.port);
        id = -1;
        status = type == PJSIP_TRANSPORT_UNSPECIFIED ? PJ_EINVAL : pjsua_transport_create(type, &config, &id);
        ++attempt;
        // A table that filled meanwhile takes no port of the range.
    } while (status != PJ_SUCCESS && status != PJ_ETOOMANY && attempt < count);
    HV_LOG_DEBUG("pjsua_transport_create: status = " << status);

    if (status == PJ_SUCCESS)
        return id;
    // After a failed creation, the account shares a linked transport of its kind in its range if
    // one exists.
    const int shared = findFirst(options);
    if (shared != -1)
        return shared;
    return Result<int>(
        Status(Status::Code::TransportNotCreated, status == PJ_ETOOMANY ? tableFullDetails() : std::string()));
}

int PJSIPTransportManager::findFirst(const Options::Account& options) const
{
    HV_TRACE_ENTRY(options);
    const pjsip_transport_type_e type = to_pjsip_transport(options.m_protocol);
    // Without a range, a transport on any port matches.
    unsigned low = 0;
    unsigned high = 65535;
    if (options.m_sipPorts) {
        low = options.m_sipPorts->port();
        high = options.m_sipPorts->lastPort();
    }
    // Only linked transports are searched, in ascending id order, and the first match wins.
    for (const auto& entry : m_transports) {
        pjsua_transport_info info;
        if (pjsua_transport_get_info(entry.first, &info) != PJ_SUCCESS)
            continue;
        const unsigned port = info.local_name.port;
        if (info.type == type && port >= low && port <= high)
            return entry.first;
    }
    return -1;
}

pj_status_t PJSIPTransportManager::close(int transportId)
{
    HV_TRACE_ENTRY(transportId);
    // -1 and transports still linked to an account report success without being closed, so a
    // shared transport stays open until every account has unlinked.
    if (transportId == -1 || m_transports.count(transportId) != 0)
        return PJ_SUCCESS;
    if (transportId < 0 || transportId >= static_cast<int>(PJ_ARRAY_SIZE(pjsua_var.tpdata)))
        return PJ_EINVAL;
    // Not forced (PJ_FALSE), so pjsua closes the transport gracefully.
    return pjsua_transport_close(transportId, PJ_FALSE);
}

void PJSIPTransportManager::link(int transportId, int accountId)
{
    HV_TRACE_ENTRY(transportId, accountId);
    // An id of -1 is never linked, so failed creations leave no entry.
    if (transportId == -1 || accountId == -1)
        return;
    m_transports[transportId].insert(accountId);
}

void PJSIPTransportManager::unlink(int transportId, int accountId)
{
    HV_TRACE_ENTRY(transportId, accountId);
    const auto found = m_transports.find(transportId);
    if (found == m_transports.end())
        return;
    found->second.erase(accountId);
    // Empty entries are removed, so findFirst no longer offers the transport and close can close
    // it.
    if (found->second.empty())
        m_transports.erase(found);
}

void PJSIPTransportManager::onStateChanged(pjsip_transport* transport, pjsip_transport_state state,
                                           const pjsip_transport_state_info* /*info*/)
{
    HV_TRACE_ENTRY(static_cast<void*>(transport), static_cast<int>(state));
    // Only the destruction of UDP transports is handled.
    if (!transport || transport->key.type != PJSIP_TRANSPORT_UDP || state != PJSIP_TP_STATE_DESTROY)
        return;
    PjsuaLockGuard lock(false);
    // If the lock is not obtained, the table is left as it is.
    if (!lock.locked())
        return;
    for (pjsua_transport_data& data : pjsua_var.tpdata) {
        if (data.data.tp == transport) {
            // Clearing the slot's type and pointer stops pjsua's table from referring to the
            // destroyed transport.
            data.type = PJSIP_TRANSPORT_UNSPECIFIED;
            data.data.ptr = nullptr;
            break;
        }
    }
}

void PJSIPTransportManager::clear()
{
    HV_TRACE_ENTRY();
    // Forgets every link without closing any transport.
    m_transports.clear();
}

PJSIPTransportManager* transportManager()
{
    return Util::Singleton<PJSIPTransportManager>::instance().get();
}

} // namespace HV
