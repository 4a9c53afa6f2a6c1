/*
 * Builds the three streams from the pipes the parent made for this process's id, each named by its
 * kind and that id; a pipe that failed to open hands over -1, giving a stream whose first
 * operation fails.
 */
#include "HVAsyncParentProcessPipe.h"

#include "HVNamedPipeInitializer.h"
#include "HVSimpleLogger.h"

#include <unistd.h>

namespace HV {
namespace Async {

void ParentProcessPipe::initAppStreams()
{
    HV_TRACE_ENTRY();
    const std::string pid = std::to_string(::getpid());
    // Blocks here while all three pipes are opened or given up on.
    ProcessPipe::NamedPipes pipes;
    m_in = AppStream::create<AppStream::Out>(m_ioService, pipes.releaseIn(),
                                             AppStream::pipeKindName(AppStream::PipeKind::In, pid));
    m_out = AppStream::create<AppStream::In>(m_ioService, pipes.releaseOut(),
                                             AppStream::pipeKindName(AppStream::PipeKind::Out, pid));
    m_error = AppStream::create<AppStream::In>(m_ioService, pipes.releaseError(),
                                               AppStream::pipeKindName(AppStream::PipeKind::Error, pid));
}

} // namespace Async
} // namespace HV
