#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

namespace HV {
namespace Async {

// What a queue holds, counted by bytes and by number of entries. Each entry
// holds a Ticket for as long as it is kept; the ticket gives its bytes and its
// place back when it goes (taken, dropped, or destroyed with its queue), and
// may outlive the budget (it then counts nowhere). fits() tells whether one
// entry more stays within the limit; the owner decides what to do past it.
//
// The budget is high once either count has passed its high mark, and low
// again once both are back at or under their low marks (by default the limit,
// and half of it). The watermark callback hears each change, posted
// to the executor and never called from within take() or a ticket's
// destruction; changes that cancel out before it runs are not told.
//
// Runs on the thread of the executor.
class Budget {
public:
    struct Bound {
        std::size_t bytes = std::numeric_limits<std::size_t>::max();
        std::size_t count = std::numeric_limits<std::size_t>::max();
    };
    // true once the budget is high, false once it is low again.
    using Callback = std::function<void(bool isHigh)>;

private:
    struct State {
        State(boost::asio::any_io_executor ioExecutor, Bound bound)
            : executor(std::move(ioExecutor))
            , limit(bound)
            , high(bound)
            , low{bound.bytes / 2, bound.count / 2}
        {
        }

        void add(std::size_t size)
        {
            bytes += size;
            ++count;
            if (!isHigh && (bytes > high.bytes || count > high.count))
                change(true);
        }

        void remove(std::size_t size)
        {
            bytes -= std::min(size, bytes);
            count -= std::min<std::size_t>(1, count);
            if (isHigh && bytes <= low.bytes && count <= low.count)
                change(false);
        }

        void change(bool toHigh)
        {
            isHigh = toHigh;
            if (!onChange || isTelling)
                return;
            isTelling = true;
            std::weak_ptr<State> weakState = self;
            boost::asio::post(executor, [weakState] {
                if (const auto state = weakState.lock())
                    state->tell();
            });
        }

        void tell()
        {
            isTelling = false;
            if (isHigh == toldHigh || !onChange)
                return;
            toldHigh = isHigh;
            // A copy: the callback may replace itself.
            const Callback callback = onChange;
            callback(toldHigh);
        }

        boost::asio::any_io_executor executor;
        Bound limit;
        Bound high;
        Bound low;
        std::size_t bytes = 0;
        std::size_t count = 0;
        bool isHigh = false;
        bool toldHigh = false;
        bool isTelling = false;
        Callback onChange;
        std::weak_ptr<State> self;
    };

public:
    class Ticket {
    public:
        Ticket() = default;
        ~Ticket() { release(); }
        Ticket(Ticket&& other) noexcept
            : m_state(std::exchange(other.m_state, {}))
            , m_bytes(std::exchange(other.m_bytes, 0))
        {
        }
        Ticket& operator=(Ticket&& other) noexcept
        {
            if (this != &other) {
                release();
                m_state = std::exchange(other.m_state, {});
                m_bytes = std::exchange(other.m_bytes, 0);
            }
            return *this;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        // Gives the bytes and the place back now.
        void release()
        {
            if (const auto state = std::exchange(m_state, {}).lock())
                state->remove(std::exchange(m_bytes, 0));
        }

    private:
        friend class Budget;
        Ticket(std::weak_ptr<State> state, std::size_t bytes)
            : m_state(std::move(state))
            , m_bytes(bytes)
        {
        }

        std::weak_ptr<State> m_state;
        std::size_t m_bytes = 0;
    };

    Budget(boost::asio::any_io_executor executor, Bound limit)
        : m_state(std::make_shared<State>(std::move(executor), limit))
    {
        m_state->self = m_state;
    }

    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Counts an entry of bytes until its ticket goes, whatever the marks.
    Ticket take(std::size_t bytes)
    {
        // The ticket first: it gives the entry back whatever follows.
        Ticket ticket(m_state, bytes);
        m_state->add(bytes);
        return ticket;
    }

    // An entry of bytes more would keep the budget within its limit.
    bool fits(std::size_t bytes) const
    {
        const Bound& limit = m_state->limit;
        return m_state->count < limit.count && bytes <= limit.bytes && m_state->bytes <= limit.bytes - bytes;
    }

    // Replaces the limit; the marks stay.
    void setLimit(Bound limit) { m_state->limit = limit; }
    // Replaces the marks (low: where the budget is low again).
    void setMarks(Bound high, Bound low)
    {
        m_state->high = high;
        m_state->low = low;
    }
    void onChange(Callback callback) { m_state->onChange = std::move(callback); }

    std::size_t bytes() const { return m_state->bytes; }
    std::size_t count() const { return m_state->count; }
    const Bound& limit() const { return m_state->limit; }
    bool isHigh() const { return m_state->isHigh; }

private:
    std::shared_ptr<State> m_state;
};

} // namespace Async
} // namespace HV
