#pragma once

// Hands recorded audio on frame by frame at the stream's own pace. Some
// sources deliver in large bursts (seconds at a time for virtual ones); the
// consumer wants one frame per frame period, as a sound card gives it.
// Internal to the audio-endpoint library; times are in microseconds of a
// monotonic clock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace HV {
namespace AudioEndpoint {
namespace Detail {

class CapturePacer {
public:
    using Deliver = std::function<bool(std::uint8_t* frame, std::size_t bytes)>;

    // `backlogBytes`: how much beyond the largest burst seen (what arrives
    // between two ticks) may wait before the oldest audio is dropped.
    CapturePacer(std::size_t frameBytes, std::uint64_t framePeriodUs, std::size_t backlogBytes, std::uint8_t silence);

    // Forgets what is buffered; the first frame is due one period after `nowUs`.
    void reset(std::uint64_t nowUs);
    // Recorded bytes; null data is a hole, recorded as silence.
    void push(const std::uint8_t* data, std::size_t bytes);
    // Delivers one buffered frame for each period that has passed by `nowUs`
    // (a period without a whole frame buffered passes without one), until
    // `deliver` returns false; returns when the next frame is due.
    std::uint64_t tick(std::uint64_t nowUs, const Deliver& deliver);

    std::size_t buffered() const { return m_data.size() - m_start; }
    bool stopped() const { return m_stopped; }

private:
    void dropOldest(std::size_t bytes);

    std::size_t m_frameBytes;
    std::uint64_t m_periodUs;
    std::size_t m_backlogBytes;
    std::uint8_t m_silence;
    std::vector<std::uint8_t> m_data;
    std::size_t m_start = 0; // first byte not yet delivered
    std::size_t m_largestBurst = 0;
    std::size_t m_arrived = 0; // since the last tick
    std::vector<std::uint8_t> m_frame;
    std::uint64_t m_next = 0;
    bool m_stopped = false;
};

} // namespace Detail
} // namespace AudioEndpoint
} // namespace HV
