// Status conversion, SIP URIs and the log forms of the PJSIP engine.

#include "HVPJSIPUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

pj_str_t text(const char* value)
{
    return pj_str(const_cast<char*>(value));
}

TEST(PJSIPUtilTest, StatusKeepsTheCodeAndTakesPjprojectsText)
{
    const HV::Status plain = HV::pjStatusToStatus(HV::Status::Code::AccountCreationFailed, PJ_SUCCESS);
    EXPECT_EQ(plain.code(), HV::Status::Code::AccountCreationFailed);
    EXPECT_EQ(plain.details(), "");
    EXPECT_EQ(plain.what(), "Account creation is failed");

    const HV::Status failed = HV::pjStatusToStatus(HV::Status::Code::Failure, PJ_ENOTFOUND);
    EXPECT_EQ(failed.code(), HV::Status::Code::Failure);
    EXPECT_NE(failed.details().find("Not found"), std::string::npos) << failed.details();
    EXPECT_LT(failed.details().size(), 80u);

    // A success code with a failure passes through as it is.
    EXPECT_EQ(HV::pjStatusToStatus(HV::Status::Code::Success, PJ_EINVAL).code(), HV::Status::Code::Success);
}

// pjsip's URI parser, which needs an endpoint.
class PjsipParser {
public:
    PjsipParser()
    {
        m_ready = pj_init() == PJ_SUCCESS && pjlib_util_init() == PJ_SUCCESS;
        pj_log_set_level(1);
        pj_caching_pool_init(&m_pools, nullptr, 0);
        m_ready = m_ready && pjsip_endpt_create(&m_pools.factory, "uri-test", &m_endpoint) == PJ_SUCCESS;
        m_pool = pj_pool_create(&m_pools.factory, "uri-test", 1024, 1024, nullptr);
    }
    ~PjsipParser()
    {
        pj_pool_release(m_pool);
        if (m_endpoint)
            pjsip_endpt_destroy(m_endpoint);
        pj_caching_pool_destroy(&m_pools);
        pj_shutdown();
    }
    PjsipParser(const PjsipParser&) = delete;
    PjsipParser& operator=(const PjsipParser&) = delete;

    bool isReady() const { return m_ready; }

    // The URI as pjsip writes it back once read (as in a request line or a
    // To header); "unreadable" when it is no URI.
    std::string printed(std::string uri)
    {
        const pjsip_uri* parsed = pjsip_parse_uri(m_pool, uri.data(), uri.size(), 0);
        if (!parsed)
            return "unreadable";
        std::vector<char> buffer(uri.size() * 3 + 64);
        const int length = pjsip_uri_print(PJSIP_URI_IN_REQ_URI, parsed, buffer.data(), buffer.size());
        return length < 0 ? "unprintable" : std::string(buffer.data(), static_cast<std::size_t>(length));
    }

    // The parts of a SIP URI as pjsip reads them, "user|password|host|port|
    // transport", then "|other" when it has any other parameter or header;
    // "unreadable" when it is no SIP URI.
    std::string parts(std::string uri)
    {
        const pjsip_uri* parsed = pjsip_parse_uri(m_pool, uri.data(), uri.size(), 0);
        if (!parsed || !PJSIP_URI_SCHEME_IS_SIP(parsed))
            return "unreadable";
        const auto* sip = static_cast<const pjsip_sip_uri*>(pjsip_uri_get_uri(parsed));
        using HV::PJSIP::toString;
        std::string text = toString(sip->user) + "|" + toString(sip->passwd) + "|" + toString(sip->host) + "|" +
                           std::to_string(sip->port) + "|" + toString(sip->transport_param);
        if (sip->user_param.slen || sip->method_param.slen || sip->ttl_param != -1 || sip->lr_param ||
            sip->maddr_param.slen || !pj_list_empty(&sip->other_param) || !pj_list_empty(&sip->header_param))
            text += "|other";
        return text;
    }

private:
    bool m_ready = false;
    pj_caching_pool m_pools;
    pjsip_endpoint* m_endpoint = nullptr;
    pj_pool_t* m_pool = nullptr;
};

