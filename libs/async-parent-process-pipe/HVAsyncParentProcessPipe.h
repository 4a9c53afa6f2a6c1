#pragma once

#include "HVAsyncAppStream.h"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

namespace HV {
namespace Async {

// The child's end of the pipes of a process pipe: the three pipes its parent
// made for this process's id, as streams. in() carries what the parent
// writes; out() and error() go to the parent. The first failure of in() or
// out() (the parent has gone) disables all three and posts the callback once.
//
// The constructor blocks while it opens the pipes (up to about a second a
// pipe while the parent has not made them). When they cannot be opened the
// streams hold no pipe and their first operation fails. The streams are never
// replaced. Everything else runs on the thread of the io_context.
class ParentProcessPipe {
public:
    using Callback = std::function<void()>;

    explicit ParentProcessPipe(boost::asio::io_context& ioService);
    ~ParentProcessPipe();

    ParentProcessPipe(const ParentProcessPipe&) = delete;
    ParentProcessPipe& operator=(const ParentProcessPipe&) = delete;

    std::shared_ptr<AppStream::Out> in() const { return m_in; }
    std::shared_ptr<AppStream::In> out() const { return m_out; }
    std::shared_ptr<AppStream::In> error() const { return m_error; }

    void onAppStreamError(Callback callback) { m_onAppStreamError = std::move(callback); }

private:
    void initAppStreams();
    void handleAppStreamError();
    void fireOnAppStreamError();

    boost::asio::io_context& m_ioService;
    std::shared_ptr<AppStream::Out> m_in;
    std::shared_ptr<AppStream::In> m_out;
    std::shared_ptr<AppStream::In> m_error;
    Callback m_onAppStreamError;
};

} // namespace Async
} // namespace HV
