#pragma once

#include "HVChannelMessage.h"

#include <cstddef>
#include <functional>
#include <memory>

namespace HV {

// What waits for one engine, counted at what it costs in memory: every
// waiting message holds a Ticket for as long as it is kept, and gives its
// cost back when the ticket goes (written, dropped or destroyed with its
// queue). The owner hears when the count passes the limit, and again once it
// has fallen to half of it.
//
// Runs on the service's I/O thread. Tickets may outlive the backlog; they
// then count nowhere.
class SoftphoneSessionBacklog {
public:
    // true when the count has passed the limit, false once it is back at
    // half of it.
    using Callback = std::function<void(bool isFull)>;

    // What one waiting message costs beside its text and its channel's names:
    // the message, its frame, the write queued with it and their allocations
    // (a flood of small requests held about 800 bytes a message in all).
    static constexpr std::size_t kMessageOverhead = 640;

private:
    struct State;

public:
    class Ticket {
    public:
        Ticket() = default;
        ~Ticket();
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        friend class SoftphoneSessionBacklog;
        Ticket(std::weak_ptr<State> state, std::size_t bytes);
        void release();

        std::weak_ptr<State> m_state;
        std::size_t m_bytes = 0;
    };

    explicit SoftphoneSessionBacklog(std::size_t limit);

    SoftphoneSessionBacklog(const SoftphoneSessionBacklog&) = delete;
    SoftphoneSessionBacklog& operator=(const SoftphoneSessionBacklog&) = delete;

    // Counts message until the ticket goes.
    Ticket add(const ChannelMessage& message);
    void onChange(Callback callback);

    std::size_t bytes() const;
    std::size_t limit() const;
    bool isFull() const;

    static std::size_t costOf(const ChannelMessage& message);

private:
    std::shared_ptr<State> m_state;
};

} // namespace HV
