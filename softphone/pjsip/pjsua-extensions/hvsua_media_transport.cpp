/*
 * Chooses RTP/RTCP port pairs inside an account's configured range, skipping ports that the
 * system's UDP or TCP tables report in use. It also supplies the pjsua callback that replaces the
 * transport pjsua made for a call when that transport's port is outside the range or held by
 * another process. hvsua_media_transport_install registers the callback. When a replacement is
 * needed, the callback gets a bound pair from hvsua_create_rtp_rtcp_sock and attaches a UDP
 * transport to it. If the original carried SRTP info, it also wraps the pair in an SRTP adapter,
 * then closes the original. Public addresses come from STUN for IPv4 accounts using it, else the
 * configured public address, else the bound or host address.
 */
#include "hvsua_media_transport.h"

#include "hvsua_log.h"
#include "nethlpapi.h"

#include <pjlib-util/stun_simple.h>
#include <pjmedia/transport_srtp.h>
#include <pjmedia/transport_udp.h>
#include <pjsua-lib/pjsua_internal.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

const char* const kSender = "hvmedtrsp";

// The default width of 2 covers a single RTP/RTCP pair.
struct PortRange {
    unsigned first = 0;
    unsigned width = 2;
};

// An account without RTP ports of its own keeps pjsua's defaults (a port and
// no range): its media ports are left to pjsua.
PortRange rangeOf(const pjsua_transport_config& config)
{
    PortRange range;
    // A zero port_range gives first 0, which callers take as no range. For port 4000 with
    // port_range 10, first is 4000 and width 10.
    range.first = config.port_range == 0 ? 0 : config.port & 0xFFFF;
    range.width = config.port_range & 0xFFFF;
    // Widths under 2 are raised so that at least one pair is tried.
    if (range.width < 2)
        range.width = 2;
    return range;
}

int familyOf(pjsua_acc_id accountId)
{
    // Any IPv6 media setting other than disabled selects IPv6 sockets.
    return pjsua_var.acc[accountId].cfg.ipv6_media_use != PJSUA_IPV6_DISABLED ? pj_AF_INET6() : pj_AF_INET();
}

// A port is in use when the UDP table says so or, failing that, the TCP table.
pj_status_t isPortUsed(int family, unsigned port, bool excludeOwnProcess, bool& used)
{
    used = false;
    // TCP is consulted only when the UDP check succeeded and found the port free.
    pj_status_t status = nethlpapi_is_udp_port_used(family, static_cast<pj_uint16_t>(port), &used, excludeOwnProcess);
    if (status == PJ_SUCCESS && !used)
        status = nethlpapi_is_tcp_port_used(family, static_cast<pj_uint16_t>(port), &used, excludeOwnProcess);
    return status;
}

void logAddresses(const pj_sockaddr& rtp, const pj_sockaddr& rtcp)
{
    char text[PJ_INET6_ADDRSTRLEN + 10];
    HVSUA_LOG(kSender, HVSUA_LOG_DEBUG, "RTP socket reachable at %s", pj_sockaddr_print(&rtp, text, sizeof text, 3));
    HVSUA_LOG(kSender, HVSUA_LOG_DEBUG, "RTCP socket reachable at %s", pj_sockaddr_print(&rtcp, text, sizeof text, 3));
}

void closeSocket(pj_sock_t& socket)
{
    if (socket != PJ_INVALID_SOCKET) {
        pj_sock_close(socket);
        socket = PJ_INVALID_SOCKET;
    }
}

pj_status_t openSocket(int family, const pj_sockaddr& bound, unsigned port, const pjsua_transport_config& config,
                       const char* what, pj_sock_t& socket, bool& bindFailed)
{
    bindFailed = false;
    pj_status_t status = pj_sock_socket(family, pj_SOCK_DGRAM(), 0, &socket);
    if (status != PJ_SUCCESS) {
        socket = PJ_INVALID_SOCKET;
        HVSUA_LOG(kSender, HVSUA_LOG_ERROR, "socket() error");
        return status;
    }
    // QoS is applied before bind.
    pj_sock_apply_qos2(socket, config.qos_type, &config.qos_params, 2, kSender, what);
    pj_sockaddr address;
    pj_sockaddr_cp(&address, &bound);
    pj_sockaddr_set_port(&address, static_cast<pj_uint16_t>(port));
    // bindFailed tells the caller the port was refused and the next pair may be tried, unlike a
    // failure to create the socket.
    status = pj_sock_bind(socket, &address, pj_sockaddr_get_len(&address));
    if (status != PJ_SUCCESS) {
        closeSocket(socket);
        bindFailed = true;
    }
    return status;
}

