/*
 * Frames JSON messages between the engine and its parent: receive reads one request from
 * descriptor 0 and maps each read outcome to an exception, and send writes one message and
 * replaces an oversized answer with an error.
 */
#include "HVChannel.h"

#include "HVSimpleLogger.h"

#include <ios>
#include <string>

namespace HV {

MessageTooBig::MessageTooBig(std::uint32_t length)
    : std::runtime_error("Message too big, length = " + std::to_string(length))
{
}

InputEnded::InputEnded()
    : std::ios_base::failure("closed stdin", std::io_errc::stream)
{
}

Channel::Channel()
    : m_in(0)
    , m_out(Sync::AppStream::detachToNull(1))
{
    HV_TRACE_ENTRY();
}

VariantMap Channel::receive()
{
    HV_TRACE_ENTRY();
    std::string text;
    const Stream::IOResult result = m_in.readMessage(text);
    if (result.valid())
        return jsonToVariantMap(text);
    // A clean end between frames is logged at info level, as the normal shutdown.
    if (result.ended()) {
        HV_LOG_INFO("Error on read: " << result.toString());
        throw InputEnded();
    }
    HV_LOG_ERROR("Error on read: " << result.toString());
    // The payload was read through, so the caller may go on to the next frame.
    if (result.skippedWhole())
        throw MessageTooBig(result.length);
    throw std::ios_base::failure("closed stdin", std::io_errc::stream);
}

void Channel::send(VariantMap message)
{
    HV_TRACE_ENTRY();
    const std::string text = variantMapToJson(message);
    const Stream::IOResult result = m_out.writeMessage(text);
    if (result.valid())
        return;
    HV_LOG_ERROR("Error on write: " << result.toString());
    // An answer too big to send is answered with the error body instead, so
    // that its request does not wait for ever; an event is lost.
    const auto id = message.find("id");
    // Only a too-big answer is replaced: other failures, messages without an id and events are
    // dropped.
    if (!result.tooBig() || id == message.end() || message.count("event"))
        return;
    VariantMap error;
    error["id"] = id->second;
    // message is a copy, so operator[] may add the key to it without touching the caller's map.
    error["hostId"] = message["hostId"];
    error["error"] = std::string(MessageTooBig(result.length).what());
    const Stream::IOResult refused = m_out.writeMessage(variantMapToJson(error));
    if (!refused.valid())
        HV_LOG_ERROR("Error on write: " << refused.toString());
}

} // namespace HV
