// The port tables and the port-checking media transport, with real sockets,
// real pjmedia transports on loopback and another process holding ports.

#include "HVPjsuaTestSupport.h"

#include "HVTestChildProcess.h"
#include "HVTestPorts.h"
#include "nethlpapi.h"

#include <pjmedia/transport_srtp.h>
#include <pjmedia/transport_udp.h>
#include <pjsua-lib/pjsua_internal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace {

using HV::Test::ChildProcess;
using HV::Test::ExtensionLog;
using HV::Test::PjsuaInstance;
using HV::Test::Transport;

// Another process that binds UDP or TCP (listening) ports on loopback.
class PortHolder {
public:
    ::testing::AssertionResult hold(Transport transport, std::uint16_t port)
    {
        const char* script =
            "import socket, sys, time\n"
            "kind = socket.SOCK_DGRAM if sys.argv[1] == 'udp' else socket.SOCK_STREAM\n"
            "s = socket.socket(socket.AF_INET, kind)\n"
            "s.bind(('127.0.0.1', int(sys.argv[2])))\n"
            "if kind == socket.SOCK_STREAM: s.listen(1)\n"
            "time.sleep(120)\n";
        HV::Test::ChildOptions options;
        options.argv = {"/usr/bin/python3", "-c", script, transport == Transport::Udp ? "udp" : "tcp",
                        std::to_string(port)};
        m_children.emplace_back(std::make_unique<ChildProcess>());
        auto started = m_children.back()->start(std::move(options));
        if (!started)
            return started;
        return m_children.back()->waitForPort(transport, port, std::chrono::seconds(10));
    }

private:
    std::vector<std::unique_ptr<ChildProcess>> m_children;
};

// A free run of `count` port pairs (UDP and TCP both free) on loopback.
std::uint16_t freeRange(unsigned count)
{
    std::vector<HV::Test::PortUse> uses;
    for (unsigned i = 0; i < count; ++i) {
        uses.push_back({Transport::Udp, i});
        uses.push_back({Transport::Tcp, i});
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::uint16_t port = HV::Test::freeLoopbackPort(uses);
        if (port != 0 && port % 2 == 0 && port + count < 65535)
            return port;
    }
    return 0;
}

unsigned rtpPortOf(pjmedia_transport* transport)
{
    pjmedia_transport_info info;
    pjmedia_transport_info_init(&info);
    pjmedia_transport_get_info(transport, &info);
    return pj_sockaddr_get_port(&info.sock_info.rtp_addr_name);
}

// The call's audio transport, while its media is still provisional (unanswered).
pjmedia_transport* callTransport(pjsua_call_id call)
{
    const pjsua_call& record = pjsua_var.calls[call];
    if (record.med_prov_cnt > 0)
        return record.media_prov[0].tp;
    return record.med_cnt > 0 ? record.media[0].tp : nullptr;
}

TEST(PortTables, SeeSocketsOfThisAndOtherProcesses)
{
    const std::uint16_t port = freeRange(2);
    ASSERT_NE(port, 0);
    bool used = true;
    ASSERT_EQ(nethlpapi_is_udp_port_used(pj_AF_INET(), port, &used, false), PJ_SUCCESS);
    EXPECT_FALSE(used);

    const int own = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(own, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(nethlpapi_is_udp_port_used(pj_AF_INET(), port, &used, false), PJ_SUCCESS);
    EXPECT_TRUE(used) << "this process counts when not excluded";
    ASSERT_EQ(nethlpapi_is_udp_port_used(pj_AF_INET(), port, &used, true), PJ_SUCCESS);
    EXPECT_FALSE(used) << "this process's own socket is excluded";
    ::close(own);

    PortHolder other;
    ASSERT_TRUE(other.hold(Transport::Tcp, port + 1));
    ASSERT_EQ(nethlpapi_is_tcp_port_used(pj_AF_INET(), port + 1, &used, true), PJ_SUCCESS);
    EXPECT_TRUE(used);
    ASSERT_EQ(nethlpapi_is_udp_port_used(pj_AF_INET(), port + 1, &used, true), PJ_SUCCESS);
    EXPECT_FALSE(used);
    ASSERT_EQ(nethlpapi_is_port_used(pj_AF_INET(), port + 1, &used, true), PJ_SUCCESS);
    EXPECT_TRUE(used);
}

class PortCheckingTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HV::Test::PjsuaOptions options;
        options.audioDeviceExtension = false;
        options.advanceAudio = false;
        m_pjsua = std::make_unique<PjsuaInstance>(options);
        ASSERT_TRUE(m_pjsua->create());
        ExtensionLog::instance().clear();
    }

    // An account with the range, and a first port pair held by another process.
    pjsua_transport_config rtpConfig(unsigned port, unsigned range)
    {
        pjsua_transport_config config;
        pjsua_transport_config_default(&config);
        config.port = port;
        config.port_range = range;
        config.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
        return config;
    }

    std::unique_ptr<PjsuaInstance> m_pjsua;
};