bool usesStun(pjsua_acc_id accountId, int family)
{
    // STUN is used only for IPv4 media.
    return family == pj_AF_INET() && pjsua_media_acc_is_using_stun(accountId);
}

// Public addresses of a bound pair.
pj_status_t publicAddresses(pjsua_acc_id accountId, int family, const pjsua_transport_config& config,
                            pj_sockaddr& bound, unsigned port, pj_sock_t sockets[2], pj_sockaddr addresses[2])
{
    // Needs a resolved STUN server. Both sockets are queried in one request, and mapped ports that
    // are not adjacent are only logged.
    if (usesStun(accountId, family) && pjsua_var.stun_srv.addr.sa_family != 0) {
        char server[PJ_INET6_ADDRSTRLEN];
        pj_inet_ntop(pj_AF_INET(), &pjsua_var.stun_srv.ipv4.sin_addr, server, sizeof server);
        pjstun_setting setting;
        pj_bzero(&setting, sizeof setting);
        setting.use_stun2 = pjsua_var.ua_cfg.stun_map_use_stun2;
        setting.af = pj_AF_INET();
        setting.srv1 = setting.srv2 = pj_str(server);
        setting.port1 = setting.port2 = pj_sockaddr_get_port(&pjsua_var.stun_srv);
        pj_sockaddr_in mapped[2];
        const pj_status_t status = pjstun_get_mapped_addr2(&pjsua_var.cp.factory, &setting, 2, sockets, mapped);
        if (status != PJ_SUCCESS) {
            HVSUA_LOG(kSender, HVSUA_LOG_ERROR, "STUN resolve error");
            return status;
        }
        pj_sockaddr_cp(&addresses[0], &mapped[0]);
        pj_sockaddr_cp(&addresses[1], &mapped[1]);
        const unsigned rtpPort = pj_sockaddr_get_port(&addresses[0]);
        const unsigned rtcpPort = pj_sockaddr_get_port(&addresses[1]);
        if (rtcpPort != rtpPort + 1)
            HVSUA_LOG(kSender, HVSUA_LOG_DEBUG, "Note: STUN mapped RTCP port %d is not adjacent to RTP port %d",
                      rtcpPort, rtpPort);
        return PJ_SUCCESS;
    }
    // A configured public address gets the local ports, port and port + 1.
    if (config.public_addr.slen > 0) {
        pj_status_t status =
            pj_sockaddr_init(family, &addresses[0], &config.public_addr, static_cast<pj_uint16_t>(port));
        if (status == PJ_SUCCESS)
            status = pj_sockaddr_init(family, &addresses[1], &config.public_addr, static_cast<pj_uint16_t>(port + 1));
        return status;
    }
    // When bound to the any-address, the host IP is written into the caller's bound address and
    // used for both entries.
    if (!pj_sockaddr_has_addr(&bound)) {
        pj_sockaddr host;
        const pj_status_t status = pj_gethostip(family, &host);
        if (status != PJ_SUCCESS)
            return status;
        pj_sockaddr_copy_addr(&bound, &host);
    }
    pj_sockaddr_cp(&addresses[0], &bound);
    pj_sockaddr_set_port(&addresses[0], static_cast<pj_uint16_t>(port));
    pj_sockaddr_cp(&addresses[1], &bound);
    pj_sockaddr_set_port(&addresses[1], static_cast<pj_uint16_t>(port + 1));
    return PJ_SUCCESS;
}

bool validAccount(int accountId)
{
    // Bounded by the account array size and by the slot's valid flag.
    return accountId >= 0 && accountId < static_cast<int>(PJ_ARRAY_SIZE(pjsua_var.acc)) &&
           pjsua_var.acc[accountId].valid;
}

} // namespace

