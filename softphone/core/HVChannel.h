#pragma once

#include "HVSingleton.h"
#include "HVSyncAppStream.h"
#include "HVVariant.h"

#include <cstdint>
#include <ios>
#include <stdexcept>

namespace HV {

// The engine's end of the link to its parent: requests are read from
// standard input, responses, errors and events are written as JSON frames to
// the parent's output pipe. Once the channel exists, whatever other code
// writes to standard output goes to /dev/null. One per process.
class Channel : public Util::Singleton<Channel> {
public:
    // Reads descriptor 0 and takes descriptor 1 over.
    Channel();

    // Blocks until one request frame has been read and returns its content.
    // Throws InputEnded when the parent closed the input between frames,
    // std::ios_base::failure ("closed stdin") when the input is broken or out
    // of step, MessageTooBig for a frame above the limit (read
    // through: the next frame can be read), and the JSON reader's
    // std::runtime_error for a text that is not JSON. Request thread only.
    VariantMap receive();

    // Writes message as one frame; a failed write is logged and the message
    // dropped. An answer above the write limit is logged and replaced by the
    // error body {"error": "Message too big, length = N", "hostId", "id"}. Throws boost::bad_any_cast, before writing anything,
    // for a value without JSON form. Any thread.
    void send(VariantMap message);

private:
    Sync::AppStream::Out m_in;
    Sync::AppStream::In m_out;
};

// The input's normal end: the parent closed it between two frames.
class InputEnded : public std::ios_base::failure {
public:
    InputEnded();
};

// A request frame too big for the engine; its payload was read through.
class MessageTooBig : public std::runtime_error {
public:
    explicit MessageTooBig(std::uint32_t length);
};

} // namespace HV
