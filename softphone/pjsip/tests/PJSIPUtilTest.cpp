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

TEST(PJSIPUtilTest, SipUris)
{
    struct Case {
        const char* user;
        const char* host;
        const char* transport;
        const char* uri;
    };
    const Case cases[] = {
        {"alice", "sip.halvo.test", "", "sip:alice@sip.halvo.test"},
        {"alice", "sip.halvo.test:5070", "UDP", "sip:alice@sip.halvo.test:5070;transport=UDP"},
        {"sip.halvo.test", "", "TLS", "sip:sip.halvo.test;transport=TLS"},
        {"bob", "", "", "sip:bob"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HV::makeSipUri(c.user, c.host, text(c.transport)), c.uri);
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
