#pragma once

#include "HVAsyncAppStream.h"
#include "HVNamedPipe.h"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace HV {
namespace Async {

// The socket path of a child's pipe: <runtime folder>/halvophone-<kind>-<id>.
boost::filesystem::path processPipeName(AppStream::PipeKind kind, const std::string& id,
                                        boost::system::error_code& error);

// The child's argv: the program, then args split at blanks; a double-quoted
// part keeps its blanks, and \" inside it stands for a quote.
std::vector<std::string> commandLine(const std::string& application, const std::string& args);

} // namespace Async

// Waits until the child, and no other process, has connected to listener:
// the connected socket, or an invalid one after "Error on getting '<name>':
// <code>" when the child ends first, the deadline passes or listener failed
// (listenError). A peer that is not the child is refused and the wait goes on.
Pipe::Descriptor connectNamedPipe(const Pipe::Descriptor& listener, const boost::system::error_code& listenError,
                                  const std::string& name, pid_t child, int childPidfd,
                                  std::chrono::steady_clock::time_point deadline);

} // namespace HV