pj_status_t hvsua_create_rtp_rtcp_sock(int accountId, const pjsua_transport_config* rtpConfig,
                                       pjmedia_sock_info* socketInfo)
{
    if (!rtpConfig || !socketInfo || !validAccount(accountId))
        return PJ_EINVAL;
    const pjsua_transport_config& config = *rtpConfig;
    const PortRange range = rangeOf(config);
    // Without a configured range, no ports are chosen here.
    if (range.first == 0) {
        HVSUA_LOG(kSender, HVSUA_LOG_DEBUG, "Media port for account:%d is not configured", accountId);
        return PJ_EINVAL;
    }
    const int family = familyOf(accountId);
    pj_status_t status = PJ_SUCCESS;
    if (usesStun(accountId, family)) {
        // The STUN server is resolved before any socket is opened; failure ends the call.
        status = resolve_stun_server(PJ_TRUE, PJ_FALSE, 0);
        if (status != PJ_SUCCESS) {
            HVSUA_LOG(kSender, HVSUA_LOG_ERROR, "Error resolving STUN server");
            return status;
        }
    }
    pj_sockaddr bound;
    pj_sockaddr_init(family, &bound, nullptr, 0);
    if (config.bound_addr.slen > 0) {
        status = pj_sockaddr_set_str_addr(family, &bound, &config.bound_addr);
        if (status != PJ_SUCCESS) {
            HVSUA_LOG(kSender, HVSUA_LOG_ERROR, "Unable to resolve transport bind address");
            return status;
        }
    }

    pj_status_t lastBindFailure = PJ_SUCCESS;
    // Steps by 2 from first and stops when the RTCP port would pass 65535. For first 4000 and
    // width 10 it tries 4000, 4002 through 4008. For width 5 it tries 4000, 4002 and 4004.
    for (unsigned port = range.first; port < range.first + range.width && port + 1 <= 0xFFFF; port += 2) {
        HVSUA_LOG(kSender, HVSUA_LOG_DEBUG, "Checking RTP RTCP ports:%d,%d ...", port, port + 1);
        bool used = false;
        // excludeOwnProcess is false here, so this process's own sockets also count as in use.
        status = isPortUsed(family, port, false, used);
        if (status != PJ_SUCCESS) {
            HVSUA_LOG(kSender, HVSUA_LOG_ERROR, "Failed to check RTP port");
            return status;
        }
        if (used) {
            HVSUA_LOG(kSender, HVSUA_LOG_DEBUG, "RTP port %d is in use", port);
            continue;
        }
        status = isPortUsed(family, port + 1, false, used);
        if (status != PJ_SUCCESS) {
            HVSUA_LOG(kSender, HVSUA_LOG_ERROR, "Failed to check RTCP port");
            return status;
        }
        if (used) {
            HVSUA_LOG(kSender, HVSUA_LOG_DEBUG, "RTCP port %d is in use", port + 1);
            continue;
        }

        pj_sock_t sockets[2] = {PJ_INVALID_SOCKET, PJ_INVALID_SOCKET};
        bool bindFailed = false;
        status = openSocket(family, bound, port, config, "RTP socket", sockets[0], bindFailed);
        // A failure to create the socket aborts the search, while a bind failure is recorded and
        // the next pair is tried.
        if (status != PJ_SUCCESS) {
            if (!bindFailed)
                return status;
            lastBindFailure = status;
            continue;
        }
        status = openSocket(family, bound, port + 1, config, "RTCP socket", sockets[1], bindFailed);
        if (status != PJ_SUCCESS) {
            closeSocket(sockets[0]);
            if (!bindFailed)
                return status;
            lastBindFailure = status;
            continue;
        }
        pj_sockaddr addresses[2];
        status = publicAddresses(accountId, family, config, bound, port, sockets, addresses);
        // An address failure, including STUN, ends the search and closes both sockets.
        if (status != PJ_SUCCESS) {
            closeSocket(sockets[0]);
            closeSocket(sockets[1]);
            return status;
        }
        pj_bzero(socketInfo, sizeof *socketInfo);
        socketInfo->rtp_sock = sockets[0];
        pj_sockaddr_cp(&socketInfo->rtp_addr_name, &addresses[0]);
        socketInfo->rtcp_sock = sockets[1];
        pj_sockaddr_cp(&socketInfo->rtcp_addr_name, &addresses[1]);
        logAddresses(addresses[0], addresses[1]);
        return PJ_SUCCESS;
    }
    HVSUA_LOG(kSender, HVSUA_LOG_ERROR, "Unable to find appropriate RTP/RTCP ports combination");
    // Returns the last bind error if any bind failed. Otherwise, when every pair was in use or the
    // range was empty, it returns EADDRINUSE.
    return lastBindFailure != PJ_SUCCESS ? lastBindFailure : PJ_STATUS_FROM_OS(EADDRINUSE);
}

