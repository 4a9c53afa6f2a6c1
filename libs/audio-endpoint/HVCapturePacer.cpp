/*
 * Keeps recorded bytes in one vector read from m_start onward, and on each tick hands out at most
 * one frame per elapsed period. push appends (silence for holes) and trims to a hard cap of about
 * ten seconds; tick trims to the largest burst plus backlog and one frame, so delay stays bounded.
 * Once the callback refuses a frame, push ignores data until reset.
 */
#include "HVCapturePacer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace HV {
namespace AudioEndpoint {
namespace Detail {

namespace {

// A timer that fell further behind than this many frames starts afresh.
const unsigned kMaxCatchUp = 10;
// Whatever happens, no more than this much audio waits.
const std::uint64_t kMaxBufferedUs = 10000000;

} // namespace

CapturePacer::CapturePacer(std::size_t frameBytes, std::uint64_t framePeriodUs, std::size_t backlogBytes,
                           std::uint8_t silence)
    : m_frameBytes(frameBytes), m_periodUs(framePeriodUs > 0 ? framePeriodUs : 1), m_backlogBytes(backlogBytes),
      m_silence(silence), m_frame(frameBytes)
{
}

void CapturePacer::reset(std::uint64_t nowUs)
{
    m_data.clear();
    m_start = 0;
    m_largestBurst = 0;
    m_arrived = 0;
    m_next = nowUs + m_periodUs;
    m_stopped = false;
}

void CapturePacer::push(const std::uint8_t* data, std::size_t bytes)
{
    if (m_stopped || bytes == 0)
        return;
    // Compacts only once the delivered prefix is at least half the vector, so each byte is moved a
    // bounded number of times.
    if (m_start > 0 && m_start >= m_data.size() / 2) {
        m_data.erase(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    if (data)
        m_data.insert(m_data.end(), data, data + bytes);
    else
        m_data.insert(m_data.end(), bytes, m_silence);
    m_arrived += bytes;
    // E.g. a 20 ms period and 160-byte frames give 10000000 / 20000 + 1 = 501 frames, 80160 bytes.
    const std::size_t hardLimit = static_cast<std::size_t>(kMaxBufferedUs / m_periodUs + 1) * m_frameBytes;
    if (buffered() > hardLimit)
        dropOldest(buffered() - hardLimit);
}

void CapturePacer::dropOldest(std::size_t bytes)
{
    // Whole frames only, so that samples stay aligned.
    bytes = (bytes + m_frameBytes - 1) / m_frameBytes * m_frameBytes;
    m_start += std::min(bytes, buffered());
}

std::uint64_t CapturePacer::tick(std::uint64_t nowUs, const Deliver& deliver)
{
    m_largestBurst = std::max(m_largestBurst, std::exchange(m_arrived, 0));
    const std::size_t allowed = m_largestBurst + m_backlogBytes + m_frameBytes;
    if (buffered() > allowed)
        dropOldest(buffered() - allowed);
    unsigned due = 0;
    while (!m_stopped && m_next <= nowUs) {
        if (buffered() >= m_frameBytes) {
            std::memcpy(m_frame.data(), m_data.data() + m_start, m_frameBytes);
            m_start += m_frameBytes;
            if (!deliver(m_frame.data(), m_frameBytes)) {
                m_stopped = true;
                break;
            }
        }
        m_next += m_periodUs;
        // After ten periods in one tick, a timer still behind skips the rest and restarts one
        // period from now.
        if (++due >= kMaxCatchUp && m_next <= nowUs) {
            m_next = nowUs + m_periodUs;
            break;
        }
    }
    return m_next;
}

} // namespace Detail
} // namespace AudioEndpoint
} // namespace HV