TEST_F(PortCheckingTransportTest, BindsTheFirstPairNoOtherProcessHolds)
{
    const std::uint16_t first = freeRange(8);
    ASSERT_NE(first, 0);
    pjsua_acc_id account = PJSUA_INVALID_ID;
    ASSERT_TRUE(m_pjsua->addAccount(first, 8, PJMEDIA_SRTP_DISABLED, account));
    PortHolder other;
    ASSERT_TRUE(other.hold(Transport::Udp, first));     // pair 1: RTP held
    ASSERT_TRUE(other.hold(Transport::Tcp, first + 3)); // pair 2: RTCP held over TCP

    const pjsua_transport_config config = rtpConfig(first, 8);
    pjmedia_sock_info info;
    ASSERT_EQ(hvsua_create_rtp_rtcp_sock(account, &config, &info), PJ_SUCCESS);
    EXPECT_EQ(pj_sockaddr_get_port(&info.rtp_addr_name), first + 4);
    EXPECT_EQ(pj_sockaddr_get_port(&info.rtcp_addr_name), first + 5);
    EXPECT_TRUE(ExtensionLog::instance().contains("RTP port " + std::to_string(first) + " is in use"));
    EXPECT_TRUE(ExtensionLog::instance().contains("RTCP port " + std::to_string(first + 3) + " is in use"));

    // A second pair skips the one this process holds now.
    pjmedia_sock_info next;
    ASSERT_EQ(hvsua_create_rtp_rtcp_sock(account, &config, &next), PJ_SUCCESS);
    EXPECT_EQ(pj_sockaddr_get_port(&next.rtp_addr_name), first + 6);
    for (pj_sock_t socket : {info.rtp_sock, info.rtcp_sock, next.rtp_sock, next.rtcp_sock})
        pj_sock_close(socket);
}

TEST_F(PortCheckingTransportTest, ARangeOfOnePortTriesOnePair)
{
    const std::uint16_t first = freeRange(2);
    ASSERT_NE(first, 0);
    pjsua_acc_id account = PJSUA_INVALID_ID;
    ASSERT_TRUE(m_pjsua->addAccount(first, 1, PJMEDIA_SRTP_DISABLED, account));
    PortHolder other;
    ASSERT_TRUE(other.hold(Transport::Udp, first));
    const pjsua_transport_config config = rtpConfig(first, 1);
    pjmedia_sock_info info;
    EXPECT_EQ(hvsua_create_rtp_rtcp_sock(account, &config, &info), PJ_STATUS_FROM_OS(EADDRINUSE));
    EXPECT_TRUE(ExtensionLog::instance().contains("Unable to find appropriate RTP/RTCP ports combination"));
    EXPECT_FALSE(ExtensionLog::instance().contains(std::to_string(first + 2)));

    // No port, or pjsua's default port without a range: left to pjsua.
    for (const auto& [port, range] : {std::pair<unsigned, unsigned>{0, 10}, {4000, 0}}) {
        ExtensionLog::instance().clear();
        const pjsua_transport_config none = rtpConfig(port, range);
        EXPECT_EQ(hvsua_create_rtp_rtcp_sock(account, &none, &info), PJ_EINVAL) << port;
        EXPECT_TRUE(ExtensionLog::instance().contains("Media port for account:")) << port;
    }
}

TEST_F(PortCheckingTransportTest, CallKeepsPjsuasPairWhenItIsInsideTheRangeAndFree)
{
    const std::uint16_t first = freeRange(10);
    ASSERT_NE(first, 0);
    pjsua_acc_id account = PJSUA_INVALID_ID;
    ASSERT_TRUE(m_pjsua->addAccount(first, 10, PJMEDIA_SRTP_DISABLED, account));
    pjsua_call_id call = PJSUA_INVALID_ID;
    ASSERT_TRUE(m_pjsua->call(account, call));
    pjmedia_transport* transport = callTransport(call);
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(rtpPortOf(transport), first);
    EXPECT_TRUE(ExtensionLog::instance().contains("RTP socket reachable at 127.0.0.1:" + std::to_string(first)));
}

TEST_F(PortCheckingTransportTest, CallMovesAwayFromAPortAnotherProcessListensOn)
{
    const std::uint16_t first = freeRange(10);
    ASSERT_NE(first, 0);
    pjsua_acc_id account = PJSUA_INVALID_ID;
    ASSERT_TRUE(m_pjsua->addAccount(first, 10, PJMEDIA_SRTP_OPTIONAL, account));
    // UDP is free, so pjsua binds the first pair; a TCP listener on its RTCP port makes it unusable.
    PortHolder other;
    ASSERT_TRUE(other.hold(Transport::Tcp, first + 1));
    pjsua_call_id call = PJSUA_INVALID_ID;
    ASSERT_TRUE(m_pjsua->call(account, call));
    pjmedia_transport* transport = callTransport(call);
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(rtpPortOf(transport), first + 2);
    // The call keeps SRTP: the new pair is wrapped in an SRTP adapter.
    pjmedia_transport_info info;
    pjmedia_transport_info_init(&info);
    pjmedia_transport_get_info(transport, &info);
    EXPECT_NE(pjmedia_transport_info_get_spc_info(&info, PJMEDIA_TRANSPORT_TYPE_SRTP), nullptr);
    EXPECT_TRUE(ExtensionLog::instance().contains("SRTP usage:1"));
    // pjsua's own pair is given back.
    bool used = true;
    ASSERT_EQ(nethlpapi_is_udp_port_used(pj_AF_INET(), first, &used, false), PJ_SUCCESS);
    EXPECT_FALSE(used);
}

