#pragma once

#include "HVSimpleLogger.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace HV {
namespace Async {

namespace Detail {

// Calls a completion callback whose first argument is an error code with
// "operation aborted" and default values for the rest.
template <typename Callback>
struct Abort;

template <typename... Rest>
struct Abort<std::function<void(const boost::system::error_code&, Rest...)>> {
    template <typename F>
    static void call(const F& callback)
    {
        callback(boost::asio::error::operation_aborted, std::decay_t<Rest>{}...);
    }
};

} // namespace Detail

// Runs the asynchronous operations of one direction of a stream one at a time,
// in the order they were handed in: the next one starts only after the
// previous one's callback has returned. Every operation completes exactly
// once: through its performer, or, when it is dropped (by clear(), by
// disable(), or handed to a disabled queue), with "operation aborted", posted
// to the executor in the order of the operations. Callback is a
// std::function whose first argument is an error code.
//
// Everything runs on the thread of the executor. A performer must start an
// asynchronous operation that completes through the handler it is given,
// never inline. Destroying the queue ends what has not completed without a
// call: the operation in flight, and dropped ones whose completion has not
// run yet. The callback of the operation in flight lives in the handler the
// performer was given: when that handler is destroyed without having run
// (its I/O service destroyed with the operation pending), the callback and
// what it holds go with it.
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
        // starts with, or when it is dropped.
        Callback takeCallback() { return std::move(m_callback); }

    private:
        std::shared_ptr<T> m_data;
        Performer m_performer;
        Callback m_callback;
    };

    explicit OperationQueue(boost::asio::any_io_executor executor)
        : m_executor(std::move(executor))
    {
    }
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    void perform(std::shared_ptr<T> data, Performer performer, Callback callback)
    {
        HV_TRACE_ENTRY(data.get(), m_queue.size(), m_isEnabled);
        if (!m_isEnabled) {
            std::vector<Callback> dropped;
            dropped.push_back(std::move(callback));
            abort(std::move(dropped));
            return;
        }
        m_queue.push_back(std::make_shared<Operation>(std::move(data), std::move(performer), std::move(callback)));
        continuePerforming();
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

    // Drops the waiting operations, each completing with "operation
    // aborted" once the current handler has returned; the one in flight
    // completes as usual.
    void clear()
    {
        std::vector<Callback> dropped;
        dropped.reserve(m_queue.size());
        for (const auto& operation : m_queue)
            dropped.push_back(operation->takeCallback());
        m_queue.clear();
        abort(std::move(dropped));
    }

    std::size_t waitingCount() const { return m_queue.size(); }

    // Drops the waiting operations as clear() does, and every later one.
    void disable()
    {
        clear();
        m_isEnabled = false;
    }

    bool isEnabled() const { return m_isEnabled; }

private:
    void abort(std::vector<Callback> dropped)
    {
        if (dropped.empty())
            return;
        HV_TRACE_ENTRY(dropped.size());
        boost::asio::post(m_executor, [life = std::weak_ptr<const bool>(m_life), dropped = std::move(dropped)] {
            for (const Callback& callback : dropped) {
                if (life.expired())
                    return;
                Detail::Abort<Callback>::call(callback);
            }
        });
    }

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

    boost::asio::any_io_executor m_executor;
    std::deque<std::shared_ptr<Operation>> m_queue;
    std::shared_ptr<Operation> m_current;
    bool m_isEnabled = true;
    // Expires with the queue: dropped operations whose completion has not
    // run by then are not called.
    std::shared_ptr<const bool> m_life = std::make_shared<const bool>(true);
};

} // namespace Async
} // namespace HV
