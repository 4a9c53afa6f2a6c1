/*
 * Names a pipe by its kind's word, indexed by the enum's value, joined to id.
 */
#include "HVAsyncAppStream.h"

namespace HV {
namespace Async {
namespace AppStream {

std::string pipeKindName(PipeKind kind, const std::string& id)
{
    static const char* const words[] = {"in", "out", "error"};
    return std::string(words[static_cast<int>(kind)]) + "-" + id;
}

} // namespace AppStream
} // namespace Async
} // namespace HV