// The URIs the engine builds, read back by pjsip: each text is the part it
// was given as (pjsip unescapes what SIP carries escaped), the transport the
// one parameter, no header; a text that no escape carries there gets no URI.
TEST(PJSIPUtilTest, SipUrisHoldEachTextAsItsOwnPartOnly)
{
    PjsipParser parser;
    ASSERT_TRUE(parser.isReady());
    struct Case {
        HV::Sip::Address address;
        const char* transport;
        std::string uri;   // empty: no URI
        std::string parts; // as pjsip reads the URI
    };
    const std::optional<std::string> none;
    std::string hashes;
    for (int i = 0; i < 3000; ++i)
        hashes += "%23";
    const Case cases[] = {
        {{"bob", none, "sip.halvo.test;maddr=127.0.0.1"}, "UDP", "", ""},
        {{"*31#", none, "sip.halvo.test"}, "", "sip:*31%23@sip.halvo.test", "*31#||sip.halvo.test|0|"},
        {{"a;b=c?d/e", none, "SIP.HALVO.TEST:5070"}, "UDP", "sip:a;b=c?d/e@SIP.HALVO.TEST:5070;transport=UDP",
         "a;b=c?d/e||SIP.HALVO.TEST|5070|UDP"},
        {{"bob\r\nX-Injected: yes", none, "sip.halvo.test"}, "TCP", "", ""},
        {{"bob%0D%0AX-Injected%3A%20yes", none, "sip.halvo.test"}, "TCP",
         "sip:bob%0D%0AX-Injected%3A%20yes@sip.halvo.test;transport=TCP",
         "bob\r\nX-Injected: yes||sip.halvo.test|0|TCP"},
        {{"50%", none, "127.0.0.1:9"}, "UDP", "sip:50%25@127.0.0.1:9;transport=UDP", "50%||127.0.0.1|9|UDP"},
        {{"al%41ice", none, "127.0.0.1:9"}, "UDP", "sip:al%41ice@127.0.0.1:9;transport=UDP", "alAice||127.0.0.1|9|UDP"},
        {{"bob\"@<x> y", none, "127.0.0.1"}, "UDP", "sip:bob%22%40%3Cx%3E%20y@127.0.0.1;transport=UDP",
         "bob\"@<x> y||127.0.0.1|0|UDP"},
        {{"px", std::string("Qa@7 wK93;x=\"y\""), "127.0.0.1:9"}, "TCP",
         "sip:px:Qa%407%20wK93%3Bx=%22y%22@127.0.0.1:9;transport=TCP", "px|Qa@7 wK93;x=\"y\"|127.0.0.1|9|TCP"},
        {{"", none, "sip.halvo.test"}, "TLS", "sip:sip.halvo.test;transport=TLS", "||sip.halvo.test|0|TLS"},
        {{"", none, "[::1]:5060"}, "UDP", "sip:[::1]:5060;transport=UDP", "||::1|5060|UDP"},
        {{"", none, "999.1.1.1"}, "UDP", "", ""},
        {{"bob", none, "sip.halvo.test?X-Injected=yes"}, "UDP", "", ""},
        {{std::string(3000, '#'), none, "sip.halvo.test"}, "UDP", "sip:" + hashes + "@sip.halvo.test;transport=UDP",
         std::string(3000, '#') + "||sip.halvo.test|0|UDP"},
        {{"bob", none, "sip.halvo.test"}, "UDP;lr", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.user.substr(0, 60) + "@" + c.address.hostPort + " " + c.transport);
        const std::string uri = HV::makeSipUri(c.address, text(c.transport));
        EXPECT_EQ(uri, c.uri);
        if (!c.uri.empty()) {
            EXPECT_EQ(parser.parts(uri), c.parts);
        }
    }

    // Written back, each text is what SIP writes: a '%' of the text's own
    // escaped too (pjsip writes escapes with lower-case digits, and what
    // needs none unescaped).
    const struct {
        const char* uri;
        const char* printed;
    } written[] = {
        {"sip:50%25@127.0.0.1:9", "sip:50%25@127.0.0.1:9"},
        {"sip:px:5%25w%20x@127.0.0.1:9", "sip:px:5%25w%20x@127.0.0.1:9"},
        {"sip:*31%23@sip.halvo.test", "sip:*31%23@sip.halvo.test"},
        {"sip:1%232@sip.halvo.test", "sip:1%232@sip.halvo.test"},
        {"sip:al%41ice@sip.halvo.test", "sip:alAice@sip.halvo.test"},
        {"sip:a%3Ab@sip.halvo.test", "sip:a%3ab@sip.halvo.test"},
    };
    for (const auto& w : written) {
        SCOPED_TRACE(w.uri);
        EXPECT_EQ(parser.printed(w.uri), w.printed);
    }
    EXPECT_EQ(HV::getRegistrarAddress(nullptr), "");
}

TEST(PJSIPUtilTest, LogForms)
{
    EXPECT_EQ(HV::PJSIP::format(text("")), "{ slen=0 }");
    // Exactly slen characters, terminated or not.
    pj_str_t cut{const_cast<char*>("PCMU/8000/1"), 4};
    EXPECT_EQ(HV::PJSIP::format(cut), "{ slen=4, ptr='PCMU' }");

    pjsip_regc_cbparam param{};
    param.status = 0;
    param.code = 403;
    param.reason = text("Forbidden");
    pjsua_reg_info info{};
    info.cbparam = &param;
    EXPECT_EQ(HV::PJSIP::format(info), "{ cbparam={ status=0, code=403, reason={ slen=9, ptr='Forbidden' } } }");

    pjsua_acc_config config{};
    config.id = text("sip:alice@halvo.test");
    config.reg_uri = text("sip:halvo.test;transport=UDP");
    config.transport_id = 1;
    config.proxy_cnt = 1;
    config.proxy[0] = text("sip:127.0.0.1;transport=UDP");
    config.cred_count = 2;
    config.rtp_cfg.port = 4000;
    config.rtp_cfg.port_range = 10;
    EXPECT_EQ(HV::PJSIP::format(config),
              "id={ slen=20, ptr='sip:alice@halvo.test' }, reg_uri={ slen=28, ptr='sip:halvo.test;transport=UDP' }, "
              "transport_id=1, proxy_cnt=1, proxy[0]{ slen=27, ptr='sip:127.0.0.1;transport=UDP' }, cred_count=2, "
              "rtp_cfg.port=4000, rtp_cfg.port_range10, use_srtp=0");
}

} // namespace
