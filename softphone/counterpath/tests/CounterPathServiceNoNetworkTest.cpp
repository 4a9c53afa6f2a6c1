// Without the stand-in's control socket there is no SIP network: the service
// fails to set up, honestly.

#include "../../../libs/channel-message/tests/HVLogCapture.h"
#include "HVCounterPathEngineService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

TEST(CounterPathServiceNoNetworkTest, InitializeLeavesTheServiceInvalid)
{
    ::unsetenv("HV_CPCAPI2_STANDIN_CONTROL");
    HV::Test::LogCapture log;
    HV::CounterPathEngineService service;
    service.initialize();
    EXPECT_FALSE(service.isValid());
    const auto errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "the SIP SDK has no phone: no SIP network to reach"),
              errors.end());
    // Nothing to shut down; the SDK loop is left running for a later start.
    service.destroy();
    EXPECT_FALSE(HV::Util::Singleton<HV::CounterPathEventLoop>::instance()->isStopped());
}

} // namespace
