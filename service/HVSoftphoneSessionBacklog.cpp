/*
 * Counts the memory held by a session's waiting messages against a limit, with hysteresis: the
 * shared State turns full once the count passes the limit and turns back only when the count falls
 * to half of it, calling the owner's callback at each turn. add() prices a message with costOf and
 * returns a Ticket that holds the State weakly together with that cost. The ticket gives the cost
 * back when it is destroyed, assigned over or released. A ticket that outlives the backlog finds
 * no State and gives back nothing.
 */
#include "HVSoftphoneSessionBacklog.h"

#include "HVSimpleLogger.h"

#include <algorithm>
#include <utility>

namespace HV {

struct SoftphoneSessionBacklog::State {
    explicit State(std::size_t bound)
        : limit(bound)
    {
    }

    void add(std::size_t cost)
    {
        bytes += cost;
        // Only the crossing fires. With limit 1000, adding 600 and then 600 turns the backlog full
        // at 1200, and further adds while it is full fire nothing.
        if (isFull || bytes <= limit)
            return;
        isFull = true;
        fire();
    }

    void remove(std::size_t cost)
    {
        // Clamped, so an over-large return leaves zero rather than wrapping the unsigned count.
        bytes -= std::min(cost, bytes);
        // With limit 1000, full clears only at 500 or below; at 501 it stays full.
        if (!isFull || bytes > limit / 2)
            return;
        isFull = false;
        fire();
    }

    void fire() const
    {
        // A copy: the callback may replace itself.
        if (const Callback callback = onChange)
            callback(isFull);
    }

    std::size_t limit;
    std::size_t bytes = 0;
    bool isFull = false;
    Callback onChange;
};

SoftphoneSessionBacklog::Ticket::Ticket(std::weak_ptr<State> state, std::size_t bytes)
    : m_state(std::move(state))
    , m_bytes(bytes)
{
}

SoftphoneSessionBacklog::Ticket::~Ticket()
{
    release();
}

SoftphoneSessionBacklog::Ticket::Ticket(Ticket&& other) noexcept
    : m_state(std::move(other.m_state))
    , m_bytes(std::exchange(other.m_bytes, 0))
{
    other.m_state.reset();
}

SoftphoneSessionBacklog::Ticket& SoftphoneSessionBacklog::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        // Gives back this ticket's own cost before taking over the other's.
        release();
        m_state = std::move(other.m_state);
        other.m_state.reset();
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void SoftphoneSessionBacklog::Ticket::release()
{
    const std::shared_ptr<State> state = m_state.lock();
    // The state and the cost are both cleared, so a second release gives back nothing.
    m_state.reset();
    if (state)
        state->remove(std::exchange(m_bytes, 0));
}

SoftphoneSessionBacklog::SoftphoneSessionBacklog(std::size_t limit)
    : m_state(std::make_shared<State>(limit))
{
    HV_TRACE_ENTRY(limit);
}

SoftphoneSessionBacklog::Ticket SoftphoneSessionBacklog::add(const ChannelMessage& message)
{
    const std::size_t cost = costOf(message);
    // The ticket first: it gives the cost back whatever the callback does.
    Ticket ticket(m_state, cost);
    m_state->add(cost);
    return ticket;
}

void SoftphoneSessionBacklog::onChange(Callback callback)
{
    m_state->onChange = std::move(callback);
}

std::size_t SoftphoneSessionBacklog::bytes() const
{
    return m_state->bytes;
}

std::size_t SoftphoneSessionBacklog::limit() const
{
    return m_state->limit;
}

bool SoftphoneSessionBacklog::isFull() const
{
    return m_state->isFull;
}

std::size_t SoftphoneSessionBacklog::costOf(const ChannelMessage& message)
{
    // Capacities rather than sizes, so each buffer counts at what it has allocated. With one
    // channel name, the cost is 640 plus the message's capacity, plus one string object, two
    // pointers and that name's capacity.
    std::size_t cost = kMessageOverhead + message.message().capacity();
    // Each name is a list node beside its text.
    for (const std::string& name : message.channel())
        cost += sizeof(std::string) + 2 * sizeof(void*) + name.capacity();
    return cost;
}

} // namespace HV
