/*
 * Tests the service status tracker against its two readers: a supervisor stream whose far end the
 * test reads through a socket pair, and a tray on the local pipe "tray". Each test calls
 * setStatus, runs the I/O context until the expected frames arrive, and compares them as
 * "ServiceStatus|<status>" strings. Supervisor frames are gathered by a read loop that re-arms
 * itself after each frame, so they land in m_supervisorFrames in the order written. Tray frames
 * come through the receiver's message callback, stored as the serialized channel, "|", then the
 * message.
 */
#include "HVServiceStatusTracker.h"

#include "../../libs/async-app-stream/tests/HVPipeTestSupport.h"
#include "../../libs/channel-message/tests/HVLogCapture.h"

#include "HVAsyncAppStreamMessage.h"
#include "HVChannelMessageUtil.h"
#include "HVAsyncLocalPipe.h"
#include "Linux/HVNamedPipe.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using HV::ServiceStatus;
using HV::ServiceStatusTracker;
using namespace HV::Async;
using HV::Test::runFor;
using HV::Test::runUntil;
using State = ServiceStatus::ConnectionState;
using Code = ServiceStatus::ErrorCode;

// A tracker whose supervisor stream is one end of a socket pair (the test
// reads the frames from the other end) and whose tray is a real receiver of
// the local pipe "tray", made when the test asks for it.
class ServiceStatusTrackerTest : public ::testing::Test {
protected:
    ServiceStatusTrackerTest()
    {
        int ends[2];
        // ends[0] becomes the tracker's supervisor stream; the test reads from ends[1].
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        m_supervisorEnd = AppStream::create<AppStream::Out>(m_io, ends[1], "supervisor");
        m_tracker = std::make_unique<ServiceStatusTracker>(
            m_io, AppStream::create<AppStream::In>(m_io, ends[0], "out-service"));
        // The read is pending before any status is set, so no frame goes unseen.
        readSupervisor();
    }

    ~ServiceStatusTrackerTest() override
    {
        // The tracker and tray go first, and the context then runs briefly, so that handlers their
        // closing left queued can run while m_io and the frame vectors still exist.
        m_tracker.reset();
        m_tray.reset();
        runFor(m_io, std::chrono::milliseconds(50));
    }

    void startTray()
    {
        // Made only when a test asks, so that a tray that starts after some statuses can be
        // tested.
        m_tray = std::make_unique<LocalPipe::Receiver>(m_io, "tray");
        m_tray->onMessage([this](std::shared_ptr<HV::ChannelMessage> message) {
            m_trayFrames.push_back(HV::Util::serializeChannel(message->channel()) + "|" + message->message());
        });
    }

    void readSupervisor()
    {
        // A new message for each read, captured by the handler so that it lives until the read
        // completes.
        const auto frame = std::make_shared<AppStream::Message>();
        m_supervisorEnd->asyncRead(frame, [this, frame]() {
            m_supervisorFrames.push_back(frame->toString());
            readSupervisor();
        });
    }

    HV::Test::LogCapture m_log;
    HV::Test::PrivateRuntimeDir m_runtime;
    boost::asio::io_context m_io;
    std::shared_ptr<AppStream::Out> m_supervisorEnd;
    std::unique_ptr<ServiceStatusTracker> m_tracker;
    std::unique_ptr<LocalPipe::Receiver> m_tray;
    std::vector<std::string> m_supervisorFrames;
    std::vector<std::string> m_trayFrames;
};

// Also the frame a tray gets when no status has been set yet.
const std::string kWaitingSuccess = "ServiceStatus|ConnectionState:Waiting,ErrorCode:Success";
const std::string kConnectedSuccess = "ServiceStatus|ConnectionState:Connected,ErrorCode:Success";
const std::string kWaitingSocket = "ServiceStatus|ConnectionState:Waiting,ErrorCode:Socket";

TEST_F(ServiceStatusTrackerTest, SendsEveryStatusToBothInOrderRepeatsIncluded)
{
    startTray();
    // The sender retries once a second until the tray's pipe is there.
    ASSERT_TRUE(runUntil(m_io, [this]() { return m_tray->isConnected(); }));
    // This first tray frame is the one a tray gets on connecting, not one of the sequence;
    // clearing it lets the lists line up.
    ASSERT_TRUE(runUntil(m_io, [this]() { return m_trayFrames.size() == 1; }));
    m_trayFrames.clear();

    // The repeated (Connected, Success) checks that repeats are passed on, not merged.
    const ServiceStatus sequence[] = {{State::Waiting, Code::Success},
                                      {State::Connected, Code::Success},
                                      {State::Connected, Code::Success},
                                      {State::Waiting, Code::Validation},
                                      {State::Waiting, Code::Socket}};
    std::vector<std::string> expected;
    for (const ServiceStatus& status : sequence) {
        m_tracker->setStatus(status);
        expected.push_back("ServiceStatus|" + status.toString());
    }
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_supervisorFrames.size() == expected.size(); }));
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_trayFrames.size() == expected.size(); }));
    EXPECT_EQ(m_supervisorFrames, expected);
    EXPECT_EQ(m_trayFrames, expected);
    // The frame of (Waiting, Success) carries 55 bytes.
    EXPECT_EQ(kWaitingSuccess.size(), 55u);
    EXPECT_EQ(m_supervisorFrames.front(), kWaitingSuccess);
    // status() holds the last status set.
    EXPECT_EQ(m_tracker->status(), sequence[4]);
}

