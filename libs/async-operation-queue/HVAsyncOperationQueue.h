#pragma once

#include "HVSimpleLogger.h"

#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace HV {
namespace Async {

// Runs the asynchronous operations of one direction of a stream one at a time,
// in the order they were handed in: the next one starts only after the
// previous one's callback has returned. A disabled queue forgets what waits
// and drops every later operation; dropped operations never call back, while
// takeWaiting() hands the callbacks of the waiting ones to the owner, which
// completes them itself.
//
// Everything runs on the thread of the owner's I/O service. A performer must
// start an asynchronous operation that completes through the handler it is
// given, never inline. When the queue is destroyed with an operation in
// flight, that operation's callback is not called. The callback of the
// operation in flight lives in the handler the performer was given: when
// that handler is destroyed without having run (its I/O service destroyed
// with the operation pending), the callback and what it holds go with it.
template <typename T, typename Callback>
class OperationQueue {
public:
    using Performer = std::function<void(std::shared_ptr<T>, Callback)>;

    class Operation {
    public:
        Operation(std::shared_ptr<T> data, Performer performer, Callback callback)
            : m_data(std::move(data))
            , m_performer(std::move(performer))
            , m_callback(std::move(callback))
        {
        }

        // Once per operation: done is the handler the performer completes with.
        void perform(Callback done) { m_performer(m_data, std::move(done)); }
        const std::shared_ptr<T>& data() const { return m_data; }
        // The caller's callback, taken once: by the handler the operation
        // starts with, or by takeWaiting().
        Callback takeCallback() { return std::move(m_callback); }

    private:
        std::shared_ptr<T> m_data;
        Performer m_performer;
        Callback m_callback;
    };

    OperationQueue() = default;
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    void perform(std::shared_ptr<T> data, Performer performer, Callback callback)
    {
        HV_TRACE_ENTRY(data.get(), m_queue.size(), m_isEnabled);
        if (!m_isEnabled)
            return;
        push(std::move(data), std::move(performer), std::move(callback));
        continuePerforming();
    }

    void push(std::shared_ptr<T> data, Performer performer, Callback callback)
    {
        m_queue.push_back(std::make_shared<Operation>(std::move(data), std::move(performer), std::move(callback)));
    }

    void continuePerforming()
    {
        HV_TRACE_ENTRY(m_queue.size());
        if (m_current || m_queue.empty())
            return;
        m_current = std::move(m_queue.front());
        m_queue.pop_front();
        m_current->perform(completeOperation(m_current));
    }

    // Drops the waiting operations; the one in flight completes as usual.
    void clear() { m_queue.clear(); }

    // Removes the waiting operations and returns their callbacks, in order,
    // for the owner to complete (each exactly once); the one in flight
    // completes as usual.
    std::vector<Callback> takeWaiting()
    {
        std::vector<Callback> callbacks;
        callbacks.reserve(m_queue.size());
        for (const auto& operation : m_queue)
            callbacks.push_back(operation->takeCallback());
        m_queue.clear();
        return callbacks;
    }

    std::size_t waitingCount() const { return m_queue.size(); }

    void disable()
    {
        clear();
        m_isEnabled = false;
    }

    bool isEnabled() const { return m_isEnabled; }

private:
    // The handler the operation in flight completes with: it keeps the data
    // and the caller's callback alive, but not the operation or the queue.
    // The queue holds no callback of its own for it, so a callback that holds
    // the queue's owner makes no cycle that outlives the handler.
    Callback completeOperation(const std::shared_ptr<Operation>& operation)
    {
        return [this, weakOperation = std::weak_ptr<Operation>(operation), data = operation->data(),
                callback = operation->takeCallback()](auto&&... args) mutable {
            HV_TRACE_ENTRY_FREE(!weakOperation.expired(), data.get());
            if (weakOperation.expired())
                return;
            // Taken for the call: the callback may destroy the queue's owner,
            // and with it whatever else holds this handler.
            const Callback run = std::move(callback);
            run(args...);
            // The callback may have destroyed the queue's owner, and the queue with it.
            if (weakOperation.expired())
                return;
            m_current.reset();
            continuePerforming();
        };
    }

    std::deque<std::shared_ptr<Operation>> m_queue;
    std::shared_ptr<Operation> m_current;
    bool m_isEnabled = true;
};

} // namespace Async
} // namespace HV
