/*
 * Opens, for this process's id, the three pipes its parent made, retrying each while the parent
 * has not made it yet and refusing any peer but the parent; one pipe that cannot be opened closes
 * the others too.
 */
#include "HVNamedPipeInitializer.h"

#include "HVAsyncProcessPipeImpl.h"
#include "HVSimpleLogger.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace HV {
namespace Async {

// Out-of-class definitions for the static constants, since kPause is bound by reference when
// passed to sleep_for.
constexpr int ProcessPipe::NamedPipes::kAttempts;
constexpr std::chrono::milliseconds ProcessPipe::NamedPipes::kPause;

ProcessPipe::NamedPipes::NamedPipes()
{
    HV_TRACE_ENTRY();
    const std::string pid = std::to_string(::getpid());
    boost::system::error_code error;
    // An empty path from processPipeName makes openNamedPipe return an invalid descriptor at once,
    // without retrying.
    m_out = openNamedPipe(processPipeName(AppStream::PipeKind::Out, pid, error), Access::Write);
    m_error = openNamedPipe(processPipeName(AppStream::PipeKind::Error, pid, error), Access::Write);
    m_in = openNamedPipe(processPipeName(AppStream::PipeKind::In, pid, error), Access::Read);
    if (isOpen())
        return;
    HV_LOG_ERROR("unable to open one of named pipe: out=" << m_out.get() << ", in=" << m_in.get()
                                                          << ", error=" << m_error.get());
    // All or nothing: pipes that did open are closed again, so the release calls hand over -1 for
    // each.
    m_out.reset();
    m_in.reset();
    m_error.reset();
}

Pipe::Descriptor ProcessPipe::NamedPipes::openNamedPipe(const boost::filesystem::path& path, Access access)
{
    HV_TRACE_ENTRY_FREE(path);
    if (path.empty())
        return {};
    // With 50 tries and 19 pauses of 20 ms between them (the first try has no pause), a missing
    // pipe is given up on after about a second.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(kPause);
        boost::system::error_code error;
        Pipe::Descriptor pipe = Pipe::connectTo(path, error);
        if (!pipe.isValid())
            continue;
        // Only the process that started this one made these pipes.
        if (!Pipe::isExpectedPeer(pipe.get(), ::getppid(), path.string()))
            continue;
        // A one-way pipe: the other direction is shut.
        ::shutdown(pipe.get(), access == Access::Read ? SHUT_WR : SHUT_RD);
        return pipe;
    }
    return {};
}

} // namespace Async
} // namespace HV
