/*
 * Hooks the parent streams' failures to one handler: an error on in() or out() disables all three
 * streams, then hands the stored callback to postOnce on the io_context.
 */
#include "HVAsyncParentProcessPipe.h"

#include "HVAsyncProcessPipe.h"
#include "HVSimpleLogger.h"

namespace HV {
namespace Async {

ParentProcessPipe::ParentProcessPipe(boost::asio::io_context& ioService)
    : m_ioService(ioService)
{
    HV_TRACE_ENTRY();
    initAppStreams();
    // Only in() and out() report failures; error() is disabled with them but never triggers this
    // handler.
    m_in->onError([this]() { handleAppStreamError(); });
    m_out->onError([this]() { handleAppStreamError(); });
}

ParentProcessPipe::~ParentProcessPipe()
{
    HV_TRACE_ENTRY();
    // Streams kept by others must not call back into this object.
    m_in->onError(nullptr);
    m_out->onError(nullptr);
}

void ParentProcessPipe::handleAppStreamError()
{
    HV_TRACE_ENTRY();
    m_out->disable();
    m_in->disable();
    m_error->disable();
    fireOnAppStreamError();
}

void ParentProcessPipe::fireOnAppStreamError()
{
    HV_TRACE_ENTRY(static_cast<bool>(m_onAppStreamError));
    postOnce(m_ioService, m_onAppStreamError);
}

} // namespace Async
} // namespace HV