TEST_F(ServiceStatusTrackerTest, ASupervisorThatDoesNotReadGetsABoundedBacklogThenTheNewestStatus)
{
    // Nothing is read while the statuses come: a page that connects and
    // leaves again and again must not queue a frame for each of them.
    const int statuses = 2000;
    // Even i gives Connected and odd i gives Waiting; the closing (Waiting, Socket) marks the end,
    // since no earlier status equals it.
    for (int i = 0; i < statuses; ++i)
        m_tracker->setStatus({i % 2 ? State::Waiting : State::Connected, Code::Success});
    m_tracker->setStatus({State::Waiting, Code::Socket});

    ASSERT_TRUE(runUntil(
        m_io, [this]() { return !m_supervisorFrames.empty() && m_supervisorFrames.back() == kWaitingSocket; }));
    // A further 50 ms shows that nothing follows the newest status.
    runFor(m_io, std::chrono::milliseconds(50));
    EXPECT_EQ(m_supervisorFrames.back(), kWaitingSocket);
    // At most the backlog plus the newest status, not one frame per status.
    EXPECT_LE(m_supervisorFrames.size(), ServiceStatusTracker::kSupervisorBacklog + 1);
    // The backlog kept the order of the statuses it holds.
    for (std::size_t i = 0; i + 1 < m_supervisorFrames.size(); ++i)
        EXPECT_EQ(m_supervisorFrames[i], i % 2 ? kWaitingSuccess : kConnectedSuccess) << i;

    // Once read, the supervisor gets every status again.
    m_supervisorFrames.clear();
    // With the backlog drained, each new status arrives again, one frame apiece.
    m_tracker->setStatus({State::Connected, Code::Success});
    m_tracker->setStatus({State::Waiting, Code::Success});
    ASSERT_TRUE(runUntil(m_io, [this]() { return m_supervisorFrames.size() == 2; }));
    EXPECT_EQ(m_supervisorFrames, (std::vector<std::string>{kConnectedSuccess, kWaitingSuccess}));
}

TEST_F(ServiceStatusTrackerTest, ALateTrayGetsOnlyTheCurrentStatusOnce)
{
    // Both are set before any tray exists.
    m_tracker->setStatus({State::Connected, Code::Success});
    m_tracker->setStatus({State::Waiting, Code::Socket});
    startTray();
    ASSERT_TRUE(runUntil(m_io, [this]() { return !m_trayFrames.empty(); }));
    EXPECT_TRUE(runUntil(m_io, [this]() { return m_supervisorFrames.size() >= 2; }));
    // 1.5 s covers more than one retry of the sender, so a second frame would show here.
    runFor(m_io, std::chrono::milliseconds(1500));
    // Neither the earlier Connected status nor the initial (Waiting, Success) reached the late
    // tray.
    EXPECT_EQ(m_trayFrames, std::vector<std::string>{kWaitingSocket});
    // The supervisor got both, whatever the tray saw.
    EXPECT_EQ(m_supervisorFrames, (std::vector<std::string>{kConnectedSuccess, kWaitingSocket}));
}

TEST_F(ServiceStatusTrackerTest, ATrayGetsWaitingSuccessBeforeAnyStatusAndAgainAfterItsRestart)
{
    startTray();
    ASSERT_TRUE(runUntil(m_io, [this]() { return m_trayFrames.size() == 1; }));
    EXPECT_EQ(m_trayFrames.front(), kWaitingSuccess);
    // The supervisor gets only statuses that were set, and none was.
    EXPECT_TRUE(m_supervisorFrames.empty());

    // The tray restarts: the sender connects anew and resends the status.
    m_tracker->setStatus({State::Connected, Code::Success});
    ASSERT_TRUE(runUntil(m_io, [this]() { return m_trayFrames.size() == 2; }));
    // The tray closes, and after 100 ms a new receiver takes the same pipe name.
    m_tray.reset();
    runFor(m_io, std::chrono::milliseconds(100));
    startTray();
    ASSERT_TRUE(runUntil(m_io, [this]() { return m_trayFrames.size() == 3; }));
    // The third frame is the status current at the restart.
    EXPECT_EQ(m_trayFrames.back(), kConnectedSuccess);
}

TEST_F(ServiceStatusTrackerTest, AGoneSupervisorLeavesTheTrayInformed)
{
    startTray();
    ASSERT_TRUE(runUntil(m_io, [this]() { return m_trayFrames.size() == 1; }));
    // With the supervisor gone, both statuses still reach the tray, as its second and third
    // frames.
    m_supervisorEnd->close();
    m_tracker->setStatus({State::Connected, Code::Success});
    m_tracker->setStatus({State::Waiting, Code::Success});
    ASSERT_TRUE(runUntil(m_io, [this]() { return m_trayFrames.size() == 3; }));
    EXPECT_EQ(m_trayFrames.back(), kWaitingSuccess);
}

