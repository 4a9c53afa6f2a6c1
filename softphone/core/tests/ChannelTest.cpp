// The channel and the exit signal take the standard streams over; checked in
// a child process whose descriptors 0, 1 and 2 are socket pairs.

#include "HVChannel.h"
#include "HVExitSignal.h"
#include "HVHexText.h"
#include "HVTestChild.h"

#include "HVTestEngineHarness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ios>
#include <string>

namespace {

using HV::Test::hex;

using HV::Test::engineFrame;

// Everything that has arrived at fd so far.
std::string drain(int fd)
{
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(got));
    return bytes;
}

// What receive() makes of the next frame.
std::string receiveOutcome()
{
    try {
        HV::Channel::instance()->receive();
        return "map";
    } catch (const HV::MessageTooBig& e) {
        return std::string("too big: ") + e.what();
    } catch (const HV::InputEnded&) {
        return "ended";
    } catch (const std::ios_base::failure&) {
        return "closed";
    } catch (const std::runtime_error&) {
        return "not json";
    }
}

// The child's part: runs before main, reports, then exits.
const bool g_takeOverChild = [] {
    const int report = HV::Test::childDescriptor("HV_CHANNEL_TAKEOVER_FD");
    if (report < 0)
        return false;
    int parentEnds[3];
    for (int fd = 0; fd < 3; ++fd) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            std::exit(2);
        ::dup2(ends[0], fd);
        ::close(ends[0]);
        parentEnds[fd] = ends[1];
    }
    HV::Channel::instance();
    HV::ExitSignal::instance();

    std::printf("stdout noise\n");
    std::fflush(stdout);
    std::fprintf(stderr, "stderr noise\n");
    (void)!::write(1, "raw", 3);
    (void)!::write(2, "raw", 3);
    HV::Channel::instance()->send({{"b", "2"}, {"a", "1"}});
    // Answers of any size up to the write limit go out whole; one above it
    // is answered with the error body.
    HV::Channel::instance()->send({{"hostId", "h"}, {"id", "7"}, {"response", std::string(5000, 'r')}});
    HV::Channel::instance()->send(
        {{"hostId", "h"}, {"id", "8"}, {"response", std::string(HV::Stream::kMaxWrittenLength, 'r')}});
    HV::ExitSignal::instance()->send("12.5.4");
    std::string text = "out=" + hex(drain(parentEnds[1])) + " error=" + hex(drain(parentEnds[2]));

    const std::string input = engineFrame("") + engineFrame(std::string(5000, 'x')) + engineFrame("{\"id\":\"1\"}");
    (void)!::write(parentEnds[0], input.data(), input.size());
    ::close(parentEnds[0]);
    for (int i = 0; i < 4; ++i)
        text += " | " + receiveOutcome();
    HV::Test::writeAll(report, text);
    std::exit(0);
}();

TEST(ChannelTest, OnlyItsOwnFramesReachTheParentsPipes)
{
    // The 64 MiB answer takes a while in an instrumented build.
    const HV::Test::ChildRun child =
        HV::Test::runSelfAsChild("HV_CHANNEL_TAKEOVER_FD", {}, "", std::chrono::seconds(90));
    EXPECT_EQ(child.exitCode, 0);
    const std::string bigAnswer = R"({"hostId":"h","id":"7","response":")" + std::string(5000, 'r') + "\"}";
    const std::size_t hugeAnswer = std::string(R"({"hostId":"h","id":"8","response":"")").size() + 1 +
                                   HV::Stream::kMaxWrittenLength;
    const std::string out =
        hex(engineFrame(R"({"a":"1","b":"2"})")) + hex(engineFrame(bigAnswer)) +
        hex(engineFrame(R"({"error":"Message too big, length = )" + std::to_string(hugeAnswer) +
                        R"(","hostId":"h","id":"8"})"));
    const std::string error = hex(std::string("\x06\0\0\0", 4)) + hex("12.5.4");
    EXPECT_EQ(child.output, "out=" + out + " error=" + error +
                                " | not json | too big: Message too big, length = 5000 | map | ended");
}

} // namespace
