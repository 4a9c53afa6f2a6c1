// Recorded audio handed on one frame per period, whatever the source's bursts.

#include "HVCapturePacer.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using HV::AudioEndpoint::Detail::CapturePacer;

// The byte size of one frame and one period, in the pacer's units of time.
const std::size_t kFrame = 4;
const std::uint64_t kPeriod = 20000;

// Records each delivered frame's first byte, which identifies it because frames() fills every
// frame with one value. The returned lambda captures this, so the Collector must outlive its use.
struct Collector {
    std::vector<std::uint8_t> firstBytes;
    bool accept = true;
    CapturePacer::Deliver deliver()
    {
        return [this](std::uint8_t* frame, std::size_t bytes) {
            EXPECT_EQ(bytes, kFrame);
            firstBytes.push_back(frame[0]);
            // Returning false asks the pacer to stop.
            return accept;
        };
    }
};

// Frame i is filled entirely with first + i; for example, frames(3, 1) gives four 1s, four 2s,
// then four 3s.
std::vector<std::uint8_t> frames(unsigned count, std::uint8_t first)
{
    std::vector<std::uint8_t> data(count * kFrame);
    for (unsigned i = 0; i < count; ++i)
        std::fill_n(data.begin() + i * kFrame, kFrame, static_cast<std::uint8_t>(first + i));
    return data;
}

TEST(CapturePacer, ABurstIsHandedOnOneFramePerPeriod)
{
    CapturePacer pacer(kFrame, kPeriod, 2 * kFrame, 0);
    Collector out;
    pacer.reset(0);
    const auto burst = frames(50, 1);
    pacer.push(burst.data(), burst.size());
    EXPECT_EQ(pacer.tick(kPeriod - 1, out.deliver()), kPeriod) << "nothing is due yet";
    EXPECT_TRUE(out.firstBytes.empty());
    // Frames fall due at one, two and three periods. Three are delivered, the next due time is
    // four periods, and 50 - 3 = 47 frames remain.
    EXPECT_EQ(pacer.tick(3 * kPeriod, out.deliver()), 4 * kPeriod);
    EXPECT_EQ(out.firstBytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(pacer.buffered(), 47 * kFrame);
}

TEST(CapturePacer, PeriodsWithoutAudioPassAndAHoleIsSilence)
{
    CapturePacer pacer(kFrame, kPeriod, 2 * kFrame, 0x55);
    Collector out;
    pacer.reset(0);
    pacer.tick(2 * kPeriod, out.deliver());
    EXPECT_TRUE(out.firstBytes.empty());
    // A null push of one frame is a hole; it is delivered as the fill byte given to the
    // constructor.
    pacer.push(nullptr, kFrame);
    pacer.tick(3 * kPeriod, out.deliver());
    EXPECT_EQ(out.firstBytes, std::vector<std::uint8_t>{0x55});
}

TEST(CapturePacer, BacklogBeyondTheLargestBurstDropsTheOldestFrames)
{
    CapturePacer pacer(kFrame, kPeriod, kFrame, 0);
    Collector out;
    pacer.reset(0);
    // A source faster than the consumer: one frame arrives between ticks that deliver none.
    for (std::uint8_t i = 0; i < 10; ++i) {
        const auto one = frames(1, i);
        pacer.push(one.data(), one.size());
        pacer.tick(0, out.deliver());
    }
    // Bursts of one frame, one frame of backlog: at most three frames wait.
    EXPECT_EQ(pacer.buffered(), 3 * kFrame);
    pacer.tick(kPeriod, out.deliver());
    EXPECT_EQ(out.firstBytes, std::vector<std::uint8_t>{7});
    // One large burst is kept whole.
    const auto burst = frames(30, 100);
    pacer.push(burst.data(), burst.size());
    pacer.tick(kPeriod, out.deliver());
    // Frames 8 and 9 remain and the 30-frame burst is added, giving 32. That tick delivers
    // nothing, since the next frame is not yet due.
    EXPECT_EQ(pacer.buffered(), 32 * kFrame);
}

TEST(CapturePacer, ALateTimerCatchesUpBoundedly)
{
    CapturePacer pacer(kFrame, kPeriod, 100 * kFrame, 0);
    Collector out;
    pacer.reset(0);
    const auto burst = frames(40, 0);
    pacer.push(burst.data(), burst.size());
    // Thirty periods late with 40 frames waiting: the test expects only ten deliveries and a next
    // due time one period after now.
    const std::uint64_t next = pacer.tick(30 * kPeriod, out.deliver());
    EXPECT_EQ(out.firstBytes.size(), 10u);
    EXPECT_EQ(next, 31 * kPeriod) << "starts afresh from now";
}

TEST(CapturePacer, AConsumerThatRefusesStopsIt)
{
    CapturePacer pacer(kFrame, kPeriod, kFrame, 0);
    Collector out;
    out.accept = false;
    pacer.reset(0);
    const auto burst = frames(5, 0);
    pacer.push(burst.data(), burst.size());
    pacer.tick(5 * kPeriod, out.deliver());
    // The first refusal stops the pacer after one delivery. The four frames left stay, and later
    // pushes add nothing.
    EXPECT_EQ(out.firstBytes.size(), 1u);
    EXPECT_TRUE(pacer.stopped());
    pacer.push(burst.data(), burst.size());
    EXPECT_EQ(pacer.buffered(), 4 * kFrame) << "nothing more is taken";
}

} // namespace
