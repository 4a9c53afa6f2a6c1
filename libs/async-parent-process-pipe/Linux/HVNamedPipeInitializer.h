#pragma once

#include "HVAsyncProcessPipe.h"
#include "HVNamedPipe.h"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <string>

namespace HV {
namespace Async {

// The child's opening of the three pipes its parent made for the child's
// process id: out, error, then in, each with up to kAttempts tries, kPause
// apart (the first at once). Only the process that started this one
// is accepted at the other end. When any pipe cannot be opened, all three are
// closed and the failure is logged.
class ProcessPipe::NamedPipes {
public:
    static constexpr int kAttempts = 50;
    static constexpr std::chrono::milliseconds kPause{20};

    enum class Access { Read, Write };

    NamedPipes();

    NamedPipes(const NamedPipes&) = delete;
    NamedPipes& operator=(const NamedPipes&) = delete;

    bool isOpen() const { return m_out.isValid() && m_in.isValid() && m_error.isValid(); }

    // Hand a descriptor over to its new owner (-1 when the opening failed).
    int releaseOut() { return m_out.release(); }
    int releaseIn() { return m_in.release(); }
    int releaseError() { return m_error.release(); }

    // Up to kAttempts tries to open the pipe at path; invalid when none succeeded.
    static Pipe::Descriptor openNamedPipe(const boost::filesystem::path& path, Access access);

private:
    Pipe::Descriptor m_out;
    Pipe::Descriptor m_in;
    Pipe::Descriptor m_error;
};

} // namespace Async
} // namespace HV
