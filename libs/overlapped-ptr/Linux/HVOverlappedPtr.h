#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>

namespace HV {
namespace Util {

// The completion record of one operation: a manual-reset event on an eventfd.
// The operation resets it when it begins and sets it when it ends; it stays set
// until the next reset.
class Overlapped {
public:
    void set();
    void reset();
    bool isSet() const;
    // The eventfd, or -1 when none could be made.
    int event() const { return m_event; }

private:
    friend class OverlappedPtr;
    int m_event = -1;
};

// A copyable handle, shared by its copies, on one completion record and the asio
// descriptor that waits for its event on an io_context. Waits are abandoned by
// cancel() or by the release of the last copy; the operation itself is never
// cancelled here.
class OverlappedPtr {
public:
    using Handler = std::function<void(const boost::system::error_code&)>;

    explicit OverlappedPtr(boost::asio::io_context& ioService);

    // The record to hand to the operation; valid while any copy exists.
    Overlapped* get() const;

    // Calls handler on the io_context once the event is set (at once when it is
    // set already): with success, with operation_aborted after cancel() or the
    // release of the last copy, with bad_descriptor when no event could be made.
    void asyncWait(Handler handler);

    // Abandons every pending wait; an error of the cancellation is dropped.
    void cancel();

private:
    struct Data {
        explicit Data(boost::asio::io_context& ioService);
        ~Data();
        Data(const Data&) = delete;
        Data& operator=(const Data&) = delete;

        int m_event;
        Overlapped m_overlapped;
        boost::asio::posix::stream_descriptor m_handle;
    };

    std::shared_ptr<Data> m_data;
};

} // namespace Util
} // namespace HV
