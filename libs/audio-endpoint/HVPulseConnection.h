#pragma once

// One connection to the sound server: a libpulse context on a threaded main
// loop of its own. Internal to the audio-endpoint library.

#include "HVAudioEndpoint.h"
#include "HVPulseLibrary.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace HV {
namespace AudioEndpoint {
namespace Detail {

class PulseConnection {
public:
    using Milliseconds = std::chrono::milliseconds;

    // Connects to the server named by the environment (PULSE_SERVER, or the
    // user's default); gives up after `timeout`. A `quiet` failure is logged
    // at DEBUG only. Loads libpulse on first use: without it, NotConnected.
    static Result<std::unique_ptr<PulseConnection>> open(const std::string& clientName, Milliseconds timeout,
                                                         bool quiet = false);

    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // libpulse's functions, loaded.
    const PulseLibrary& pa() const { return *m_pa; }
    pa_context* context() const { return m_context; }
    pa_mainloop_api* api() const { return m_pa->threaded_mainloop_get_api(m_mainloop); }

    // Holds the main loop's lock (recursive) for its lifetime.
    class Lock {
    public:
        explicit Lock(const PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        const PulseConnection& m_connection;
    };

    // With the lock held: waits until `done` returns true, the context fails
    // or the time is up. Never call on the event thread.
    Error waitFor(const std::function<bool()>& done, Milliseconds timeout);

    // With the lock held: waits for the operation to end and releases it;
    // its callback must call signal(). A late operation is cancelled, so its
    // callback never runs after this returns.
    Error complete(pa_operation* operation, Milliseconds timeout);

    // Wakes the waiters (from the event thread).
    void signal();

    bool isReady() const;
    bool inEventThread() const;

    // Called on the event thread once, when the connection to the server ends.
    void setLostHandler(std::function<void()> handler);

private:
    explicit PulseConnection(const PulseLibrary& pa) : m_pa(&pa) {}
    static void onStateChanged(pa_context* context, void* self);

    const PulseLibrary* m_pa;
    pa_threaded_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
    bool m_wasReady = false;
    std::function<void()> m_lostHandler;
};

// An operation whose callback reports success or failure.
struct SuccessRequest {
    PulseConnection* connection;
    bool success = false;
};

// Callbacks of such operations, on contexts and on streams; `request` is the SuccessRequest.
void onContextSuccess(pa_context* context, int success, void* request);
void onStreamSuccess(pa_stream* stream, int success, void* request);

// With the lock held: waits for the operation, then turns what it reported into an error.
Error completeRequest(pa_operation* operation, SuccessRequest& request, std::chrono::milliseconds timeout);

} // namespace Detail
} // namespace AudioEndpoint
} // namespace HV