// A tray that takes the pipe and reads nothing, then ends with the last
// status unread: the reset its end makes is the normal end of a tray that
// stops with the service (its stop begun, or due as the end is seen), a
// fault at any other time.
TEST_F(ServiceStatusTrackerTest, ATrayThatEndsWithTheLastStatusUnreadIsAFaultOnlyWhileTheServiceRuns)
{
    enum class Stop { None, Begun, DueAtTheEnd, NotDue };
    const struct {
        const char* name;
        Stop stop;
    } cases[] = {{"while the service runs", Stop::None},
                 {"at the stop", Stop::Begun},
                 {"with a stop due as the tray's end is seen", Stop::DueAtTheEnd},
                 {"with no stop due", Stop::NotDue}};
    // Counts the lines logged at a level that start with the given text; rfind at position 0 is a
    // prefix test.
    const auto count = [this](log4cplus::LogLevel level, const std::string& start) {
        const std::vector<std::string> lines = m_log.messages(level);
        return std::count_if(lines.begin(), lines.end(),
                             [&start](const std::string& line) { return line.rfind(start, 0) == 0; });
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Only these two cases expect the tray's end to be logged at INFO; the others expect
        // ERROR.
        const bool stopping = test.stop == Stop::Begun || test.stop == Stop::DueAtTheEnd;
        // No supervisor stream: only the tray is in play.
        m_tracker = std::make_unique<ServiceStatusTracker>(m_io, nullptr);
        bool isStopDue = false;
        if (test.stop == Stop::DueAtTheEnd || test.stop == Stop::NotDue)
            m_tracker->expectTrayEndWhen([&isStopDue]() { return isStopDue; });
        boost::system::error_code error;
        const boost::filesystem::path path = LocalPipe::localPipeName("tray", error);
        ASSERT_FALSE(error) << error.message();
        // The test listens on the tray's path itself, instead of using a Receiver, so that it can
        // leave frames unread.
        const HV::Pipe::Descriptor listener = HV::Pipe::listenOn(path, error);
        ASSERT_TRUE(listener.isValid()) << error.message();
        HV::Pipe::Descriptor tray;
        // The sender tries again once a second.
        ASSERT_TRUE(runUntil(m_io, [&]() {
            tray = HV::Pipe::acceptFrom(listener.get(), error);
            return tray.isValid();
        }));
        const auto unread = [&tray]() {
            int bytes = 0;
            // FIONREAD gives the bytes waiting to be read; -1 if the call fails.
            return ::ioctl(tray.get(), FIONREAD, &bytes) == 0 ? bytes : -1;
        };
        // The initial frame unread: its 55 bytes plus 4 more, 59 in all.
        ASSERT_TRUE(runUntil(m_io, [&]() { return unread() == int(4 + kWaitingSuccess.size()); }));
        if (test.stop == Stop::Begun)
            m_tracker->onStopping();
        m_tracker->setStatus({State::Waiting, Code::Socket});
        // Both frames unread: 8 + 55 + 54 = 117 bytes.
        ASSERT_TRUE(runUntil(m_io, [&]() { return unread() == int(8 + kWaitingSuccess.size() + kWaitingSocket.size()); }));
        // The records of the tray's end, at INFO and at ERROR.
        const auto records = [&count]() {
            // Order of the counts: INFO length error, INFO tray error, ERROR length error, ERROR
            // tray error.
            std::vector<long> found;
            for (const log4cplus::LogLevel level : {log4cplus::INFO_LOG_LEVEL, log4cplus::ERROR_LOG_LEVEL})
                for (const char* start : {"Error while reading length in tray", "Error in tray"})
                    found.push_back(count(level, start));
            return found;
        };
        const std::vector<long> before = records();
        isStopDue = test.stop == Stop::DueAtTheEnd;
        // Closing the accepted end with bytes unread resets the connection the tracker writes to.
        tray.reset();
        ASSERT_TRUE(runUntil(m_io, [&]() { return records() != before; }));
        runFor(m_io, std::chrono::milliseconds(50));
        std::vector<long> expected = before;
        // A stopping case adds one to each INFO count (indices 0 and 1); any other adds one to
        // each ERROR count (2 and 3).
        for (std::size_t i = stopping ? 0 : 2; i < (stopping ? 2u : 4u); ++i)
            ++expected[i];
        EXPECT_EQ(records(), expected);
        // Each case ends its tracker and lets the close run before the next case listens on the
        // pipe again.
        m_tracker.reset();
        runFor(m_io, std::chrono::milliseconds(50));
    }
    // Nothing else was worth a warning.
    const std::vector<std::string> above = m_log.messagesAbove(log4cplus::INFO_LOG_LEVEL);
    // Every line logged above INFO must be one of the tray's own records.
    EXPECT_EQ(std::count_if(above.begin(), above.end(),
                            [](const std::string& line) { return line.find(" in tray") == std::string::npos; }),
              0);
}

} // namespace
