/*
 * Finds loopback ports that are free at this moment and checks whether a process group holds a
 * port. freeLoopbackPort lets the kernel pick the first use's port on port 0 and derives a base
 * from it. It then binds every other offset, holding each socket of the attempt in held until the
 * attempt is judged. processGroupHoldsPort walks /proc: it finds the group's members, then the
 * socket inodes among their descriptors, then looks for those inodes in the kernel's IPv4 and IPv6
 * socket tables.
 */
#include "HVTestPorts.h"

#include "Linux/HVDescriptor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace HV::Test {
namespace {

// Binds `transport` on 127.0.0.1:port (0: any); returns the socket and the
// port it got, or an invalid socket.
Descriptor bindLoopback(Transport transport, std::uint16_t& port)
{
    Descriptor socket(::socket(AF_INET, (transport == Transport::Udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
    if (!socket.isValid())
        return socket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    // When port 0 was asked for, port becomes the kernel's choice.
    port = ntohs(address.sin_port);
    return socket;
}

std::vector<pid_t> groupMembers(pid_t pgid)
{
    std::vector<pid_t> members;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return members;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only all-digit names under /proc are processes; names such as "self" fail the end check.
        if (pid <= 0 || *end != '\0')
            continue;
        // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // Searching for the last ')' skips a command name that holds spaces or parentheses, so the
        // fields after it parse as state, parent and group.
        auto paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(paren + 1));
        std::string state;
        long parent = 0, group = 0;
        if (fields >> state >> parent >> group && group == pgid)
            members.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return members;
}

void addSocketInodes(pid_t pid, std::set<unsigned long>& inodes)
{
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir)) {
        std::string link = folder + "/" + entry->d_name;
        char target[PATH_MAX];
        // One byte is kept back for the terminating zero, which readlink does not write.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode = 0;
        // Socket descriptors link to "socket:[inode]"; files, pipes and other kinds fail the scan
        // and are skipped.
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
            inodes.insert(inode);
    }
    ::closedir(dir);
}

// Rows of /proc/net/{udp,tcp}[6]: "sl local rem st txq:rxq tr:when retrnsmt uid timeout inode ..."
bool tableHolds(const std::string& table, const std::set<unsigned long>& inodes, Transport transport,
                std::uint16_t port)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        auto colon = local.rfind(':');
        if (colon == std::string::npos)
            continue;
        // The local address is hex with the port after the last colon, also hex: "0100007F:13C4"
        // gives port 5060.
        unsigned long localPort = std::stoul(local.substr(colon + 1), nullptr, 16);
        // TCP state 0A is LISTEN. UDP sockets have no listen state, so any bound one counts.
        bool listening = transport == Transport::Udp || state == "0A";
        if (localPort == port && listening && inodes.count(inode))
            return true;
    }
    return false;
}

} // namespace

std::uint16_t freeLoopbackPort(const std::vector<PortUse>& uses)
{
    if (uses.empty())
        return 0;
    // A kernel-chosen base can fail below, for example when a later offset is taken or out of
    // range, so up to 200 fresh picks are tried.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::uint16_t base = 0;
        Descriptor first = bindLoopback(uses.front().transport, base);
        // If even a kernel-chosen port cannot be bound, the search is not retried.
        if (!first.isValid())
            return 0;
        // Subtracting the first use's offset must not wrap below zero, so such a pick is dropped.
        if (base < uses.front().offset)
            continue;
        // With offsets 0, 1, 2, 3 and the kernel giving 40000, base is 40000 and the loop binds
        // 40001 to 40003.
        base = static_cast<std::uint16_t>(base - uses.front().offset);
        std::vector<Descriptor> held;
        bool allFree = true;
        for (std::size_t i = 1; i < uses.size() && allFree; ++i) {
            unsigned wanted = base + uses[i].offset;
            std::uint16_t port = static_cast<std::uint16_t>(wanted);
            // wanted is unsigned, so a base of 65534 with offset 3 is caught above 65535 instead
            // of wrapping in uint16_t. Ports below 1024 are refused.
            if (wanted > 65535 || wanted < 1024) {
                allFree = false;
                break;
            }
            held.push_back(bindLoopback(uses[i].transport, port));
            allFree = held.back().isValid();
        }
        if (allFree && base >= 1024)
            return base;
    }
    // 0 means nothing was found; a successful return is always at least 1024.
    return 0;
}

std::uint16_t freeLoopbackPort(Transport transport)
{
    return freeLoopbackPort({PortUse{transport, 0}});
}

bool processGroupHoldsPort(pid_t pgid, Transport transport, std::uint16_t port)
{
    std::set<unsigned long> inodes;
    for (pid_t member : groupMembers(pgid))
        addSocketInodes(member, inodes);
    // With no sockets, or no such group, there is nothing to look up.
    if (inodes.empty())
        return false;
    const char* v4 = transport == Transport::Udp ? "/proc/net/udp" : "/proc/net/tcp";
    const char* v6 = transport == Transport::Udp ? "/proc/net/udp6" : "/proc/net/tcp6";
    // A socket bound to an IPv6 or dual-stack address shows up in the v6 table, so both tables are
    // searched.
    return tableHolds(v4, inodes, transport, port) || tableHolds(v6, inodes, transport, port);
}

} // namespace HV::Test
