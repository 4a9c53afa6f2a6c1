#include "HVNetwork.h"

#include "HVSimpleLogger.h"
#include "HVSocketOwner.h"
#include "HVTcpTable.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <vector>

namespace HV {
namespace Network {

boost::optional<TcpConnectionInfo> searchInTcpTable(std::function<bool(const TcpConnectionInfo&)> predicate,
                                                    RowOwner owner)
{
    HV_TRACE_ENTRY_FREE(owner == RowOwner::UserOnly);
    std::vector<TcpConnectionInfo> rows;
    if (int rc = Linux::readTcpTable(rows, owner == RowOwner::UserAndProcess)) {
        HV_LOG_FATAL("GetTcpTable2() failed, error=" << rc);
        return boost::none;
    }
    for (const TcpConnectionInfo& row : rows) {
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

bool hasOtherListener(std::uint16_t port, const std::vector<int>& own)
{
    HV_TRACE_ENTRY_FREE(port, own.size());
    std::set<std::uint64_t> ownInodes;
    for (int descriptor : own) {
        struct stat info {};
        if (descriptor >= 0 && ::fstat(descriptor, &info) == 0)
            ownInodes.insert(info.st_ino);
    }
    std::vector<Linux::TcpTableRow> rows;
    if (int rc = Linux::readTcpTableRows(rows)) {
        HV_LOG_WARN("Cannot read the TCP table, error=" << rc);
        return false;
    }
    // The MIB state number of LISTEN.
    constexpr std::uint32_t kListen = 2;
    return std::any_of(rows.begin(), rows.end(), [&](const Linux::TcpTableRow& row) {
        return row.info.state == kListen && row.info.localPort == port && ownInodes.count(row.inode) == 0;
    });
}

} // namespace Network
} // namespace HV
