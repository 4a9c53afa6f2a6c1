/*
 * Answers whether a local UDP or TCP port is held by reading the kernel's socket tables under
 * /proc/net. isUsed scans the IPv4 table, which must open, and then the IPv6 table only when IPv4
 * found nothing; a missing IPv6 table counts as empty. When the caller excludes its own process,
 * the socket inodes behind this process's descriptors are gathered once and given to each scan, so
 * rows owned here are passed over. nethlpapi_is_port_used chains the UDP check and then the TCP
 * one.
 */
#include "nethlpapi.h"

#include "hvsua_log.h"

#include <pj/errno.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace {

const char* const kSender = "nethlpapi";

// Socket inodes of this process.
std::set<unsigned long> ownSocketInodes()
{
    std::set<unsigned long> inodes;
    // When /proc/self/fd cannot be opened the set comes back empty, so no row is excluded.
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return inodes;
    while (dirent* entry = readdir(folder)) {
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink writes no terminator, so one byte of the buffer is kept for the one written
        // below.
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        unsigned long inode = 0;
        // Only socket links read as socket:[inode]; links to files or pipes fail the match and are
        // skipped.
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
            inodes.insert(inode);
    }
    closedir(folder);
    return inodes;
}

// Looks for a row of one table whose local port is `port`. A table that does
// not exist (a kernel without IPv6) holds nothing.
pj_status_t scanTable(const char* path, bool required, pj_uint16_t port, bool excludeOwnProcess,
                      const std::set<unsigned long>& ownInodes, bool& used)
{
    // The "e" mode flag opens the table close-on-exec, so its descriptor is not inherited by
    // spawned programs.
    std::FILE* table = std::fopen(path, "re");
    if (!table) {
        const int error = errno;
        if (!required && error == ENOENT)
            return PJ_SUCCESS;
        return PJ_STATUS_FROM_OS(error);
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    bool header = true;
    while (!used && getline(&line, &capacity, table) > 0) {
        // std::exchange returns the old value and clears the flag, so only the first line, the
        // column header, is skipped.
        if (std::exchange(header, false))
            continue;
        char local[128];
        unsigned long inode = 0;
        // sl local remote st queues timer retransmits uid timeout inode
        if (std::sscanf(line, "%*s %127s %*s %*s %*s %*s %*s %*s %*s %lu", local, &inode) != 2)
            continue;
        // The port follows the last colon and is written in hex: a local column ending in :1F90
        // gives 8080.
        const char* colon = std::strrchr(local, ':');
        if (!colon || std::strtoul(colon + 1, nullptr, 16) != port)
            continue;
        // A row without an inode (TIME_WAIT) has no known owner: it holds the port.
        if (inode == 0 || !excludeOwnProcess || ownInodes.count(inode) == 0)
            used = true;
    }
    std::free(line);
    std::fclose(table);
    return PJ_SUCCESS;
}

pj_status_t isUsed(const char* protocol, const char* table4, const char* table6, pj_uint16_t port, bool* used,
                   bool excludeOwnProcess)
{
    if (!used)
        return PJ_EINVAL;
    *used = false;
    // One snapshot of this process's sockets serves both tables; it stays empty when the caller
    // does not exclude this process.
    const std::set<unsigned long> ownInodes = excludeOwnProcess ? ownSocketInodes() : std::set<unsigned long>();
    bool found = false;
    pj_status_t status = scanTable(table4, true, port, excludeOwnProcess, ownInodes, found);
    // A failure opening the IPv4 table is returned without scanning IPv6, and *used stays false as
    // set above.
    if (status == PJ_SUCCESS && !found)
        status = scanTable(table6, false, port, excludeOwnProcess, ownInodes, found);
    if (status != PJ_SUCCESS)
        return status;
    *used = found;
    HVSUA_LOG(kSender, HVSUA_LOG_DEBUG, "%s port:%d is %s", protocol, port, found ? "used" : "not used");
    return PJ_SUCCESS;
}

} // namespace

pj_status_t nethlpapi_is_udp_port_used(int, pj_uint16_t port, bool* used, bool excludeOwnProcess)
{
    return isUsed("UDP", "/proc/net/udp", "/proc/net/udp6", port, used, excludeOwnProcess);
}

pj_status_t nethlpapi_is_tcp_port_used(int, pj_uint16_t port, bool* used, bool excludeOwnProcess)
{
    return isUsed("TCP", "/proc/net/tcp", "/proc/net/tcp6", port, used, excludeOwnProcess);
}

pj_status_t nethlpapi_is_port_used(int addressFamily, pj_uint16_t port, bool* used, bool excludeOwnProcess)
{
    pj_status_t status = nethlpapi_is_udp_port_used(addressFamily, port, used, excludeOwnProcess);
    // TCP is checked only when UDP succeeded and found the port free, so a UDP failure status is
    // returned as it is.
    if (status == PJ_SUCCESS && !*used)
        status = nethlpapi_is_tcp_port_used(addressFamily, port, used, excludeOwnProcess);
    return status;
}