pjmedia_transport* hvsua_on_create_media_transport(pjsua_call_id callId, unsigned mediaIndex,
                                                   pjmedia_transport* baseTransport, unsigned)
{
    // Every early exit hands back pjsua's own transport unchanged.
    if (!baseTransport || callId < 0 || callId >= static_cast<int>(pjsua_var.ua_cfg.max_calls))
        return baseTransport;
    pjsua_call& call = pjsua_var.calls[callId];
    const pjsua_acc_id accountId = call.acc_id;
    if (!validAccount(accountId))
        return baseTransport;
    const pjsua_transport_config& config = pjsua_var.acc[accountId].cfg.rtp_cfg;
    const PortRange range = rangeOf(config);
    if (range.first == 0)
        return baseTransport;

    pjmedia_transport_info info;
    pjmedia_transport_info_init(&info);
    pjmedia_transport_get_info(baseTransport, &info);
    const unsigned rtpPort = pj_sockaddr_get_port(&info.sock_info.rtp_addr_name);
    const int family = familyOf(accountId);

    // pjsua's transport is kept only when its port lies in range and neither port is used by
    // another process. A port outside the range always leads to replacement.
    if (rtpPort >= range.first && rtpPort < range.first + range.width) {
        HVSUA_LOG(kSender, HVSUA_LOG_DEBUG, "Checking RTP RTCP ports:%d,%d ...", rtpPort, rtpPort + 1);
        bool held = false;
        for (unsigned port : {rtpPort, rtpPort + 1}) {
            bool used = false;
            const pj_status_t status = isPortUsed(family, port, true, used);
            if (status != PJ_SUCCESS)
                HVSUA_LOG(kSender, HVSUA_LOG_ERROR, "Failed to check port %d;Status:%d", port, status);
            // A failed check is logged and counted as not held.
            held = held || (status == PJ_SUCCESS && used);
        }
        if (!held) {
            logAddresses(info.sock_info.rtp_addr_name, info.sock_info.rtcp_addr_name);
            return baseTransport;
        }
    }

    pjmedia_sock_info socketInfo;
    // On failure, pjsua's transport is returned still open.
    if (hvsua_create_rtp_rtcp_sock(accountId, &config, &socketInfo) != PJ_SUCCESS) {
        HVSUA_LOG(kSender, HVSUA_LOG_ERROR, "Unable to create RTP/RTCP socket");
        return baseTransport;
    }
    pjmedia_transport* udp = nullptr;
    // If attaching fails, no transport owns the sockets, so they are closed here.
    if (pjmedia_transport_udp_attach(pjsua_var.med_endpt, nullptr, &socketInfo, 0, &udp) != PJ_SUCCESS) {
        pj_sock_close(socketInfo.rtp_sock);
        pj_sock_close(socketInfo.rtcp_sock);
        HVSUA_LOG(kSender, HVSUA_LOG_ERROR, "Unable to create media transport");
        return baseTransport;
    }
    pjmedia_transport* transport = udp;
    if (const void* specific = pjmedia_transport_info_get_spc_info(&info, PJMEDIA_TRANSPORT_TYPE_SRTP)) {
        // pjmedia keeps it in a byte buffer that is not aligned for the record.
        pjmedia_srtp_info srtpInfo;
        std::memcpy(&srtpInfo, specific, sizeof srtpInfo);
        pjmedia_srtp_setting settings;
        pjmedia_srtp_setting_default(&settings);
        // Closing the SRTP adapter also closes the UDP transport under it.
        settings.close_member_tp = PJ_TRUE;
        // Takes the larger of the local and peer usage, so mandatory on either side wins over
        // optional.
        settings.use = srtpInfo.use > srtpInfo.peer_use ? srtpInfo.use : srtpInfo.peer_use;
        pjmedia_transport* srtp = nullptr;
        if (pjmedia_transport_srtp_create(pjsua_var.med_endpt, udp, &settings, &srtp) != PJ_SUCCESS) {
            pjmedia_transport_close(udp);
            HVSUA_LOG(kSender, HVSUA_LOG_ERROR, "Unable to create SRTP media transport adapter");
            return baseTransport;
        }
        HVSUA_LOG(kSender, HVSUA_LOG_DEBUG, "SRTP usage:%d", static_cast<int>(settings.use));
        transport = srtp;
    }
    // pjsua keeps its own transport as the call's original one: point it at
    // ours before that one is destroyed.
    if (mediaIndex < PJ_ARRAY_SIZE(call.media_prov) && call.media_prov[mediaIndex].tp_orig)
        call.media_prov[mediaIndex].tp_orig = udp;
    // pjsua's transport is closed only once the replacement is complete.
    pjmedia_transport_close(baseTransport);
    return transport;
}

pj_status_t hvsua_media_transport_install(pjsua_config* config)
{
    // A null config is accepted and still reports success.
    if (config)
        config->cb.on_create_media_transport = &hvsua_on_create_media_transport;
    return PJ_SUCCESS;
}
