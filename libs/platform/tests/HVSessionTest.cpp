#include "Linux/HVPlatformImpl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// Restores the logind query and HV_SOFTPHONE_CI after each test.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* ci = std::getenv("HV_SOFTPHONE_CI");
        m_hadCi = ci != nullptr;
        m_ci = ci ? ci : "";
        ::unsetenv("HV_SOFTPHONE_CI");
    }
    void TearDown() override
    {
        HV::Platform::setSessionStateQuery({});
        if (m_hadCi)
            ::setenv("HV_SOFTPHONE_CI", m_ci.c_str(), 1);
        else
            ::unsetenv("HV_SOFTPHONE_CI");
    }

private:
    bool m_hadCi = false;
    std::string m_ci;
};

} // namespace

TEST_F(SessionTest, OnlyTheActiveStateOrNoSessionCountsAsActive)
{
    struct Case {
        int rc;
        const char* state;
        bool active;
    };
    const Case cases[] = {
        {0, "active", true},   {0, "online", false},    {0, "closing", false},
        {-ENODATA, "", true},  {-ENXIO, "", false},     {-EIO, "active", false},
    };
    for (const Case& c : cases) {
        int calls = 0;
        HV::Platform::setSessionStateQuery([&](std::string& state) {
            ++calls;
            state = c.state;
            return c.rc;
        });
        EXPECT_EQ(isSystemSessionActive(), c.active) << c.rc << " " << c.state;
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(SessionTest, CiModeIsActiveWithoutAnyQuery)
{
    int calls = 0;
    HV::Platform::setSessionStateQuery([&](std::string& state) {
        ++calls;
        state = "online";
        return 0;
    });
    ::setenv("HV_SOFTPHONE_CI", "", 1);
    EXPECT_TRUE(isSystemSessionActive());
    EXPECT_TRUE(isSystemSessionActive());
    EXPECT_EQ(calls, 0);
    ::unsetenv("HV_SOFTPHONE_CI");
    EXPECT_FALSE(isSystemSessionActive());
    EXPECT_EQ(calls, 1);
}

TEST_F(SessionTest, FollowsTheRealLogindAnswer)
{
    std::string state;
    const int rc = HV::Platform::logindSessionState(state);
    if (rc == 0) {
        EXPECT_TRUE(state == "active" || state == "online" || state == "closing") << state;
        EXPECT_EQ(isSystemSessionActive(), state == "active");
    } else {
        // Outside any logind session (container, CI, ssh without logind).
        EXPECT_EQ(rc, -ENODATA);
        EXPECT_TRUE(isSystemSessionActive());
    }
}
