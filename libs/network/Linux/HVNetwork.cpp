#include "HVNetwork.h"

#include "HVSimpleLogger.h"
#include "HVTcpTable.h"

#include <vector>

namespace HV {
namespace Network {

boost::optional<TcpConnectionInfo> searchInTcpTable(std::function<bool(const TcpConnectionInfo&)> predicate)
{
    HV_TRACE_ENTRY_FREE();
    std::vector<TcpConnectionInfo> rows;
    if (int rc = Linux::readTcpTable(rows)) {
        HV_LOG_FATAL("GetTcpTable2() failed, error=" << rc);
        return boost::none;
    }
    for (const TcpConnectionInfo& row : rows) {
        if (predicate(row))
            return row;
    }
    return boost::none;
}

} // namespace Network
} // namespace HV
