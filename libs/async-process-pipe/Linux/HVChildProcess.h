#pragma once

#include "Linux/HVPlatformImpl.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace HV {
namespace Async {

// A started child program, held by a pidfd. The child is reaped on the
// io_context as soon as it ends, whoever still holds this object; a reaped
// child is never signalled.
class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
public:
    // Starts argv[0] (a path) with argv as given, no shell: standard streams
    // on /dev/null, no other inherited descriptor, default signal handling and
    // mask, the caller's environment, workingDir as its folder when that is
    // not empty, and the given process group. With a program descriptor (not
    // negative), the file it holds runs instead of argv[0]'s path. Null, with
    // error, when the program cannot be started.
    static std::shared_ptr<ChildProcess> spawn(boost::asio::io_context& ioService,
                                               const std::vector<std::string>& argv,
                                               const boost::filesystem::path& workingDir,
                                               boost::system::error_code& error,
                                               Platform::ProcessGroup group = Platform::ProcessGroup::Inherited,
                                               int program = -1);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Readable once the child has ended; -1 after it has been reaped.
    int pidfd() const;
    bool hasEnded() const { return m_reaped; }

    // SIGKILL, unless the child has been reaped already.
    void terminate();
    // Blocks until the child has ended, and reaps it.
    void wait();
    // callback runs, from a handler of the io_context, once the child has
    // ended and has been reaped there; it replaces an earlier one.
    void onEnded(std::function<void()> callback) { m_onEnded = std::move(callback); }

private:
    ChildProcess(boost::asio::io_context& ioService, pid_t pid, int pidfd);

    void watch();
    void reap(bool block);

    pid_t m_pid;
    mutable boost::asio::posix::stream_descriptor m_pidfd;
    bool m_reaped = false;
    std::function<void()> m_onEnded;
};

} // namespace Async
} // namespace HV
