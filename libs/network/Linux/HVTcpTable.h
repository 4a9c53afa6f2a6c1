#pragma once

// Reading the kernel's TCP tables (/proc/net/tcp, /proc/net/tcp6) and the
// processes behind their sockets (/proc/<pid>/fd).

#include "HVNetwork.h"

#include <cstdint>
#include <istream>
#include <map>
#include <set>
#include <vector>

namespace HV {
namespace Network {
namespace Linux {

struct TcpTableRow {
    TcpConnectionInfo info;
    std::uint64_t inode = 0;
};

// The MIB TCP state number of a kernel TCP state (include/net/tcp_states.h);
// 0 for a state the kernel does not define.
std::uint32_t mibState(unsigned int kernelState);

// Appends the IPv4 rows of one table text: every row of /proc/net/tcp, the rows
// of IPv4-mapped addresses of /proc/net/tcp6 (ipv6 true). Returns false on a
// malformed text.
bool parseTcpTable(std::istream& in, bool ipv6, std::vector<TcpTableRow>& rows);

// The first process (in /proc order) holding a descriptor on each socket inode;
// inodes that no readable process holds are missing from the result.
std::map<std::uint64_t, std::uint32_t> socketOwners(const std::set<std::uint64_t>& inodes);

// Appends the IPv4 rows of /proc/net/tcp, or (ipv6) those of /proc/net/tcp6,
// which a kernel without IPv6 lacks, in the kernel's order. Each read costs a
// walk of the kernel's whole connection table. Returns 0 or the errno of the
// failure.
int readTcpTableFile(bool ipv6, std::vector<TcpTableRow>& rows);

// Appends the IPv4 rows of both tables: /proc/net/tcp, then /proc/net/tcp6.
int readTcpTableRows(std::vector<TcpTableRow>& rows);

// A snapshot of the IPv4 TCP table, with owning pids when withPids (else 0),
// sorted by local address and port, then remote address and port. Returns 0
// or the errno of the failure.
int readTcpTable(std::vector<TcpConnectionInfo>& rows, bool withPids);

} // namespace Linux
} // namespace Network
} // namespace HV
