#pragma once

#include "HVMessageQueue.h"

#include <systemd/sd-bus.h>

#include <functional>
#include <vector>

namespace HV {
namespace Desktop {

// The user's D-Bus session bus, served by the calling thread's message queue.
// Without a bus (none running, or it went away) it tries again every few
// seconds and says so once in the log; the owners learn of every new
// connection through onConnected and set their objects up again there.
class SessionBus {
public:
    static constexpr std::chrono::milliseconds kRetryInterval{2000};

    explicit SessionBus(MessageQueue::Queue& queue);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The connection, or null while there is none.
    sd_bus* get() const { return m_bus; }
    MessageQueue::Queue& queue() const { return m_queue; }

    // Called after every successful connection (at once when connected now).
    void onConnected(std::function<void()> callback);

    // Handles what is pending and sends what was queued; owners call it after
    // they queue messages from outside a bus callback.
    void pump();
    // Sends everything queued, waiting for it (at shut-down).
    void flush();

private:
    void connect();
    void disconnect();
    void updateWatch();

    MessageQueue::Queue& m_queue;
    sd_bus* m_bus = nullptr;
    MessageQueue::WatchId m_watch = 0;
    MessageQueue::TimerId m_timer = 0;
    std::vector<std::function<void()>> m_onConnected;
    bool m_missingLogged = false;
    bool m_pumping = false;
};

// Frees an sd-bus slot when it goes.
struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

} // namespace Desktop
} // namespace HV
