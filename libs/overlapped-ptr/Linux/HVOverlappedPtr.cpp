#include "HVOverlappedPtr.h"

#include "HVSimpleLogger.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace HV {
namespace Util {

void Overlapped::set()
{
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) is set already.
    [[maybe_unused]] const ssize_t n = ::write(m_event, &one, sizeof one);
}

void Overlapped::reset()
{
    std::uint64_t count = 0;
    // An event that is not set gives EAGAIN.
    [[maybe_unused]] const ssize_t n = ::read(m_event, &count, sizeof count);
}

bool Overlapped::isSet() const
{
    pollfd entry = {m_event, POLLIN, 0};
    return m_event >= 0 && ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

OverlappedPtr::Data::Data(boost::asio::io_context& ioService)
    : m_event(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)), m_handle(ioService)
{
    HV_TRACE_ENTRY();
    m_overlapped.m_event = m_event;
    if (m_event < 0)
        return;
    boost::system::error_code error;
    m_handle.assign(m_event, error);
    if (error) {
        ::close(m_event);
        m_event = -1;
        m_overlapped.m_event = -1;
    }
}

OverlappedPtr::Data::~Data()
{
    HV_TRACE_ENTRY();
    boost::system::error_code error;
    m_handle.close(error);
}

OverlappedPtr::OverlappedPtr(boost::asio::io_context& ioService) : m_data(std::make_shared<Data>(ioService))
{
    HV_TRACE_ENTRY();
}

Overlapped* OverlappedPtr::get() const
{
    return &m_data->m_overlapped;
}

void OverlappedPtr::asyncWait(Handler handler)
{
    HV_TRACE_ENTRY();
    m_data->m_handle.async_wait(boost::asio::posix::descriptor_base::wait_read, std::move(handler));
    if (m_data->m_event >= 0) {
        // The reactor watches for edges: adding zero wakes it again, so a wait
        // registered while the event is already set completes too.
        const std::uint64_t zero = 0;
        [[maybe_unused]] const ssize_t n = ::write(m_data->m_event, &zero, sizeof zero);
    }
}

void OverlappedPtr::cancel()
{
    HV_TRACE_ENTRY();
    boost::system::error_code error;
    m_data->m_handle.cancel(error);
}

} // namespace Util
} // namespace HV
