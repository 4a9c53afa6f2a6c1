/*
 * Linux versions of the table search and the uid lookup. searchInTcpTable reads the whole table,
 * collecting process ids only for UserAndProcess, and returns a copy of the first row the
 * predicate accepts. findUserByTcpConnection passes the four endpoint values to the socket-owner
 * lookup.
 */
#include "HVNetwork.h"

#include "HVSimpleLogger.h"
#include "HVSocketOwner.h"
#include "HVTcpTable.h"

#include <vector>

namespace HV {
namespace Network {

boost::optional<TcpConnectionInfo> searchInTcpTable(std::function<bool(const TcpConnectionInfo&)> predicate,
                                                    RowOwner owner)
{
    HV_TRACE_ENTRY_FREE(owner == RowOwner::UserOnly);
    std::vector<TcpConnectionInfo> rows;
    // A nonzero rc is logged and returned as none, the same result as no match.
    if (int rc = Linux::readTcpTable(rows, owner == RowOwner::UserAndProcess)) {
        HV_LOG_FATAL("GetTcpTable2() failed, error=" << rc);
        return boost::none;
    }
    for (const TcpConnectionInfo& row : rows) {
        // Rows are tested in the order readTcpTable returns them, and the search stops at the
        // first accepted row.
        if (predicate(row))
            return row;
    }
    return boost::none;
}

boost::optional<std::uint32_t> findUserByTcpConnection(std::uint32_t localAddress, std::uint16_t localPort,
                                                       std::uint32_t remoteAddress, std::uint16_t remotePort)
{
    // No trace entry: the listener asks for every local peer, refused ones
    // too, whose log is bounded.
    return Linux::connectionUid(Linux::TcpEndpoints{localAddress, localPort, remoteAddress, remotePort});
}

} // namespace Network
} // namespace HV
