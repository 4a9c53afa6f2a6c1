/*
 * Reads the IPv4 rows of the kernel's TCP tables under /proc/net and, on request, the process
 * holding each row's socket. parseTcpTable turns one table text into TcpTableRow values through
 * parseEndpoint and the number parsers. readTcpTableFile and readTcpTableRows feed it the tcp
 * file, then the tcp6 file, appending to one vector. readTcpTable gathers the rows' nonzero
 * inodes, has socketOwners match them against the socket links under each /proc/<pid>/fd, fills in
 * the pids and sorts the rows.
 */
#include "HVTcpTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>

namespace HV {
namespace Network {
namespace Linux {
namespace {

// At most 16 hex digits always fit in 64 bits, so stoull cannot throw here; value is still written
// when it exceeds limit and false is returned.
bool parseHex(const std::string& text, unsigned long long limit, unsigned long long& value)
{
    if (text.empty() || text.size() > 16 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return false;
    value = std::stoull(text, nullptr, 16);
    return value <= limit;
}

// 19 digits stay below 10^19, inside the 64-bit range, so stoull cannot throw; a sign is not a
// digit, so "-1" is rejected.
bool parseDecimal(const std::string& text, unsigned long long& value)
{
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    value = std::stoull(text);
    return true;
}

// One "ADDRESS:PORT" field. The kernel prints the address as the 32-bit words of
// its network-order bytes read as native integers, and the port in host order.
bool parseEndpoint(const std::string& field, bool ipv6, bool& mapped, std::uint32_t& address, std::uint16_t& port)
{
    // The colon must follow exactly 8 address digits (IPv4 table) or 32 (IPv6 table); a field
    // without a colon gives npos and fails.
    const std::size_t colon = field.find(':');
    const std::size_t digits = ipv6 ? 32 : 8;
    if (colon != digits)
        return false;
    unsigned char bytes[16] = {};
    // Each 8-digit word is stored back as the native integer it was printed from, which restores
    // the network-order bytes: on a little-endian host "0100007F" becomes 7F 00 00 01, that is
    // 127.0.0.1.
    for (std::size_t word = 0; word < digits / 8; ++word) {
        unsigned long long value = 0;
        if (!parseHex(field.substr(word * 8, 8), 0xFFFFFFFFull, value))
            return false;
        const std::uint32_t native = static_cast<std::uint32_t>(value);
        std::memcpy(bytes + word * 4, &native, sizeof native);
    }
    unsigned long long portValue = 0;
    if (!parseHex(field.substr(colon + 1), 0xFFFF, portValue))
        return false;
    port = static_cast<std::uint16_t>(portValue);

    const unsigned char* v4 = bytes;
    // An IPv4 table row is always IPv4; an IPv6 row counts as IPv4 only when its first 12 bytes
    // are ten zeros then FF FF, and its last four bytes then hold the address.
    mapped = true;
    if (ipv6) {
        static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        mapped = std::memcmp(bytes, prefix, sizeof prefix) == 0;
        v4 = bytes + 12;
    }
    // Bytes 127, 0, 0, 1 give 0x7F000001, the address as a host-order integer with the first byte
    // most significant.
    address = static_cast<std::uint32_t>(v4[0]) << 24 | static_cast<std::uint32_t>(v4[1]) << 16 |
              static_cast<std::uint32_t>(v4[2]) << 8 | v4[3];
    return true;
}

// Only non-empty all-digit names in /proc are process directories.
bool isNumber(const char* name)
{
    return *name && std::all_of(name, name + std::strlen(name), [](unsigned char c) { return std::isdigit(c); });
}

struct DirectoryCloser {
    // closedir also closes the descriptor that fdopendir took over.
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// Appends the socket inodes of one process's descriptors, as "socket:[inode]" links.
void collectSockets(int procFd, const char* pid, const std::set<std::uint64_t>& inodes,
                    std::map<std::uint64_t, std::uint32_t>& owners)
{
    // A process that has exited, or whose fd folder cannot be read, is skipped.
    const int fdFolder = ::openat(procFd, (std::string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder < 0)
        return;
    Directory folder(::fdopendir(fdFolder));
    if (!folder) {
        ::close(fdFolder);
        return;
    }
    static const char prefix[] = "socket:[";
    while (const dirent* entry = ::readdir(folder.get())) {
        char target[64];
        // One byte is kept for the terminator; "socket:[" with up to 20 digits and "]" fits in 63.
        const ssize_t n = ::readlinkat(::dirfd(folder.get()), entry->d_name, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        if (std::strncmp(target, prefix, sizeof prefix - 1) != 0)
            continue;
        const std::uint64_t inode = std::strtoull(target + sizeof prefix - 1, nullptr, 10);
        // Only wanted inodes are recorded, and only the first process met keeps one, so a socket
        // shared by several processes goes to whichever /proc lists first.
        if (inodes.count(inode) && !owners.count(inode))
            owners.emplace(inode, static_cast<std::uint32_t>(std::strtoul(pid, nullptr, 10)));
    }
}

} // namespace

std::uint32_t mibState(unsigned int kernelState)
{
    // Kernel states run from 1 to 12; 0 and anything above 12 fall to the default.
    switch (kernelState) {
    case 1: return 5;   // ESTABLISHED
    case 2: return 3;   // SYN_SENT
    case 3: return 4;   // SYN_RECV
    case 4: return 6;   // FIN_WAIT1
    case 5: return 7;   // FIN_WAIT2
    case 6: return 11;  // TIME_WAIT
    case 7: return 1;   // CLOSE
    case 8: return 8;   // CLOSE_WAIT
    case 9: return 10;  // LAST_ACK
    case 10: return 2;  // LISTEN
    case 11: return 9;  // CLOSING
    case 12: return 4;  // NEW_SYN_RECV
    default: return 0;
    }
}

bool parseTcpTable(std::istream& in, bool ipv6, std::vector<TcpTableRow>& rows)
{
    std::string line;
    if (!std::getline(in, line))
        return false;  // not even the header line
    while (std::getline(in, line)) {
        // Lines of only blanks are skipped rather than failing the parse.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // Ten fields are required; the kernel prints more after the inode, which stay unread. Any
        // failure ends the whole parse, leaving earlier rows in the vector.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            return false;
        TcpTableRow row;
        bool localMapped = false;
        bool remoteMapped = false;
        unsigned long long stateValue = 0;
        unsigned long long inodeValue = 0;
        unsigned long long uidValue = 0;
        // Every field is checked before an IPv6 row can be skipped, so a malformed non-mapped row
        // still fails the text.
        if (!parseEndpoint(local, ipv6, localMapped, row.info.localAddress, row.info.localPort) ||
            !parseEndpoint(remote, ipv6, remoteMapped, row.info.remoteAddress, row.info.remotePort) ||
            !parseHex(state, 0xFF, stateValue) || !parseDecimal(inode, inodeValue) ||
            !parseDecimal(uid, uidValue) || uidValue > 0xFFFFFFFFull)
            return false;
        // Without an inode no process holds the socket (not accepted yet,
        // TIME_WAIT): it is no one's, whatever the uid column says (root's
        // for a connection not accepted on 6.1, the listener's later).
        row.info.uid = inodeValue != 0 ? static_cast<std::uint32_t>(uidValue) : TcpConnectionInfo::kUnknownUid;
        if (!localMapped || !remoteMapped) {
            // An IPv6 connection; a listener on :: has an unspecified remote end too.
            continue;
        }
        // The state column is hex: 0A is 10, LISTEN, stored as MIB 2; only 01 maps to 5, which
        // alone counts as established.
        row.info.state = mibState(static_cast<unsigned int>(stateValue));
        row.info.established = row.info.state == 5;
        row.inode = inodeValue;
        rows.push_back(row);
    }
    return true;
}

std::map<std::uint64_t, std::uint32_t> socketOwners(const std::set<std::uint64_t>& inodes)
{
    std::map<std::uint64_t, std::uint32_t> owners;
    // An empty set skips the /proc walk, which is how readTcpTable avoids it when pids are not
    // wanted.
    if (inodes.empty())
        return owners;
    Directory proc(::opendir("/proc"));
    if (!proc)
        return owners;
    while (const dirent* entry = ::readdir(proc.get())) {
        if (!isNumber(entry->d_name))
            continue;
        collectSockets(::dirfd(proc.get()), entry->d_name, inodes, owners);
        // The walk stops once every inode has an owner; inodes never found stay absent from the
        // map.
        if (owners.size() == inodes.size())
            break;
    }
    return owners;
}

int readTcpTableFile(bool ipv6, std::vector<TcpTableRow>& rows)
{
    // errno is cleared so that a stream failure setting no errno can be reported as EIO instead.
    errno = 0;
    std::ifstream in(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!in) {
        // Without IPv6 the kernel has no tcp6 table.
        if (ipv6 && errno == ENOENT)
            return 0;
        return errno ? errno : EIO;
    }
    return parseTcpTable(in, ipv6, rows) ? 0 : EINVAL;
}

int readTcpTableRows(std::vector<TcpTableRow>& rows)
{
    // A failure on /proc/net/tcp returns before tcp6 is read, with the rows already appended.
    if (int rc = readTcpTableFile(false, rows))
        return rc;
    return readTcpTableFile(true, rows);
}

int readTcpTable(std::vector<TcpConnectionInfo>& result, bool withPids)
{
    std::vector<TcpTableRow> rows;
    if (int rc = readTcpTableRows(rows))
        return rc;

    // With withPids false, or only inode 0 rows, the set stays empty and no process is scanned.
    std::set<std::uint64_t> inodes;
    for (const TcpTableRow& row : rows) {
        if (withPids && row.inode != 0)
            inodes.insert(row.inode);
    }
    const std::map<std::uint64_t, std::uint32_t> owners = socketOwners(inodes);

    // result is touched only after both tables were read, so on failure it keeps its old contents.
    result.clear();
    result.reserve(rows.size());
    for (TcpTableRow& row : rows) {
        const auto owner = owners.find(row.inode);
        // A row with inode 0, or whose owner was not found, gets pid 0.
        row.info.pid = row.inode != 0 && owner != owners.end() ? owner->second : 0;
        result.push_back(row.info);
    }
    // stable_sort keeps the kernel's order among rows with equal address fields.
    std::stable_sort(result.begin(), result.end(), [](const TcpConnectionInfo& a, const TcpConnectionInfo& b) {
        return std::tie(a.localAddress, a.localPort, a.remoteAddress, a.remotePort) <
               std::tie(b.localAddress, b.localPort, b.remoteAddress, b.remotePort);
    });
    return 0;
}

} // namespace Linux
} // namespace Network
} // namespace HV
