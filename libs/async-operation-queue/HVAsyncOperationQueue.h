#pragma once

#include "HVSimpleLogger.h"

#include <deque>
#include <functional>
#include <memory>
#include <utility>

namespace HV {
namespace Async {

// Runs the asynchronous operations of one direction of a stream one at a time,
// in the order they were handed in: the next one starts only after the
// previous one's callback has returned. A disabled queue forgets what waits
// and drops every later operation; dropped operations never call back.
//
// Everything runs on the thread of the owner's I/O service. A performer must
// start an asynchronous operation that completes through the handler it is
// given, never inline. When the queue is destroyed with an operation in
// flight, that operation's callback is not called.
template <typename T, typename Callback>
class OperationQueue {
public:
    using Performer = std::function<void(std::shared_ptr<T>, Callback)>;

    class Operation {
    public:
        Operation(std::shared_ptr<T> data, Performer performer)
            : m_data(std::move(data))
            , m_performer(std::move(performer))
        {
        }

        void setCallback(Callback callback) { m_callback = std::move(callback); }
        // Once per operation: the callback goes to the operation in flight.
        void perform() { m_performer(m_data, std::move(m_callback)); }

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
        auto operation = std::make_shared<Operation>(data, std::move(performer));
        operation->setCallback(completeOperation(std::weak_ptr<Operation>(operation), std::move(data),
                                                 std::move(callback)));
        m_queue.push_back(std::move(operation));
    }

    void continuePerforming()
    {
        HV_TRACE_ENTRY(m_queue.size());
        if (m_current || m_queue.empty())
            return;
        m_current = std::move(m_queue.front());
        m_queue.pop_front();
        m_current->perform();
    }

    // Drops the waiting operations; the one in flight completes as usual.
    void clear() { m_queue.clear(); }

    void disable()
    {
        clear();
        m_isEnabled = false;
    }

    bool isEnabled() const { return m_isEnabled; }

private:
    // The handler the operation completes with: it keeps the data alive, but not the operation or the queue.
    Callback completeOperation(std::weak_ptr<Operation> weakOperation, std::shared_ptr<T> data, Callback callback)
    {
        return [this, weakOperation = std::move(weakOperation), data = std::move(data),
                callback = std::move(callback)](auto&&... args) {
            HV_TRACE_ENTRY_FREE(!weakOperation.expired(), data.get());
            if (weakOperation.expired())
                return;
            callback(args...);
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
