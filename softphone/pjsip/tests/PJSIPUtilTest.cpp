// Status conversion, SIP URIs and the log forms of the PJSIP engine.

#include "HVPJSIPUtil.h"

#include <gtest/gtest.h>

#include <cstring>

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
// was given as, the transport the one parameter, no header; a text that
// would be more gets no URI.
TEST(PJSIPUtilTest, SipUrisHoldEachTextAsItsOwnPartOnly)
{
    PjsipParser parser;
    ASSERT_TRUE(parser.isReady());
    struct Case {
        std::string address;
        const char* transport;
        std::string parts; // as pjsip reads the URI; empty: no URI
    };
    const Case cases[] = {
        {"bob@sip.halvo.test;maddr=127.0.0.1", "UDP", ""},
        {"alice@sip.halvo.test", "", "alice||sip.halvo.test|0|"},
        {"a;b=c?d/e@sip.halvo.test:5070", "UDP", "a;b=c?d/e||sip.halvo.test|5070|UDP"},
        {"bob%0D%0AX-Injected%3A%20yes@sip.halvo.test", "TCP", "bob\r\nX-Injected: yes||sip.halvo.test|0|TCP"},
        {"bob@sip.halvo.test?X-Injected=yes", "UDP", ""},
        {"px:pw%40x@127.0.0.1:9", "TCP", "px|pw@x|127.0.0.1|9|TCP"},
        {"sip.halvo.test", "TLS", "||sip.halvo.test|0|TLS"},
        {"[::1]:5060", "UDP", "||::1|5060|UDP"},
        {"bob", "UDP", "||bob|0|UDP"},
        {"bob;lr", "UDP", ""},
        {"bob@sip.halvo.test\r\nX-Injected: yes", "UDP", ""},
        {"alice\"@sip.halvo.test", "", ""},
        {std::string(3000, 'a') + "@sip.halvo.test", "UDP", std::string(3000, 'a') + "||sip.halvo.test|0|UDP"},
        {"bob@sip.halvo.test", "UDP;lr", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.substr(0, 60) + " " + c.transport);
        const std::string uri = HV::makeSipUri(c.address, text(c.transport));
        if (c.parts.empty()) {
            EXPECT_EQ(uri, "");
            continue;
        }
        EXPECT_EQ(uri, "sip:" + c.address + (*c.transport ? std::string(";transport=") + c.transport : ""));
        EXPECT_EQ(parser.parts(uri), c.parts);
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
