/*
 * Writes a process's name, owner and id as one log fragment, led by a space.
 */
#include "HVTaskList.h"

namespace HV {
namespace TaskList {

std::ostream& operator<<(std::ostream& out, const TaskInfo& info)
{
    return out << " PROCESS '" << info.processName << "', OWNER '" << info.owner << "', PID " << info.processId;
}

} // namespace TaskList
} // namespace HV
