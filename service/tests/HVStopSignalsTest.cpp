#include "HVStopSignals.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>

namespace {

using HV::StopSignals;

// The stop signals blocked in this thread for the scope, as the service
// blocks them in all of its threads; the mask before is restored at the end.
class BlockedStopSignals {
public:
    BlockedStopSignals()
    {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &m_before);
        StopSignals::block();
    }
    ~BlockedStopSignals() { ::pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }
    BlockedStopSignals(const BlockedStopSignals&) = delete;
    BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;

private:
    sigset_t m_before;
};

// Each stop signal is pending from its coming until a wait reads it, also
// when it came before the wait began; the wait then gets it. A cancelled
// wait ends with operation_aborted.
TEST(StopSignalsTest, ASignalIsPendingFromItsComingUntilTheWaitReadsIt)
{
    const BlockedStopSignals blocked;
    boost::asio::io_context io;
    StopSignals signals(io);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        EXPECT_FALSE(StopSignals::isPending());
        ASSERT_EQ(::pthread_kill(::pthread_self(), signal), 0);
        EXPECT_TRUE(StopSignals::isPending());
        int taken = 0;
        signals.asyncWait([&taken](const boost::system::error_code& error, int number) {
            EXPECT_FALSE(error) << error.message();
            taken = number;
        });
        io.restart();
        io.run_for(std::chrono::seconds(10));
        EXPECT_EQ(taken, signal);
        EXPECT_FALSE(StopSignals::isPending());
    }

    boost::system::error_code ended;
    signals.asyncWait([&ended](const boost::system::error_code& error, int) { ended = error; });
    signals.cancel();
    io.restart();
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(ended, boost::asio::error::operation_aborted);
}

} // namespace