TEST_F(PortCheckingTransportTest, TransportOutsideTheRangeIsReplaced)
{
    const std::uint16_t first = freeRange(6);
    const std::uint16_t outside = freeRange(2);
    ASSERT_NE(first, 0);
    ASSERT_NE(outside, 0);
    pjsua_acc_id account = PJSUA_INVALID_ID;
    ASSERT_TRUE(m_pjsua->addAccount(first, 6, PJMEDIA_SRTP_DISABLED, account));
    pjsua_call_id call = PJSUA_INVALID_ID;
    ASSERT_TRUE(m_pjsua->call(account, call));

    pjmedia_transport* base = nullptr;
    ASSERT_EQ(pjmedia_transport_udp_create3(pjsua_get_pjmedia_endpt(), pj_AF_INET(), "outside", nullptr, outside,
                                            0, &base),
              PJ_SUCCESS);
    ASSERT_EQ(rtpPortOf(base), outside);
    // A media index beyond the call's keeps pjsua's own records of the call untouched.
    pjmedia_transport* chosen = hvsua_on_create_media_transport(call, PJMEDIA_MAX_SDP_MEDIA, base, 0);
    ASSERT_NE(chosen, base);
    const unsigned port = rtpPortOf(chosen);
    EXPECT_GE(port, first);
    EXPECT_LT(port, first + 6u);
    bool used = true;
    ASSERT_EQ(nethlpapi_is_udp_port_used(pj_AF_INET(), outside, &used, false), PJ_SUCCESS);
    EXPECT_FALSE(used) << "the replaced transport was destroyed";
    pjmedia_transport_close(chosen);

    // Without a range on the account the transport stays as it is; so does an unknown call.
    pjmedia_transport* again = nullptr;
    ASSERT_EQ(pjmedia_transport_udp_create3(pjsua_get_pjmedia_endpt(), pj_AF_INET(), "outside", nullptr, outside,
                                            0, &again),
              PJ_SUCCESS);
    EXPECT_EQ(hvsua_on_create_media_transport(PJSUA_MAX_CALLS + 3, 0, again, 0), again);
    EXPECT_EQ(hvsua_on_create_media_transport(-1, 0, again, 0), again);
    pjmedia_transport_close(again);
}

// Every free call slot holds a free slot's values (no conference port, its
// media linked to it) in the first pjsua of the process and in one created
// after a pjsua that held a call was destroyed; each of them places a call.
TEST(PjsuaCallTable, EverySlotStartsFreeAgainAfterAPjsuaThatHeldACall)
{
    HV::Test::PjsuaOptions options;
    options.audioDeviceExtension = false;
    options.advanceAudio = false;
    for (int round = 0; round < 2; ++round) {
        PjsuaInstance pjsua(options);
        ASSERT_TRUE(pjsua.create()) << round;
        for (int id = 0; id < static_cast<int>(PJ_ARRAY_SIZE(pjsua_var.calls)); ++id) {
            const pjsua_call& slot = pjsua_var.calls[id];
            EXPECT_FALSE(pjsua_call_is_active(id)) << round << " " << id;
            EXPECT_EQ(slot.index, id) << round;
            EXPECT_EQ(slot.med_cnt, 0u) << round << " " << id;
            for (const pjsua_call_media& media : slot.media) {
                EXPECT_EQ(media.call, &slot) << round << " " << id;
                EXPECT_EQ(media.strm.a.conf_slot, PJSUA_INVALID_ID) << round << " " << id;
            }
        }
        const std::uint16_t first = freeRange(4);
        ASSERT_NE(first, 0);
        pjsua_acc_id account = PJSUA_INVALID_ID;
        ASSERT_TRUE(pjsua.addAccount(first, 4, PJMEDIA_SRTP_DISABLED, account)) << round;
        pjsua_call_id call = PJSUA_INVALID_ID;
        ASSERT_TRUE(pjsua.call(account, call)) << round;
        EXPECT_TRUE(pjsua_call_is_active(call)) << round;
        // Its INVITE to pjsua itself may already hold a second slot.
        EXPECT_GE(pjsua_call_get_count(), 1u) << round;
    } // destroyed with its call still up
}

} // namespace
